#!/usr/bin/env bash
# Tests the release files the way users install them, after making them with scripts/package.sh:
#   - the .deb: lintian (errors fail), apt-get install, -help from PATH, the manual page, removal
#     that leaves nothing of the package behind (needs root);
#   - the zip: its file list, and its .exe answering -help under Wine;
#   - the installer under Wine in a prefix of its own: silent install, the installed bridge started
#     from its folder as the Start menu link starts it, beside the stand-in SteamVR, with the
#     installed simulator sending and the installed monitor's snapshot showing the 72 parameters;
#     an upgrade that keeps an edited Tracking.ini; a silent uninstall that leaves the log folder;
#   - reproducibility: package.sh a second time gives the same .exe, zip and .deb.
# Starts the bridge on port 29765, so it takes /tmp/bridge-e2e.lock for that part.
# Usage: scripts/test-packages.sh [--once] [--reuse]
#   --once    skips the second build and the comparison
#   --reuse   tests the files already in dist/ instead of making them first
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

twice=true
reuse=false
for argument in "$@"; do
    case "$argument" in
        --once) twice=false ;;
        --reuse) reuse=true ;;
        *) echo "usage: $0 [--once] [--reuse]" >&2; exit 2 ;;
    esac
done

./scripts/install-deps.sh unzip wine wine64
$reuse || ./scripts/package.sh
# The Windows stand-in for SteamVR, which is no part of any release.
[ -x build-windows/tools/vrserver.exe ] || ./scripts/build-windows.sh

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/linux/CMakeCache.txt)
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
(cd "$work" && lumo_et_ft_bt_bridge -help) | grep -q 'input "-lumo" send' ||
    fail "lumo_et_ft_bt_bridge -help"
lumo_et_ft_bt_bridge-headset_simulator --help | grep -q '^usage: headset_simulator' ||
    fail "lumo_et_ft_bt_bridge-headset_simulator --help"
lumo_et_ft_bt_bridge-osc_monitor --help | grep -q '^usage: osc_monitor' ||
    fail "lumo_et_ft_bt_bridge-osc_monitor --help"
MANWIDTH=80 man -P cat lumo_et_ft_bt_bridge 2>/dev/null | grep -q 'allowremote' ||
    fail "man lumo_et_ft_bt_bridge"
# SteamVR's runtime container cannot start a program under /usr: the packaged tool says so.
status=0
lumo_et_ft_bt_bridge_steamvr enable 2>"$work/steamvr-tool.err" || status=$?
[ "$status" -eq 1 ] && grep -q 'under /usr' "$work/steamvr-tool.err" ||
    fail "lumo_et_ft_bt_bridge_steamvr enable under /usr (exit $status): $(cat "$work/steamvr-tool.err")"
MANWIDTH=80 man -P cat lumo_et_ft_bt_bridge_steamvr 2>/dev/null | grep -q 'vrappconfig' ||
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
wineserver -p60 </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
(cd "$work/zip/$top" && wine ./lumo_et_ft_bt_bridge.exe -help </dev/null 2>/dev/null) |
    grep -q 'input "-lumo" send' || fail "the zip's .exe does not answer -help"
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
installDir=$(winepath -u "$localAppData\\Programs\\lumo_et_ft_bt_bridge" 2>/dev/null)
menuDir=$(winepath -u "$(windows_path APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\lumo_et_ft_bt_bridge" 2>/dev/null)
logDir=$(winepath -u "$localAppData\\Vantaro" 2>/dev/null)
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\lumo_et_ft_bt_bridge'
installed=(lumo_et_ft_bt_bridge.exe README.txt LICENSE.txt Tracking.ini Uninstall.exe
           tools/headset_simulator.exe tools/osc_monitor.exe)
links=("Bridge for Unified Expressions avatars (-lumo).lnk"
       "Bridge for vive-style avatars (-lumo_to_vrc).lnk" "Log folder.lnk" "Tracking.ini.lnk"
       "README.lnk" "Uninstall.lnk")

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
installWin=$(winepath -w "$installDir" 2>/dev/null)
for mode in lumo lumo_to_vrc; do
    link=$(printf '%s\n' "${links[@]}" | grep -F "(-$mode).lnk")
    link_has "$link" "$installWin" || fail "$link does not start in the install folder"
    link_has "$link" "-$mode" || fail "$link does not pass -$mode"
done
echo "files, Start menu links (working folder: the install folder) and the Uninstall key in place"

# An edited Tracking.ini: a free port for the face parameters, which the bridge must then use
# and an upgrade must keep.
oscPort=$(for port in $(seq 9011 9099); do
    grep -q ":$(printf '%04X' "$port") " /proc/net/udp /proc/net/udp6 2>/dev/null || { echo "$port"; break; }
done)
sed -i "s/^oscport=9000\r\$/oscport=$oscPort\r/" "$installDir/Tracking.ini"
grep -q "^oscport=$oscPort" "$installDir/Tracking.ini" || fail "editing Tracking.ini"
cp "$installDir/Tracking.ini" "$work/edited-Tracking.ini"

