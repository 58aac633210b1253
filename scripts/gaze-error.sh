#!/usr/bin/env bash
# Measures the native gaze of the real bridge on Live Link Face takes: starts the stand-in SteamVR
# server and the bridge (nativeeyes=1, no avatar discovery) in a temporary folder, replays each
# take through it with gaze_replay, and prints the error of the gaze it sends, per angle, against
# the take's own eye angles. With --fit-on, the bridge's Tracking.ini first gets the gaze keys
# fitted on those takes alone, so that the takes measured can be ones the fit did not see.
# As root it runs in namespaces of its own (tests/e2e/run_in_netns.sh), so that the fixed tracking
# port is its alone. See docs/gaze.md.
# Usage: scripts/gaze-error.sh [--fit-on TAKE]... [--min-look W] [--unseen-scale D] TAKE...
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fit=()
takes=()
while [ $# -gt 0 ]; do
    case $1 in
        --fit-on) fit+=(--fit "$(realpath "$2")"); shift 2 ;;
        --min-look | --unseen-scale) fit+=("$1" "$2"); shift 2 ;;
        -*) echo "gaze-error.sh: unknown option $1" >&2; exit 2 ;;
        *) takes+=("$(realpath "$1")"); shift ;;
    esac
done
[ ${#takes[@]} -gt 0 ] || { echo "usage: scripts/gaze-error.sh [--fit-on TAKE]... TAKE..." >&2; exit 2; }

if [ -z "${BRIDGE_E2E_NETNS:-}" ]; then
    ./scripts/build.sh lumo_et_ft_bt_bridge vrserver_standin gaze_replay >/dev/null
    if [ "$(id -u)" -eq 0 ]; then
        status=0
        args=()
        for ((i = 0; i < ${#fit[@]}; i += 2)); do
            [ "${fit[i]}" = --fit ] && args+=(--fit-on "${fit[i + 1]}") || args+=("${fit[i]}" "${fit[i + 1]}")
        done
        BRIDGE_GAZE_BUILT=1 tests/e2e/run_in_netns.sh "$0" "${args[@]}" "${takes[@]}" || status=$?
        [ "$status" -ne 77 ] && exit "$status"
    fi
fi

tools=$root/build/tools
work=$(mktemp -d "${TMPDIR:-/tmp}/bridge-gaze.XXXXXX")
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
pids=()
{
    printf '[Function]\noscport=9000\nnativeeyes=1\navatardiscovery=0\n'
    if [ ${#fit[@]} -gt 0 ]; then
        "$tools/gaze_replay" "${fit[@]}" | grep -v '^;\|^  '
    fi
} >"$work/Tracking.ini"
if [ ${#fit[@]} -gt 0 ]; then
    echo "the bridge's gaze keys, fitted by gaze_replay ${fit[*]}:"
    grep '^gaze' "$work/Tracking.ini" | tr '\n' ' '
    echo
fi
export XDG_DATA_HOME=$work/data
"$tools/vrserver" >"$work/vrserver.out" 2>&1 &
pids+=($!)
(cd "$work" && exec "$root/build/lumo_et_ft_bt_bridge" -lumo) >"$work/bridge.out" 2>&1 &
pids+=($!)
log=$XDG_DATA_HOME/Vantaro/lumo_et_ft_bt_bridge.log
for _ in $(seq 100); do
    grep -qs "RecvLumoDataThread running" "$log" && break
    sleep 0.1
done
grep -qs "RecvLumoDataThread running" "$log" || { echo "the bridge did not start:" >&2; cat "$work/bridge.out" "$log" >&2; exit 1; }
"$tools/gaze_replay" --osc-port 9000 "${takes[@]}"
