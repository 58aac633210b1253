#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build (with the soak), the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the tests that run threads
# under ThreadSanitizer, then each fuzz target for a short while. Exits non-zero on the first
# failure and prints how long each stage took (the later stages' builds are made ahead, while the
# earlier ones test, so a stage's time holds only what of its build was still to do). Last, the
# Windows program is cross-built, and its unit tests, the end-to-end tests and a short soak run
# against it under Wine. Then the release files are made (scripts/package.sh, from the programs
# the earlier stages built and tested), made again from scratch in a clone, compared, installed,
# run and removed as users would. All but the installs runs in network and PID namespaces of
# their own (tests/e2e/run_in_netns.sh), and each end-to-end test in namespaces of its own again.
#   --quick           only the release build's tests
#   --skip-windows    everything but the Windows stage
#   --skip-packages   everything but the packages stage
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
windows=true
packages=true
for argument in "$@"; do
    case "$argument" in
        --quick) quick=true; windows=false; packages=false ;;
        --skip-windows) windows=false ;;
        --skip-packages) packages=false ;;
        *) echo "usage: $0 [--quick] [--skip-windows] [--skip-packages]" >&2; exit 2 ;;
    esac
done

jobs=$(nproc)
timings=()
stage_name=""
stage_start=0
stage() {
    [ -n "$stage_name" ] && timings+=("$(printf '%-48s %4d s' "$stage_name" $((SECONDS - stage_start)))")
    stage_name="$*"
    stage_start=$SECONDS
    [ -n "$stage_name" ] && printf '\n== %s ==\n' "$stage_name"
    return 0
}

# Everything the stages install comes first, while the machine's network is at hand.
if ! $quick; then
    extra=(clang libclang-rt-14-dev)
    $packages && extra+=(nsis zip xz-utils dpkg-dev lintian man-db unzip wine wine64)
    ./scripts/install-deps.sh "${extra[@]}"
fi
if $windows || $packages; then ./scripts/build-windows.sh --deps-only; fi

# While face data flows the bridge asks every network interface for VRChat (DNS-SD), and the
# tests' stand-in VRChat answers on every interface. So the builds and tests run in a network
# namespace whose only interface is a loopback that carries multicast: nothing a test sends leaves
# this machine. A PID namespace beside it, with its own /proc, keeps the machine's processes (a
# SteamVR server, say) out of sight of the bridges under test.
if [ -z "${BRIDGE_E2E_NETNS:-}" ]; then
    status=0
    tests/e2e/run_in_netns.sh "$0" "$@" || status=$?
    [ "$status" -ne 77 ] && exit "$status"
    echo "no namespaces could be made (root is needed): the tests use this machine's network" \
         "and see its processes, the end-to-end tests run one at a time, and the avatar" \
         "discovery tests skip" >&2
fi
# Each end-to-end test program starts again in namespaces of its own (tests/e2e/namespace_main.cpp)
# when it is not told to use one as it is: each has the fixed tracking port and a process list to
# itself, so many run at once. They mostly wait on the program's timers (a 20 s warning, 5 s
# deadlines), so they run well beyond the core count; the unit tests keep to the cores, and the
# soak, which keeps a core busy, counts for two (tests/CMakeLists.txt).
unset BRIDGE_E2E_NETNS BRIDGE_E2E_LAN_ADDRESS
e2eJobs=$((jobs * 4))
# A sanitized program spends seconds of CPU starting up, which deadlines of 5 and 10 s feel on a
# busy machine: fewer side by side.
sanitizedE2eJobs=$((jobs * 2))
unitTests=(--label-exclude 'e2e|discovery|soak')

