#!/usr/bin/env bash
# Builds the libFuzzer targets (preset 'fuzz': Clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for the given number of seconds, one process each, starting from the seeds in
# tests/fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/<target>/ (never committed);
# crashes, leaks and undefined behaviour are saved to build-fuzz/findings/<target>/.
# Prints executions and findings per target; exits non-zero when any target found something.
#   scripts/fuzz.sh [seconds] [extra libFuzzer flags ...]     e.g. scripts/fuzz.sh 600 -runs=10000000
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=(fuzz_process_packet fuzz_dns_sd fuzz_http_response fuzz_oscquery_tree fuzz_avatar_layout
         fuzz_steamvr_files)
# The INI rules are a pure function of their own on POSIX only.
[ -f platform/posix/ini_text.h ] && targets+=(fuzz_ini_reader)

./scripts/install-deps.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=0
for target in "${targets[@]}"; do
    corpus=build-fuzz/corpus/$target
    findings=build-fuzz/findings/$target
    mkdir -p "$corpus" "$findings"
    log=build-fuzz/$target.log
    started=$SECONDS
    status=0
    # Datagrams longer than 4098 bytes never reach the listener; two bytes choose the set-up.
    # DNS answers are read into 9000 bytes; OSCQuery bodies get room for deep and wide trees.
    maxLength=4100
    [ "$target" = fuzz_dns_sd ] && maxLength=9000
    # HTTP answers: room to pass the 16 KiB of header lines and the fuzz target's 4 KiB body cap.
    [ "$target" = fuzz_http_response ] && maxLength=32768
    [ "$target" = fuzz_oscquery_tree ] && maxLength=65536
    build-fuzz/tests/fuzz/$target -max_total_time="$seconds" -max_len=$maxLength -print_final_stats=1 \
        -artifact_prefix="$findings/" "$@" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 ||
        status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    found=$(find "$findings" -type f | wc -l)
    printf '%-22s %12s executions in %5d s, %d findings (exit %d)\n' \
        "$target" "${executions:-?}" $((SECONDS - started)) "$found" "$status"
    if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
        failed=1
        tail -n 40 "$log"
    fi
done
exit "$failed"
