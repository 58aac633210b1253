#!/usr/bin/env bash
# Tests the release files the way users install them, after making them with scripts/package.sh:
#   - the .deb: lintian (errors fail), apt-get install, -help from PATH, the manual page, removal
#     that leaves nothing of the package behind (needs root);
#   - the zip: its file list, and its .exe answering -help under Wine;
#   - the installer under Wine in a prefix of its own, with SteamVR's files as its first run leaves
#     them: the silent install with its default choice, which registers the bridge with SteamVR
#     (read back with Python's json); the installed bridge started from its folder as the Start
#     menu link starts it, beside the stand-in SteamVR, with the installed simulator sending and
#     the installed monitor's snapshot showing the 72 parameters; an upgrade while the bridge and
#     SteamVR run (the bridge closed in order, the .exe replaced, an edited Tracking.ini kept,
#     SteamVR's files left alone); the installer and the uninstaller beside a bridge that does not
#     close (both stop, nothing changed); a silent uninstall that takes the bridge out of SteamVR's
#     startup list and leaves the log folder; an uninstall beside the running bridge that leaves
#     nothing of the install;
#   - reproducibility: package.sh run again in a clone of the commit under /dev/shm (another folder
#     on another file system), made while the checks above run or before them (--second), gives
#     the same .exe, zip and .deb.
# Starts the bridge on port 29765, so it takes /tmp/bridge-e2e.lock for that part.
# Usage: scripts/test-packages.sh [--once] [--reuse] [--second FOLDER]
#   --once    skips the second build and the comparison, which needs a committed work tree
#   --reuse   tests the files already in dist/ instead of making them first
#   --second FOLDER  compares with the second build already made there (scripts/lib/package-again.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/wine-prefix.sh
. scripts/lib/package-again.sh
root=$PWD

twice=true
reuse=false
other=""
while [ $# -gt 0 ]; do
    case "$1" in
        --once) twice=false ;;
        --reuse) reuse=true ;;
        --second) [ $# -ge 2 ] && [ -d "$2" ] || { echo "--second needs a folder" >&2; exit 2; }
                  other=$2; shift ;;
        *) echo "usage: $0 [--once] [--reuse] [--second FOLDER]" >&2; exit 2 ;;
    esac
    shift
done

if $twice && ! git diff --quiet HEAD --; then
    echo "test-packages.sh: the work tree differs from the last commit, which the second build" \
         "builds; commit first, or use --once" >&2
    exit 1