# The builds the later stages need are made ahead, one after another, at the lowest priority,
# while the stages before them test: the end-to-end tests mostly wait, and the CPU they leave idle
# compiles. The tests keep the priority they always had, so none waits on a compiler. Each stage
# then waits for its own build, whose output it shows, and a build that failed fails its stage.
ahead=build-ahead
build_asan() { cmake --preset asan >/dev/null && cmake --build --preset asan -j"$jobs"; }
build_tsan() { cmake --preset tsan >/dev/null && cmake --build --preset tsan -j"$jobs"; }
build_fuzz() { ./scripts/fuzz.sh --build-only; }
build_windows() { ./scripts/build-windows.sh; }
# The packages' second, independent build (the first is the one the stages before test), from
# scratch in a clone of the commit under /dev/shm.
build_packages_again() { package_again "$secondPackages" "$(git rev-parse HEAD)"; }
build_ahead() {
    local name status
    for name in "$@"; do
        status=0
        (renice -n 19 -p "$BASHPID" >/dev/null && "build_$name") >"$ahead/$name.log" 2>&1 ||
            status=$?
        echo "$status" >"$ahead/$name.status"
    done
}
await_build() {
    local name=$1
    # Polled: the builds run in a background job of their own, one after another.
    while [ ! -f "$ahead/$name.status" ]; do sleep 1; done
    cat "$ahead/$name.log"
    [ "$(cat "$ahead/$name.status")" -eq 0 ] || { echo "the $name build failed" >&2; exit 1; }
}

stage "release build and tests (with the soak)"
./scripts/build.sh
rm -rf "$ahead" && mkdir -p "$ahead"
later=()
$quick || later+=(asan tsan fuzz)
$windows && later+=(windows)
if $packages; then
    . scripts/lib/package-again.sh
    secondPackages=$(mktemp -d /dev/shm/lumo-package-XXXXXX)
    trap 'rm -rf "$secondPackages"' EXIT
    later+=(packages_again)
fi
[ ${#later[@]} -eq 0 ] || build_ahead "${later[@]}" &
ctest --preset release -j"$jobs" "${unitTests[@]}"
ctest --preset release -j"$e2eJobs" --label-regex 'e2e|discovery|soak'

if ! $quick; then
    stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
    await_build asan
    ctest --preset asan -j"$jobs" "${unitTests[@]}"
    ctest --preset asan -j"$sanitizedE2eJobs" --label-regex 'e2e|discovery'

    stage "ThreadSanitizer build and tests"
    await_build tsan
    # Every test that starts the receiver thread or the watch loop, the end-to-end ones with the
    # TSan-built program. Reports from any process go to build-tsan/reports/ and fail the stage.
    reports=build-tsan/reports
    rm -rf "$reports" && mkdir -p "$reports"
    export TSAN_OPTIONS="log_path=$PWD/$reports/report second_deadlock_stack=1"
    # Kernels with more mmap randomisation than this TSan knows (vm.mmap_rnd_bits above 28) make
    # it stop with "unexpected memory mapping"; without address randomisation it runs.
    launcher=()
    if ! build-tsan/tests/bridge_unit_tests --gtest_list_tests >/dev/null 2>&1 ||
        grep -qs "unexpected memory mapping" "$reports"/report.*; then
        bits=$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo "?")
        echo "ThreadSanitizer cannot map its memory (vm.mmap_rnd_bits=$bits);" \
             "running without address randomisation"
        launcher=(setarch "$(uname -m)" -R)
        rm -f "$reports"/report.*
    fi
    "${launcher[@]}" ctest --preset tsan -j"$jobs" "${unitTests[@]}"
    "${launcher[@]}" ctest --preset tsan -j"$sanitizedE2eJobs" --label-regex 'e2e|discovery'
    if compgen -G "$reports/report.*" >/dev/null; then
        cat "$reports"/report.*
        echo "ThreadSanitizer reported the problems above" >&2
        exit 1
    fi
    unset TSAN_OPTIONS

    stage "fuzz targets, 20 s each"
    await_build fuzz
    ./scripts/fuzz.sh 20
fi

if $windows; then
    stage "Windows cross build and its tests under Wine"
    await_build windows
    ./scripts/test-windows.sh
fi

if $packages; then
    stage "packages: made twice, installed, run and removed"
    await_build packages_again
    ./scripts/test-packages.sh --second "$secondPackages"
fi

stage ""
printf '\n== all tests passed ==\n'
printf '%s\n' "${timings[@]}"
