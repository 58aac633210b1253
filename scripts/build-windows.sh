#!/usr/bin/env bash
# Cross-builds the Windows program build-windows/lumo_et_ft_bt_bridge.exe and its unit tests with
# MinGW-w64, installing what is missing first (Debian packages; the source packages of oscpack,
# fmt and spdlog).
# Idempotent; a second run only rebuilds what changed. scripts/test-windows.sh runs the tests.
# Usage: scripts/build-windows.sh [Debug|Release|RelWithDebInfo]  (the first configure's type)
#        scripts/build-windows.sh --deps-only   (only install and fetch; scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-windows
deps=$build/_deps
depsOnly=false
[ "${1:-}" = "--deps-only" ] && { depsOnly=true; shift; }
buildType=${1:-RelWithDebInfo}

packages=(cmake ninja-build dpkg-dev patch g++-mingw-w64-x86-64-posix wine wine64
          nlohmann-json3-dev googletest)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done

# oscpack, fmt and spdlog have no Windows build in Debian, but their source packages build with the
# cross compiler: source package and the folder under $deps it goes to.
declare -A sourceFolders=([oscpack]=oscpack [fmtlib]=fmt [spdlog]=spdlog)
fetch=()
for source in "${!sourceFolders[@]}"; do
    [ -d "$deps/${sourceFolders[$source]}" ] || fetch+=("$source")
done
needSource=false
[ ${#fetch[@]} -eq 0 ] || needSource=true
# apt-get source needs a deb-src entry for the suite the machine already installs from.
sourceList=/etc/apt/sources.list.d/bridge-deb-src.sources
if $needSource && ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    [ "$(id -u)" -eq 0 ] || { echo "need root to add a deb-src entry for oscpack" >&2; exit 1; }
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    cat >"$sourceList" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    needUpdate=true
fi

if [ ${#missing[@]} -gt 0 ] || ${needUpdate:-false}; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}; run as root or install them with apt-get" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
fi

if $needSource; then
    unpacked=$(mktemp -d "$PWD/$build.fetch.XXXXXX")
    trap 'rm -rf "$unpacked"' EXIT
    mkdir -p "$deps"
    (cd "$unpacked" && apt-get source -qq -o APT::Sandbox::User=root "${fetch[@]}" >/dev/null)
    for source in "${fetch[@]}"; do
        [ "$source" = oscpack ] &&
            patch -d "$unpacked"/oscpack-*/ -p1 --quiet <cmake/oscpack-int64.patch
        # Each folder appears whole or not at all, so an interrupted fetch is fetched again.
        mv "$unpacked/$source"-*/ "$deps/${sourceFolders[$source]}"
    done
fi

$depsOnly && exit 0

# The "windows" preset: the MinGW-w64 toolchain file, into build-windows/, without benchmarks
# (Debian has no Windows build of the benchmark library).
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset windows -DCMAKE_BUILD_TYPE="$buildType" >/dev/null
fi
cmake --build "$build" -j2