fi
./scripts/install-deps.sh unzip wine wine64
$reuse || ./scripts/package.sh
# The Windows stand-in for SteamVR, which is no part of any release.
[ -x build-windows/tools/vrserver.exe ] || ./scripts/build-windows.sh

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
zip=dist/lumo_et_ft_bt_bridge-$version-windows-x64.zip
installer=dist/lumo_et_ft_bt_bridge-$version-windows-x64-setup.exe
deb=dist/lumo-et-ft-bt-bridge_${version}_amd64.deb
# Outside build-package/, which package.sh empties.
work=$root/build-package-test
rm -rf "$work"
mkdir -p "$work"
cp dist/SHA256SUMS "$work/first-SHA256SUMS"
commit=$(git rev-parse HEAD)
sha256sum build-package/windows-stage/*/lumo_et_ft_bt_bridge.exe | cut -d' ' -f1 >"$work/first-exe"

# The second build, for the comparison at the end, unless it was made already: meanwhile, at the
# lowest priority, since the checks below mostly wait on Wine and on the bridge and leave it the CPU.
secondBuild="" madeHere=""
if $twice && [ -z "$other" ]; then
    other=$(mktemp -d /dev/shm/lumo-package-XXXXXX)
    madeHere=$other
    trap 'rm -rf "$madeHere"' EXIT
    (renice -n 19 -p "$BASHPID" >/dev/null && package_again "$other" "$commit") \
        >"$work/second-build.log" 2>&1 &
    secondBuild=$!
fi

fail() { echo "FAILED: $*" >&2; exit 1; }
# Polls `$2...` every tenth of a second for up to $1 seconds.
wait_for() {
    local tenths=$(($1 * 10))
    shift
    until "$@"; do
        ((tenths-- > 0)) || return 1
        sleep 0.1
    done
}

echo "== Debian package: $deb"
lintian --fail-on error "$deb" ||
    fail "lintian reports errors"
package=lumo-et-ft-bt-bridge
export DEBIAN_FRONTEND=noninteractive
flock /tmp/apt.lock apt-get install -y -qq "./$deb" >/dev/null
dpkg-query -L "$package" >"$work/deb-files"
[ "$(command -v lumo_et_ft_bt_bridge)" = /usr/bin/lumo_et_ft_bt_bridge ] ||
    fail "lumo_et_ft_bt_bridge is not on PATH"
# Each check reads the output to its end: grep -q stops at the first match, and the program, cut
# off in mid-write, then fails the pipeline (pipefail) though its output was right.
(cd "$work" && lumo_et_ft_bt_bridge -help) | grep 'input "-lumo" send' >/dev/null ||
    fail "lumo_et_ft_bt_bridge -help"
lumo_et_ft_bt_bridge-headset_simulator --help | grep '^usage: headset_simulator' >/dev/null ||
    fail "lumo_et_ft_bt_bridge-headset_simulator --help"
lumo_et_ft_bt_bridge-osc_monitor --help | grep '^usage: osc_monitor' >/dev/null ||
    fail "lumo_et_ft_bt_bridge-osc_monitor --help"
MANWIDTH=80 man -P cat lumo_et_ft_bt_bridge 2>/dev/null | grep 'allowremote' >/dev/null ||
    fail "man lumo_et_ft_bt_bridge"
# SteamVR's runtime container cannot start a program under /usr: the packaged tool says so.
status=0
lumo_et_ft_bt_bridge_steamvr enable 2>"$work/steamvr-tool.err" || status=$?
[ "$status" -eq 1 ] && grep -q 'under /usr' "$work/steamvr-tool.err" ||
    fail "lumo_et_ft_bt_bridge_steamvr enable under /usr (exit $status): $(cat "$work/steamvr-tool.err")"
MANWIDTH=80 man -P cat lumo_et_ft_bt_bridge_steamvr 2>/dev/null | grep 'vrappconfig' >/dev/null ||
    fail "man lumo_et_ft_bt_bridge_steamvr"
flock /tmp/apt.lock apt-get remove --purge -y -qq "$package" >/dev/null
! dpkg-query -W "$package" >/dev/null 2>&1 || fail "$package is still known to dpkg"
while read -r path; do
    # Folders such as /usr/bin are shared; the package's own files and folders must be gone.
    [ -d "$path" ] && [[ "$path" != */$package* ]] && continue
    [ ! -e "$path" ] || fail "$path is left after removing the package"
done <"$work/deb-files"
echo "installed, answered from PATH, manual pages opened, the SteamVR tool refused /usr," \
     "removed without a trace"

echo "== zip: $zip"
unzip -Z1 "$zip" >"$work/zip-files"
top=lumo_et_ft_bt_bridge-$version
printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/Tracking.ini" \
    "$top/lumo_et_ft_bt_bridge.exe" "$top/lumo_et_ft_bt_bridge_steamvr.exe" \
    "$top/tools/headset_simulator.exe" \
    "$top/tools/osc_monitor.exe" >"$work/zip-expected"
diff -u "$work/zip-expected" "$work/zip-files" || fail "the zip's file list"
unzip -q "$zip" -d "$work/zip"
grep -q $'\r$' "$work/zip/$top/README.txt" || fail "README.txt has no CRLF line ends"

# A prefix of its own, where windows may be created without an X server.
export WINEDEBUG=-all
export WINEPREFIX=$work/wine-prefix
trap 'wineserver -k 2>/dev/null || true; rm -rf "$madeHere"' EXIT
prepare_wine_prefix
(cd "$work/zip/$top" && wine ./lumo_et_ft_bt_bridge.exe -help </dev/null 2>/dev/null) |
    grep 'input "-lumo" send' >/dev/null || fail "the zip's .exe does not answer -help"
status=0
(cd "$work/zip/$top" && wine ./lumo_et_ft_bt_bridge_steamvr.exe </dev/null >/dev/null 2>"$work/zip-tool.err") ||
    status=$?
[ "$status" -eq 2 ] && grep -q '^usage: lumo_et_ft_bt_bridge_steamvr' "$work/zip-tool.err" ||
    fail "the zip's lumo_et_ft_bt_bridge_steamvr.exe without a command (exit $status)"
