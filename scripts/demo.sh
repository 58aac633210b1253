#!/usr/bin/env bash
# Shows the bridge at work without a headset, SteamVR or VRChat: a stand-in SteamVR server keeps
# the bridge running, a simulated headset sends it tracking packets (a recorded face, over and
# over: tools/takes/alex_rom_3-excerpt.csv), a stand-in VRChat tells it
# (over mDNS and OSCQuery) of an avatar with binary-encoded face-tracking parameters, a stand-in
# driver counts the body packets forwarded to it, and a monitor in VRChat's place shows the avatar
# parameters that arrive. In a terminal the view is live;
# otherwise a few snapshots are printed. Usage: scripts/demo.sh [seconds-of-live-view]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
view_seconds=${1:-15}

# Only the programs the show runs, not the tests: the rest of build/ follows with scripts/build.sh.
./scripts/build.sh lumo_et_ft_bt_bridge vrserver_standin headset_simulator osc_monitor
# The bridge asks every network interface for VRChat, and the stand-in VRChat answers on every
# interface: where it can (as root), the show runs in a network namespace of its own, so nothing
# of it reaches the network around this machine.
if [ -z "${BRIDGE_E2E_NETNS:-}" ] && [ "$(id -u)" -eq 0 ]; then
    status=0
    tests/e2e/run_in_netns.sh "$0" "$@" || status=$?
    [ "$status" -ne 77 ] && exit "$status"
fi
# The stand-in VRChat runs on Debian's python3, whatever python3 comes first.
python=/usr/bin/python3

bridge=$root/build/lumo_et_ft_bt_bridge
tools=$root/build/tools
tracking_port=29765

# True when a UDP socket on this machine is bound to port $1, on any address.
port_in_use() {
    local tables=(/proc/net/udp)
    [ -r /proc/net/udp6 ] && tables+=(/proc/net/udp6)  # absent where IPv6 is off
    awk -v port="$(printf '%04X' "$1")" \
        'FNR > 1 { split($2, address, ":"); if (address[2] == port) found = 1 }
         END { exit !found }' "${tables[@]}"
}

if port_in_use "$tracking_port"; then
    echo "port $tracking_port is taken: is a bridge already running? Stop it and try again." >&2
    exit 1
fi
osc_port=9000
if port_in_use "$osc_port"; then
    for candidate in $(seq 9001 9099); do
        port_in_use "$candidate" || { osc_port=$candidate; break; }
    done
    echo "port 9000 (VRChat's) is taken, so the bridge sends to port $osc_port in this demo"
fi
# The first free port from $1 on.
free_port() {
    local port=$1
    while port_in_use "$port"; do port=$((port + 1)); done
    echo "$port"
}
driver_port=$(free_port 29769)
# The stand-in driver holds the OSC port for the whole show and passes what arrives on to this
# one, where the monitors come and go: the bridge never sees a VRChat that does not listen.
monitor_port=$(free_port $((osc_port + 100)))

work=$(mktemp -d "${TMPDIR:-/tmp}/bridge-demo.XXXXXX")
cat >"$work/Tracking.ini" <<EOF
[Function]
oscport=$osc_port
driverport=$driver_port
thirdport=29763
mergetype=0
loglevel=2
EOF
# The bridge logs under the data home; a private one keeps the user's own log untouched.
export XDG_DATA_HOME=$work/data
log=$XDG_DATA_HOME/Vantaro/lumo_et_ft_bt_bridge.log