# The installed programs at work, one after another on the machine's fixed tracking port.
end_to_end() {
    local standin bridge simulator status=0
    wine "$root/build-windows/tools/vrserver.exe" </dev/null >"$work/vrserver.out" 2>&1 &
    standin=$!
    # As the link starts it: the install folder as the working folder, where Tracking.ini is.
    (cd "$installDir" && exec wine ./lumo_et_ft_bt_bridge.exe -lumo) </dev/null >"$work/bridge.out" 2>&1 &
    bridge=$!
    if wait_for 60 grep -qs "RecvLumoDataThread running" "$logDir/lumo_et_ft_bt_bridge.log"; then
        (cd "$installDir" && exec wine tools/headset_simulator.exe --seconds 30) \
            </dev/null >"$work/simulator.out" 2>&1 &
        simulator=$!
        (cd "$installDir" && wine tools/osc_monitor.exe --once --port "$oscPort" --timeout 20) \
            </dev/null 2>&1 | tr -d '\r' >"$work/snapshot.txt" || status=1
        kill "$simulator" 2>/dev/null || true
    else
        echo "the installed bridge did not start receiving" >&2
        status=1
    fi
    kill "$standin" 2>/dev/null || true
    # Without SteamVR the bridge ends by itself.
    wait_for 20 eval '! kill -0 '"$bridge"' 2>/dev/null' || { kill "$bridge"; status=1; }
    wait "$standin" "$bridge" 2>/dev/null || true
    return "$status"
}
flock /tmp/bridge-e2e.lock bash -c "$(declare -f end_to_end wait_for); $(declare -p root installDir logDir work oscPort); end_to_end" ||
    { cat "$work/bridge.out" "$work/snapshot.txt" >&2; fail "the installed bridge, simulator and monitor"; }
grep -q "^bundles [0-9]*, last bundle [0-9]* bytes, parameters 72, malformed 0" "$work/snapshot.txt" ||
    { cat "$work/snapshot.txt" >&2; fail "the monitor's snapshot lacks the 72 parameters"; }
grep -q "vrchat osc port = $oscPort\r\?$" "$logDir/lumo_et_ft_bt_bridge.log" ||
    fail "the log does not show the edited oscport"
echo "the installed bridge read the edited Tracking.ini, forwarded the installed simulator's" \
     "packets, and the installed monitor saw $(head -n 1 "$work/snapshot.txt")"

wine "$root/$installer" /S </dev/null >/dev/null 2>&1 || fail "the upgrade"
cmp -s "$work/edited-Tracking.ini" "$installDir/Tracking.ini" || fail "the upgrade lost the edited Tracking.ini"
echo "an upgrade in place kept the edited Tracking.ini"

# `_?=` runs the uninstaller in place, so that wine waits for it; it cannot delete itself then.
wine "$installDir/Uninstall.exe" /S "_?=$(winepath -w "$installDir" 2>/dev/null)" </dev/null >/dev/null 2>&1 ||
    fail "the silent uninstall"
for file in "${installed[@]}"; do
    [ "$file" = Uninstall.exe ] || [ ! -e "$installDir/$file" ] || fail "left after uninstall: $file"
done
[ ! -e "$menuDir" ] || fail "the Start menu folder is left after uninstall"
! wine reg query "$key" </dev/null >/dev/null 2>&1 || fail "the Uninstall key is left"
[ "$(ls -A "$installDir")" = Uninstall.exe ] || fail "the install folder holds more than Uninstall.exe"
[ -f "$logDir/lumo_et_ft_bt_bridge.log" ] || fail "the uninstall removed the log"
# As Settings > Apps runs it: from a copy of itself, which removes the folder too.
wine "$root/$installer" /S </dev/null >/dev/null 2>&1 || fail "installing again"
wine "$installDir/Uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstall from a copy"
wait_for 60 test ! -e "$installDir" || fail "the install folder is left after the uninstall"
echo "a silent uninstall removed files, links, key and folder, and left the log folder"
wineserver -k 2>/dev/null || true
trap - EXIT

if $twice; then
    echo "== reproducibility: package.sh once more"
    [ "$(git rev-parse HEAD)" = "$commit" ] ||
        fail "a new commit came in during the test; the two builds would differ in their dates"
    ./scripts/package.sh >/dev/null
    sha256sum build-package/windows-stage/*/lumo_et_ft_bt_bridge.exe | cut -d' ' -f1 >"$work/second-exe"
    cmp -s "$work/first-exe" "$work/second-exe" || fail "the .exe differs between two builds"
    for file in "$zip" "$deb"; do
        grep " $(basename "$file")\$" "$work/first-SHA256SUMS" | (cd dist && sha256sum -c --quiet) ||
            fail "$(basename "$file") differs between two builds"
    done
    same=() different=()
    for file in "$installer" dist/*-symbols.tar.xz; do
        if grep " $(basename "$file")\$" "$work/first-SHA256SUMS" |
            (cd dist && sha256sum -c --quiet >/dev/null 2>&1); then
            same+=("$(basename "$file")")
        else
            different+=("$(basename "$file")")
        fi
    done
    echo "the .exe, zip and .deb are byte-identical across two builds;" \
         "also identical: ${same[*]:-none}; differing (not required): ${different[*]:-none}"
fi