echo "file list as expected, README.txt in CRLF, the .exe answers -help under Wine, the SteamVR" \
     "tool its usage"

echo "== installer: $installer"
windows_path() { wine cmd /c echo "%$1%" </dev/null 2>/dev/null | tr -d '\r'; }
localAppData=$(windows_path LOCALAPPDATA)
[[ "$localAppData" == *:* ]] || fail "cannot find the prefix's LOCALAPPDATA"
# winepath is a Wine program like any other: when it cannot run, it prints nothing on standard
# output. So the paths are worked out once, here, before any bridge runs, and each is checked.
unix_path() {
    local path
    path=$(winepath -u "$1") && [[ "$path" == /* ]] || fail "winepath -u gave '$path' for $1"
    echo "$path"
}
# The install folder as the installer names it ($LOCALAPPDATA\Programs\...): what SteamVR's list
# and the links must hold.
installWin=$localAppData\\Programs\\lumo_et_ft_bt_bridge
installDir=$(unix_path "$installWin")
menuDir=$(unix_path "$(windows_path APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\lumo_et_ft_bt_bridge")
logDir=$(unix_path "$localAppData\\Vantaro")
bridgeLog=$logDir/lumo_et_ft_bt_bridge.log
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\lumo_et_ft_bt_bridge'
installed=(lumo_et_ft_bt_bridge.exe lumo_et_ft_bt_bridge_steamvr.exe lumo_et_ft_bt_bridge.vrmanifest
           README.txt LICENSE.txt Tracking.ini Uninstall.exe install.log tools/headset_simulator.exe
           tools/osc_monitor.exe)
links=("Bridge sending ARKit parameters (-lumo) - SteamVR must be running.lnk"
       "Bridge sending ARKit and vive-style parameters (-lumo_to_vrc) - SteamVR must be running.lnk"
       "Start with SteamVR - on.lnk" "Start with SteamVR - off.lnk" "Log folder.lnk" "Log.lnk"
       "Tracking.ini.lnk" "README.lnk" "Uninstall.lnk")

# SteamVR's files as its first run leaves them, with another program in its startup list.
steamVrConfig=$WINEPREFIX/drive_c/steam/config
otherManifest='C:\other\other.vrmanifest'
openVrDir=$(unix_path "$localAppData\\openvr")
mkdir -p "$steamVrConfig" "$openVrDir"
printf '{\n\t"config" : [ "C:\\\\steam\\\\config" ],\n\t"log" : [ "C:\\\\steam\\\\logs" ],\n\t"version" : 1\n}\n' \
    >"$openVrDir/openvrpaths.vrpath"
printf '{\n   "manifest_paths" : [ "C:\\\\other\\\\other.vrmanifest" ]\n}\n' >"$steamVrConfig/appconfig.json"
# Reads SteamVR's files and the manifest with Python's json: $1 is "on" (registered in -lumo
# mode, autolaunch on, the other program kept) or "off" (only the other program).
steamvr_registration() {
    python3 - "$1" "$steamVrConfig" "$installDir" "$installWin" "$otherManifest" <<'EOF'
import json, os, sys
state, config, install_dir, install_windows, other = sys.argv[1:]
def load(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)
paths = [path.lower() for path in load(os.path.join(config, "appconfig.json"))["manifest_paths"]]
settings_folder = os.path.join(config, "vrappconfig")
ours = [name for name in os.listdir(settings_folder)] if os.path.isdir(settings_folder) else []
ours = [name for name in ours if "lumo_et_ft_bt_bridge" in name]
if state == "off":
    assert paths == [other.lower()], paths
    assert ours == [], ours
    sys.exit(0)
assert paths == [other.lower(), (install_windows + "\\lumo_et_ft_bt_bridge.vrmanifest").lower()], paths
manifest = load(os.path.join(install_dir, "lumo_et_ft_bt_bridge.vrmanifest"))
assert manifest["source"] == "builtin", manifest
[application] = manifest["applications"]
key = application["app_key"]
assert isinstance(key, str) and 0 < len(key) <= 128, key
assert application["launch_type"] == "binary", application
binary = application["binary_path_windows"]
assert binary == "lumo_et_ft_bt_bridge.exe" or binary.lower() == (
    install_windows + "\\lumo_et_ft_bt_bridge.exe").lower(), binary
assert application["arguments"] == "-lumo", application
assert application["is_dashboard_overlay"] is True, application
assert application["strings"]["en_us"]["name"] and application["strings"]["en_us"]["description"]
assert ours == [key + ".vrappconfig"], ours
assert load(os.path.join(settings_folder, key + ".vrappconfig"))["autolaunch"] is True
EOF
}

# The default choice: Start with SteamVR on, in -lumo mode.
wine "$root/$installer" /S </dev/null >/dev/null 2>&1 || fail "the silent install"
for file in "${installed[@]}"; do [ -f "$installDir/$file" ] || fail "not installed: $file"; done
for link in "${links[@]}"; do [ -f "$menuDir/$link" ] || fail "no Start menu link: $link"; done
wine reg query "$key" </dev/null 2>/dev/null | tr -d '\r' >"$work/uninstall-key"
for value in DisplayName DisplayVersion Publisher InstallLocation UninstallString EstimatedSize; do
    grep -q "^ *$value " "$work/uninstall-key" || fail "the Uninstall key lacks $value"
done
grep -q "DisplayVersion *REG_SZ *$version\$" "$work/uninstall-key" || fail "DisplayVersion"
# A link keeps its working folder and arguments as UTF-16 strings, each after its length.
link_has() {
    # From the environment: awk -v would take the backslashes of a Windows path as escapes.
    strings -el "$menuDir/$1" | want=$2 awk '
        BEGIN { want = ENVIRON["want"] }
        length($0) <= length(want) + 1 && substr($0, length($0) - length(want) + 1) == want {
            found = 1 }
        END { exit !found }'
}
for mode in lumo lumo_to_vrc; do
    link=$(printf '%s\n' "${links[@]}" | grep -F "(-$mode) - ")
    link_has "$link" "$installWin" || fail "$link does not start in the install folder"
    link_has "$link" "-$mode" || fail "$link does not pass -$mode"
done
tool="\"$installWin\\lumo_et_ft_bt_bridge_steamvr.exe\""
link_has "Start with SteamVR - on.lnk" "/c \"$tool enable -lumo & pause\"" ||
    fail "Start with SteamVR - on does not run enable -lumo"
link_has "Start with SteamVR - off.lnk" "/c \"$tool disable & pause\"" ||
    fail "Start with SteamVR - off does not run disable"
link_has "Log.lnk" "\"$localAppData\\Vantaro\\lumo_et_ft_bt_bridge.log\"" ||
    fail "Log.lnk does not open the log"
echo "files, Start menu links (working folder: the install folder) and the Uninstall key in place"
steamvr_registration on || fail "the default install did not register the bridge with SteamVR"
grep -q "^Start with SteamVR: on (-lumo)" "$installDir/install.log" || fail "install.log: Start with SteamVR"
echo "the default install registered the bridge with SteamVR (-lumo, autolaunch), beside the other program"

# An edited Tracking.ini: a free port for the face parameters, which the bridge must then use
# and an upgrade must keep.
oscPort=$(for port in $(seq 9011 9099); do
    grep -q ":$(printf '%04X' "$port") " /proc/net/udp /proc/net/udp6 2>/dev/null || { echo "$port"; break; }
done)
sed -i "s/^oscport=9000\r\$/oscport=$oscPort\r/" "$installDir/Tracking.ini"
grep -q "^oscport=$oscPort" "$installDir/Tracking.ini" || fail "editing Tracking.ini"
cp "$installDir/Tracking.ini" "$work/edited-Tracking.ini"

# From here on the installed bridge runs on the machine's fixed tracking port beside the stand-in
# SteamVR, which is machine-wide: hold the lock until wine is done.
exec {lock}>/tmp/bridge-e2e.lock
flock "$lock"
steamvr=""
start_steamvr() {
    wine "$root/build-windows/tools/vrserver.exe" </dev/null >>"$work/vrserver.out" 2>&1 &
    steamvr=$!
}
stop_steamvr() { kill "$steamvr" 2>/dev/null || true; wait "$steamvr" 2>/dev/null || true; }
# As the link starts it: the install folder as the working folder, where Tracking.ini is. A new
# log begins at each start.
start_bridge() {
    rm -f "$bridgeLog"
    (cd "$installDir" && exec wine ./lumo_et_ft_bt_bridge.exe -lumo) </dev/null >>"$work/bridge.out" 2>&1 &
    bridge=$!
    wait_for 60 grep -qs "RecvLumoDataThread running" "$bridgeLog" ||
        { cat "$work/bridge.out" >&2; fail "the installed bridge did not start receiving"; }
}
bridge_ended() { wait_for 20 eval '! kill -0 '"$bridge"' 2>/dev/null'; }
# The log's lines since the bridge's start: the receiver's two and the exit lines, which a close
# request leaves (the receiver's last line may come after "etft exit ok").
ended_in_order() {
    local lines
    lines=$(sed -n '/RecvLumoDataThread running/,$p' "$bridgeLog" | tr -d '\r' |
        sed 's/^\[[^]]*\] \[[^]]*\] \[[^]]*\] //')
    [ "$(grep -vx 'RecvLumoDataThread out' <<<"$lines" | tr '\n' '|')" = \
        "RecvLumoDataThread running|etft exit|etft exit ok|" ] &&
        [ "$(grep -cx 'RecvLumoDataThread out' <<<"$lines")" = 1 ] ||
        { echo "$lines" >&2; return 1; }
}
# Stands for an older build: the same program with bytes after its end.
olderBuild='an older build of the bridge'
make_older() { printf '%s' "$olderBuild" >>"$installDir/lumo_et_ft_bt_bridge.exe"; }
is_older() { [ "$(tail -c ${#olderBuild} "$installDir/lumo_et_ft_bt_bridge.exe")" = "$olderBuild" ]; }
newExe=$work/zip/$top/lumo_et_ft_bt_bridge.exe

# The installed programs at work, one after another.
start_steamvr
start_bridge
(cd "$installDir" && exec wine tools/headset_simulator.exe --seconds 30) </dev/null >"$work/simulator.out" 2>&1 &
simulator=$!
(cd "$installDir" && wine tools/osc_monitor.exe --once --port "$oscPort" --timeout 20) \
    </dev/null 2>&1 | tr -d '\r' >"$work/snapshot.txt" || true
kill "$simulator" 2>/dev/null || true
wait "$simulator" 2>/dev/null || true
# Without SteamVR the bridge ends by itself.
stop_steamvr
bridge_ended || fail "the installed bridge did not end with SteamVR"
grep -q "^bundles [0-9]*, last bundle [0-9]* bytes, parameters 72, malformed 0" "$work/snapshot.txt" ||
    { cat "$work/snapshot.txt" >&2; fail "the monitor's snapshot lacks the 72 parameters"; }
grep -q "vrchat osc port = $oscPort\r\?$" "$bridgeLog" || fail "the log does not show the edited oscport"
echo "the installed bridge read the edited Tracking.ini, forwarded the installed simulator's" \
     "packets, and the installed monitor saw $(head -n 1 "$work/snapshot.txt")"

# An upgrade while the bridge runs: it closes the bridge in order and replaces it; SteamVR runs,
# so Start with SteamVR is skipped with a line in the install log.
make_older
start_steamvr
start_bridge
wine "$root/$installer" /S </dev/null >/dev/null 2>&1 || fail "the upgrade beside the running bridge"
bridge_ended || fail "the upgrade did not close the running bridge"
ended_in_order || fail "the log does not end with the bridge's exit lines"
cmp -s "$newExe" "$installDir/lumo_et_ft_bt_bridge.exe" || fail "the upgrade did not replace the .exe"
cmp -s "$work/edited-Tracking.ini" "$installDir/Tracking.ini" || fail "the upgrade lost the edited Tracking.ini"
grep -q "^Start with SteamVR: skipped, SteamVR is running" "$installDir/install.log" ||
    { cat "$installDir/install.log" >&2; fail "install.log: the skipped Start with SteamVR"; }
steamvr_registration on || fail "the upgrade changed SteamVR's files while SteamVR ran"
echo "an upgrade closed the running bridge, which wrote its exit lines, replaced the .exe," \
     "kept the edited Tracking.ini, and left SteamVR's files alone while SteamVR ran"

# A bridge that does not answer the close request (stopped): the installer and the uninstaller
# say so and change nothing.
make_older
start_bridge
kill -STOP "$bridge"
status=0
wine "$root/$installer" /S </dev/null >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "the installer beside a bridge that does not close exited with $status"
is_older || fail "the installer replaced the .exe of a bridge that did not close"
grep -q "did not stop within 5 seconds.*Nothing was changed" "$installDir/install.log" ||
    { cat "$installDir/install.log" >&2; fail "install.log: the bridge that did not close"; }
status=0
wine "$installDir/Uninstall.exe" /S "_?=$installWin" </dev/null >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "the uninstaller beside a bridge that does not close exited with $status"
for file in "${installed[@]}"; do [ -f "$installDir/$file" ] || fail "the stopped uninstall removed $file"; done
wine reg query "$key" </dev/null >/dev/null 2>&1 || fail "the stopped uninstall removed the Uninstall key"
steamvr_registration on || fail "the stopped uninstall changed SteamVR's files"
kill -CONT "$bridge"
bridge_ended || fail "the bridge did not end after the close request"
ended_in_order || fail "the log does not end with the bridge's exit lines"
stop_steamvr
echo "beside a bridge that did not close, the installer and the uninstaller stopped with" \
     "nothing changed"

# `_?=` runs the uninstaller in place, so that wine waits for it; it cannot delete itself then.
wine "$installDir/Uninstall.exe" /S "_?=$installWin" </dev/null >/dev/null 2>&1 ||
    fail "the silent uninstall"
for file in "${installed[@]}"; do
    [ "$file" = Uninstall.exe ] || [ ! -e "$installDir/$file" ] || fail "left after uninstall: $file"
done
[ ! -e "$menuDir" ] || fail "the Start menu folder is left after uninstall"
! wine reg query "$key" </dev/null >/dev/null 2>&1 || fail "the Uninstall key is left"
[ "$(ls -A "$installDir")" = Uninstall.exe ] || fail "the install folder holds more than Uninstall.exe"
[ -f "$bridgeLog" ] || fail "the uninstall removed the log"
steamvr_registration off || fail "the uninstall did not take the bridge out of SteamVR's startup list"
echo "a silent uninstall removed files, links, key and SteamVR registration, and left the log folder"

# As Settings > Apps runs it: from a copy of itself, which removes the folder too; here while
# the bridge runs.
wine "$root/$installer" /S </dev/null >/dev/null 2>&1 || fail "installing again"
start_steamvr
start_bridge
wine "$installDir/Uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstall from a copy"
wait_for 60 test ! -e "$installDir" || fail "the install folder is left after the uninstall"
bridge_ended || fail "the uninstall did not close the running bridge"
ended_in_order || fail "the log does not end with the bridge's exit lines"
! wine reg query "$key" </dev/null >/dev/null 2>&1 || fail "the Uninstall key is left"
[ ! -e "$menuDir" ] || fail "the Start menu folder is left after uninstall"
stop_steamvr
echo "an uninstall beside the running bridge closed it and left nothing of the install"
wineserver -k 2>/dev/null || true
trap 'rm -rf "$madeHere"' EXIT
flock -u "$lock"
exec {lock}>&-

if $twice; then
    echo "== reproducibility: package.sh once more, in a clone under /dev/shm"
    echo "first build on $(stat -f -c %T "$root"), second on $(stat -f -c %T "$other")"
    if [ -n "$secondBuild" ]; then
        wait "$secondBuild" || { tail -n 40 "$work/second-build.log"; fail "the second build failed"; }
    fi
    sha256sum "$other"/tree/build-package/windows-stage/*/lumo_et_ft_bt_bridge.exe | cut -d' ' -f1 >"$work/second-exe"
    cmp -s "$work/first-exe" "$work/second-exe" || fail "the .exe differs between two builds"
    for file in "$zip" "$deb"; do
        cmp "$file" "$other/tree/$file" || fail "$(basename "$file") differs between two builds"
    done
    same=() different=()
    for file in "$installer" dist/*-symbols.tar.xz; do
        if cmp -s "$file" "$other/tree/$file"; then
            same+=("$(basename "$file")")
        else
            different+=("$(basename "$file")")
        fi
    done
    echo "the .exe, zip and .deb are byte-identical across two builds in two folders;" \
         "also identical: ${same[*]:-none}; differing (not required): ${different[*]:-none}"
    rm -rf "$madeHere"
    trap - EXIT
fi
