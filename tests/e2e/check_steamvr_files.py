#!/usr/bin/env python3
"""Checks the files lumo_et_ft_bt_bridge_steamvr wrote, with Python's own JSON reader.

usage: check_steamvr_files.py manifest MANIFEST MODE
       check_steamvr_files.py paths APPCONFIG [EXPECTED_PATH ...]
       check_steamvr_files.py autolaunch VRAPPCONFIG
Prints what is wrong and exits 1; exits 0 when everything holds.
"""
import json
import os
import sys


def check_manifest(path, mode):
    with open(path, encoding="utf-8") as file:
        manifest = json.load(file)
    problems = []
    if manifest.get("source") != "builtin":
        problems.append('top level: "source" is not "builtin"')
    applications = manifest.get("applications")
    if not isinstance(applications, list) or len(applications) != 1:
        return problems + ['top level: "applications" is not a list of one entry']
    entry = applications[0]
    key = entry.get("app_key")
    if not isinstance(key, str) or not 0 < len(key) <= 128 or "." not in key:
        problems.append("app_key %r is not a reverse-DNS style key of at most 128 characters" % key)
    expected = {
        "launch_type": "binary",
        "binary_path_windows": "lumo_et_ft_bt_bridge.exe",
        "binary_path_linux": "lumo_et_ft_bt_bridge",
        "arguments": mode,
    }
    for name, value in expected.items():
        if entry.get(name) != value:
            problems.append("%s is %r, not %r" % (name, entry.get(name), value))
    if entry.get("is_dashboard_overlay") is not True:
        problems.append("is_dashboard_overlay is not the JSON value true")
    english = entry.get("strings", {}).get("en_us", {})
    for name in ("name", "description"):
        if not isinstance(english.get(name), str) or not english.get(name):
            problems.append("strings.en_us.%s is missing" % name)
    # The binary paths are relative to the manifest: one of the two programs lies beside it.
    folder = os.path.dirname(path)
    if not any(os.path.isfile(os.path.join(folder, entry.get(name, "")))
               for name in ("binary_path_windows", "binary_path_linux")):
        problems.append("no bridge program beside the manifest")
    return problems


def check_paths(path, expected):
    with open(path, encoding="utf-8") as file:
        paths = json.load(file).get("manifest_paths")
    return [] if paths == expected else ["manifest_paths is %r, not %r" % (paths, expected)]


def check_autolaunch(path):
    with open(path, encoding="utf-8") as file:
        settings = json.load(file)
    return [] if settings.get("autolaunch") is True else ["autolaunch is not true: %r" % settings]


def main(arguments):
    if len(arguments) >= 2 and arguments[0] == "manifest" and len(arguments) == 3:
        problems = check_manifest(arguments[1], arguments[2])
    elif len(arguments) >= 2 and arguments[0] == "paths":
        problems = check_paths(arguments[1], arguments[2:])
    elif len(arguments) == 2 and arguments[0] == "autolaunch":
        problems = check_autolaunch(arguments[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
