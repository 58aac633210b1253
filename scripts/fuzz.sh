#!/usr/bin/env bash
# Builds the libFuzzer targets (preset 'fuzz': Clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for the given number of seconds, one process each and as many at once as there
# are cores, starting from the seeds in tests/fuzz/corpus/<target>/. New inputs go to
# build-fuzz/corpus/<target>/ (never committed); crashes, leaks and undefined behaviour are saved
# to build-fuzz/findings/<target>/.
# Prints executions and findings per target; exits non-zero when any target found something.
#   scripts/fuzz.sh [seconds] [extra libFuzzer flags ...]     e.g. scripts/fuzz.sh 600 -runs=10000000
#   scripts/fuzz.sh --build-only                                only builds the targets
set -euo pipefail
cd "$(dirname "$0")/.."

buildOnly=false
[ "${1:-}" = --build-only ] && { buildOnly=true; shift; }
seconds=${1:-60}
shift || true
targets=(fuzz_process_packet fuzz_dns_sd fuzz_http_response fuzz_oscquery_tree fuzz_avatar_layout
         fuzz_steamvr_files fuzz_live_link_take)
# The INI rules and the /proc/net lines are pure functions of their own on POSIX only.
[ -f platform/posix/ini_text.h ] && targets+=(fuzz_ini_reader)
[ -f platform/posix/proc_net_table.h ] && targets+=(fuzz_socket_tables)

./scripts/install-deps.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target "${targets[@]}" >/dev/null
$buildOnly && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Runs one target for the given seconds; prints its line, and its log's end when it found
# something. Exits non-zero then.
fuzz_target() {
    local target=$1
    shift
    local corpus=build-fuzz/corpus/$target
    local findings=build-fuzz/findings/$target
    mkdir -p "$corpus" "$findings"
    local log=build-fuzz/$target.log
    local started=$SECONDS
    local status=0
    # Datagrams longer than 4098 bytes never reach the listener; two bytes choose the set-up.
    # DNS answers are read into 9000 bytes; OSCQuery bodies get room for deep and wide trees.
    local maxLength=4100
    [ "$target" = fuzz_dns_sd ] && maxLength=9000
    # HTTP answers: room to pass the 16 KiB of header lines and the fuzz target's 4 KiB body cap.
    [ "$target" = fuzz_http_response ] && maxLength=32768
    [ "$target" = fuzz_oscquery_tree ] && maxLength=65536
    # A take's header alone is some 800 bytes; room for it and a few seconds of rows.
    [ "$target" = fuzz_live_link_take ] && maxLength=16384
    build-fuzz/tests/fuzz/$target -max_total_time="$seconds" -max_len=$maxLength -print_final_stats=1 \
        -artifact_prefix="$findings/" "$@" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 ||
        status=$?
    local executions found
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    found=$(find "$findings" -type f | wc -l)
    # One write per target, so that the lines of targets running side by side do not mix.
    local report
    report=$(printf '%-22s %12s executions in %5d s, %d findings (exit %d)' \
        "$target" "${executions:-?}" $((SECONDS - started)) "$found" "$status")
    if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
        printf '%s\n%s\n' "$report" "$(tail -n 40 "$log")"
        return 1
    fi
    printf '%s\n' "$report"
}

# Each target is one process on one core: as many run side by side as there are cores, each for
# the full time.
parallel=$(nproc)
failed=0
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    fuzz_target "$target" "$@" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit "$failed"
