#!/usr/bin/env bash
# Makes the release files of the checked-out commit in dist/, installing what is missing first:
#   lumo_et_ft_bt_bridge-<version>-windows-x64.zip         the portable Windows program and tools
#   lumo_et_ft_bt_bridge-<version>-windows-x64-setup.exe   its per-user NSIS installer
#   lumo-et-ft-bt-bridge_<version>_amd64.deb               the Debian package
#   lumo_et_ft_bt_bridge-<version>-symbols.tar.xz          the .debug files of every program
#   SHA256SUMS
# Builds the programs in build-windows/ and build/, as the tests do, never through a compiler
# cache, and stages the files in build-package/. The same commit gives the same bytes: file times
# come from the commit (SOURCE_DATE_EPOCH), archives list their files in a fixed order, paths
# inside the tree are written relative to it, and the PE files carry no link time. How to cut a
# release: docs/releasing.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/install-deps.sh nsis zip xz-utils dpkg-dev lintian man-db
./scripts/build-windows.sh --deps-only

if ! git diff --quiet HEAD -- 2>/dev/null; then
    echo "package.sh: the work tree differs from the last commit; the files carry its date only" >&2
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C.UTF-8
umask 022

. scripts/lib/release-flags.sh

# A compiler cache may answer with an object compiled in another folder, or rewrite the paths the
# compiler sees (ccache's base_dir): the debug information, and with it the .debug file's checksum
# that each stripped program carries, would then name the files differently from one build to the
# next. Link-time optimisation keeps even the folder each file was compiled in.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
# A build folder made through a launcher is emptied of what it built, and configured without one.
without_launcher() {
    if grep -qs '^CMAKE_\(C\|CXX\)_COMPILER_LAUNCHER:[A-Z]*=.' "$1/CMakeCache.txt"; then
        echo "package.sh: $1 was built through a compiler launcher: building its programs again"
        cmake --build "$1" --target clean >/dev/null
        cmake -U 'CMAKE_*_COMPILER_LAUNCHER' "$1" >/dev/null
    fi
}

build=$root/build-package
dist=$root/dist
rm -rf "$build" "$dist"
mkdir -p "$build" "$dist"

# The programs are built in the folders the tests use (the Windows preset's and the release
# build's), with the same settings: the programs that passed the tests are the ones packaged, and
# after ./scripts/test.sh's earlier stages there is nothing left to build. Paths inside the tree are
# written relative to it. The folders' names reach the debug information, so they are the same in
# every build of a commit.
programs=(lumo_et_ft_bt_bridge lumo_et_ft_bt_bridge_steamvr headset_simulator osc_monitor)
windowsBuild=$root/build-windows
linuxBuild=$root/build

echo "== Windows build"
without_launcher "$windowsBuild"
cmake --preset windows >/dev/null
cmake --build "$windowsBuild" -j2 --target "${programs[@]}"

echo "== Debian build"
without_launcher "$linuxBuild"
configure_release_build
cmake --build "$linuxBuild" -j2 --target "${programs[@]}"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linuxBuild/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in CMake" >&2; exit 1; }
echo "== version $version"

# Splits a program's debug information into $3/<name>.debug and writes the stripped program to
# $4, which then names its .debug file by gnu-debuglink. $1 is the binutils prefix.
split_symbols() {
    local tools=$1 program=$2 symbols=$3 output=$4
    local name
    name=$(basename "$program").debug
    mkdir -p "$symbols" "$(dirname "$output")"
    "${tools}objcopy" --only-keep-debug "$program" "$symbols/$name"
    "${tools}strip" --strip-all --remove-section=.comment -o "$output" "$program"
    (cd "$symbols" && "${tools}objcopy" --add-gnu-debuglink="$name" "$output")
}
symbols=$build/symbols/lumo_et_ft_bt_bridge-$version-symbols
mingw=x86_64-w64-mingw32-

# Every file of the zip and the installer.
windows=$build/windows-stage/lumo_et_ft_bt_bridge-$version
# The SteamVR registration tool registers the bridge in its own folder, so it lies beside it.
for program in lumo_et_ft_bt_bridge lumo_et_ft_bt_bridge_steamvr; do
    split_symbols "$mingw" "$windowsBuild/$program.exe" "$symbols/windows-x64" \
        "$windows/$program.exe"
done
for tool in headset_simulator osc_monitor; do
    split_symbols "$mingw" "$windowsBuild/tools/$tool.exe" "$symbols/windows-x64/tools" \
        "$windows/tools/$tool.exe"
done
crlf() { sed -e "s/@VERSION@/$version/g" -e 's/\r$//' -e 's/$/\r/' "$@"; }
crlf packaging/windows/README.txt >"$windows/README.txt"
crlf packaging/Tracking.ini >"$windows/Tracking.ini"
crlf LICENSE packaging/third-party.txt >"$windows/LICENSE.txt"

# Fixed times, modes and order for every archive.
normalise() {
    find "$@" -type d -exec chmod 0755 {} +
    find "$@" -type f -exec chmod 0644 {} +
    find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}