# Background processes get a session of their own, so that Ctrl-C reaches the monitor and this
# script only and the ending below can still stop them in order.
started=()
start() {
    local output=$1
    shift
    if command -v setsid >/dev/null; then
        setsid "$@" >"$output" 2>&1 &
    else
        "$@" >"$output" 2>&1 &
    fi
    started+=($!)
}
running() { kill -0 "$1" 2>/dev/null; }
cleanup() {
    for pid in "${started[@]}"; do
        running "$pid" || continue
        kill "$pid" 2>/dev/null
        wait_for_exit "$pid" 2 || kill -KILL "$pid" 2>/dev/null
    done
}
# Waits up to $2 seconds for process $1 to end.
wait_for_exit() {
    local tenths=$(($2 * 10))
    while running "$1" && ((tenths-- > 0)); do sleep 0.1; done
    ! running "$1"
}
# Waits up to 5 s, while process $3 runs, for a line of file $1 to match $2.
wait_for_line() {
    for _ in $(seq 50); do
        grep -qs "$2" "$1" && return 0
        running "$3" || break
        sleep 0.1
    done
    grep -qs "$2" "$1"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "working directory: $work"
start "$work/driver.out" "$python" "$root/tools/driver_standin.py" --driver-port "$driver_port" \
    --osc-port "$osc_port" --monitor-port "$monitor_port"
driver_pid=$!
if ! wait_for_line "$work/driver.out" "^ready" "$driver_pid"; then
    echo "the stand-in driver did not start:" >&2
    cat "$work/driver.out" >&2
    exit 1
fi
start "$work/vrserver.out" "$tools/vrserver"
vrserver_pid=$!
# shellcheck disable=SC2016 # the inner shell expands its own arguments
start "$work/bridge.out" bash -c 'cd "$1" && exec "$2" -lumo' bridge "$work" "$bridge"
bridge_pid=$!

# The bridge starts its receiver once it has seen SteamVR; its log says so.
if ! wait_for_line "$log" "RecvLumoDataThread running" "$bridge_pid"; then
    echo "the bridge did not start receiving. Its output and log:" >&2
    cat "$work/bridge.out" >&2
    [ -f "$log" ] && tail -n 20 "$log" >&2
    exit 1
fi
echo "bridge running (pid $bridge_pid) beside the stand-in SteamVR server (pid $vrserver_pid)"

# An avatar in the form most face-tracking avatars have: Unified Expressions parameters under a
# prefix, most of them binary-encoded in a few bools each, and the tracking-status bools.
cat >"$work/avatar.json" <<'EOF'
{"id": "avtr_demo-binary", "parameters": {
  "FT/v2/JawOpen1": "T", "FT/v2/JawOpen2": "T", "FT/v2/JawOpen4": "T", "FT/v2/JawOpen8": "T",
  "FT/v2/MouthSmileLeft1": "T", "FT/v2/MouthSmileLeft2": "T", "FT/v2/MouthSmileLeft4": "T",
  "FT/v2/EyeLidLeft1": "T", "FT/v2/EyeLidLeft2": "T", "FT/v2/EyeLidLeft4": "T",
  "FT/v2/EyeLeftX1": "T", "FT/v2/EyeLeftX2": "T", "FT/v2/EyeLeftX4": "T",
  "FT/v2/EyeLeftXNegative": "T", "FT/v2/EyeY": "f",
  "FT/EyeTrackingActive": "T", "FT/LipTrackingActive": "T", "FT/ExpressionTrackingActive": "T"}}
EOF
start "$work/vrchat.out" "$python" "$root/tools/game_standin.py" --all-interfaces \
    --avatar "$work/avatar.json" --osc-port "$osc_port"
vrchat_pid=$!

start "$work/simulator.out" "$tools/headset_simulator" --replay "$root/tools/takes/alex_rom_3-excerpt.csv"
simulator_pid=$!

show_snapshot() {
    "$tools/osc_monitor" --once --port "$monitor_port" --timeout 10 >"$work/snapshot$1.txt" &&
        return
    echo "no OSC bundle reached port $osc_port; the bridge log says:" >&2
    tail -n 20 "$log" >&2
    exit 1
}
trap 'interrupted=1' INT
interrupted=0
# The bridge looks for VRChat while faces flow, and says in its log what it found.
for _ in $(seq 100); do
    grep -qs "avatar avtr_demo-binary" "$log" && break
    running "$vrchat_pid" || break
    sleep 0.1
done
if grep -qs "avatar avtr_demo-binary" "$log"; then
    grep -h -e "VRChat found at" -e "avatar avtr_demo-binary" "$log" | sed 's/^.*\] //'
else
    echo "the bridge did not find the stand-in VRChat (does this machine multicast?); its output:"
    cat "$work/vrchat.out"
fi
if [ -t 1 ]; then
    "$tools/osc_monitor" --port "$monitor_port" --seconds "$view_seconds" || true
    echo "the binary-encoded avatar's parameters alone (osc_monitor --only FT/):"
    "$tools/osc_monitor" --only FT/ --port "$monitor_port" --seconds "$view_seconds" || true
else
    # Without a terminal: three snapshots two seconds apart. The first in full, then the
    # animated parameters, to show that they move.
    show_snapshot 1
    head -n 1 "$work/snapshot1.txt"
    awk 'NR > 1 { printf "%-17s %5.3f%s", $1, $2, (++n % 4 ? "   " : "\n") }' "$work/snapshot1.txt"
    for i in 2 3; do
        ((interrupted)) && break
        sleep 2
        show_snapshot "$i"
        awk 'BEGIN { printf "then:" }
             /^(EyeBlink_L|EyeLookOut_L|EyeLookIn_L|EyeLookUp_L|EyeLookDown_L|JawOpen) / {
                 printf "  %s %5.3f", $1, $2 }
             END { print "" }' "$work/snapshot$i.txt"
    done
    # The avatar's own parameters: the bits of EyeLeftX move as the recorded eyes look round.
    for i in 1 2 3; do
        ((interrupted)) && break
        "$tools/osc_monitor" --once --only FT/ --port "$monitor_port" --timeout 10 \
            >"$work/avatar$i.txt" || break
        awk 'BEGIN { printf "avatar:" }
             /^FT\/(v2\/EyeLeftX[124]|v2\/EyeLeftXNegative|v2\/JawOpen[1248]|EyeTrackingActive) / {
                 sub("FT/(v2/)?", "", $1); printf "  %s %s", $1, $2 }
             END { print "" }' "$work/avatar$i.txt"
        sleep 1
    done
fi
trap 'exit 130' INT

echo "stopping the stand-in SteamVR server; the bridge should follow"
kill "$vrserver_pid" 2>/dev/null || true
if wait_for_exit "$bridge_pid" 5; then
    wait "$bridge_pid" && echo "bridge exited with code 0" || echo "bridge exited with code $?"
else
    echo "the bridge did not exit within 5 s; stopping it" >&2
fi
kill "$simulator_pid" "$vrchat_pid" "$driver_pid" 2>/dev/null || true
wait_for_exit "$simulator_pid" 2 || true
wait_for_exit "$vrchat_pid" 5 || true
wait_for_exit "$driver_pid" 2 || true
grep -v '^headset_simulator: sending' "$work/simulator.out" || true
grep "^driver stand-in:" "$work/driver.out" || true
echo "bridge log: $log (the working directory can be deleted)"
tail -n 8 "$log" | grep -v '^$' || true