sorted_files() { find "$@" -type f | LC_ALL=C sort; }
normalise "$windows"
chmod 0755 "$windows"/*.exe "$windows"/tools/*.exe

echo "== zip"
zip=$dist/lumo_et_ft_bt_bridge-$version-windows-x64.zip
(cd "$(dirname "$windows")" && sorted_files "$(basename "$windows")" | zip -q -X -D -9 -@ "$zip")

echo "== installer"
installer=$dist/lumo_et_ft_bt_bridge-$version-windows-x64-setup.exe
makensis -V2 -WX -DVERSION="$version" -DSTAGE="$windows" -DOUTFILE="$installer" \
    packaging/windows/installer.nsi

echo "== Debian package"
package=lumo-et-ft-bt-bridge
deb=$build/deb
doc=$deb/usr/share/doc/$package
mkdir -p "$deb/DEBIAN" "$deb/usr/bin" "$deb/usr/share/man/man1" "$doc/examples"
for program in lumo_et_ft_bt_bridge lumo_et_ft_bt_bridge_steamvr; do
    split_symbols "" "$linuxBuild/$program" "$symbols/linux-amd64" "$deb/usr/bin/$program"
done
# The tools carry the program's name in front, so that no other package's names can clash.
for tool in headset_simulator osc_monitor; do
    split_symbols "" "$linuxBuild/tools/$tool" "$symbols/linux-amd64" \
        "$deb/usr/bin/lumo_et_ft_bt_bridge-$tool"
done
for page in packaging/debian/*.1; do
    sed "s/@VERSION@/$version/g" "$page" | gzip -9n >"$deb/usr/share/man/man1/$(basename "$page").gz"
done
gzip -9n <README.md >"$doc/README.md.gz"
cp packaging/Tracking.ini "$doc/examples/Tracking.ini"
{
    echo "$package ($version) unstable; urgency=medium"
    echo
    echo "  * Release $version; see the project's history for the changes."
    echo
    echo " -- lumo_et_ft_bt_bridge developers <bridge@lumo-et-ft-bt-bridge.invalid>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: lumo_et_ft_bt_bridge"
    echo
    echo "Files: *"
    echo "Copyright: 2026 the lumo_et_ft_bt_bridge developers"
    echo "License: Expat"
    tail -n +5 LICENSE | sed -e 's/^$/./' -e 's/^/ /'
} >"$doc/copyright"

# dpkg-shlibdeps wants a debian/control beside it.
mkdir -p "$build/shlibdeps/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
    >"$build/shlibdeps/debian/control"
depends=$(cd "$build/shlibdeps" && dpkg-shlibdeps -O "$deb"/usr/bin/* | sed -n 's/^shlibs:Depends=//p')
# Installed-Size by dpkg-gencontrol's rule (deb-substvars(5)): each regular file and symbolic link
# counts its size in KiB, rounded up, every other object (the folders) 1 KiB, a hard-linked file
# once. Unlike du, which counts the blocks that this build's file system gave each file, it gives
# the same number for the same files on any file system.
installed_size() {
    find "$1" -path "$1/DEBIAN" -prune -o -printf '%y %i %n %s\n' |
        awk '$1 == "f" || $1 == "l" { if ($3 == 1 || !seen[$2]++) size += int(($4 + 1023) / 1024); next }
             { size += 1 }
             END { print size }'
}
normalise "$deb"
chmod 0755 "$deb"/usr/bin/*
(cd "$deb" && sorted_files usr | xargs md5sum >DEBIAN/md5sums)
cat >"$deb/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: amd64
Maintainer: lumo_et_ft_bt_bridge developers <bridge@lumo-et-ft-bt-bridge.invalid>
Installed-Size: $(installed_size "$deb")
Depends: $depends
Section: utils
Priority: optional
Description: eye, face and body tracking bridge for SteamVR and VRChat
 A small background program for PC VR. It receives the eye, face and body
 tracking that a headset's PC streaming companion application sends to UDP
 port 29765, forwards body packets to the SteamVR driver, and turns face
 packets into avatar expression parameters that it sends to VRChat over OSC.
 It runs as long as SteamVR's server runs.
 .
 Two tools come with it: a headset simulator and an OSC monitor, which show
 the bridge at work without a headset or VRChat. A third,
 lumo_et_ft_bt_bridge_steamvr, adds a bridge built or unpacked under the
 user's home to SteamVR's startup list.
EOF
normalise "$deb/DEBIAN"
debfile=$dist/${package}_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$deb" "$debfile" >/dev/null

echo "== symbols"
normalise "$symbols"
tar -C "$(dirname "$symbols")" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner --format=gnu -cf - "$(basename "$symbols")" |
    xz -9 -T1 >"$dist/$(basename "$symbols").tar.xz"

(cd "$dist" && sha256sum -- * >SHA256SUMS)
echo "== dist/ (version $version, SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH)"
(cd "$dist" && stat -c '%10s  %n' -- *)
