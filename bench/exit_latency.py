#!/usr/bin/env python3
"""Time from the end of SteamVR's server to the end of the bridge, over several runs.

Usage: bench/exit_latency.py BUILD_DIR RUNS   (the native build, e.g. build 20)
Each run starts the stand-in server and the bridge in a fresh folder, waits until the bridge
receives, ends the stand-in, and times from its reaping to the bridge's exit. Takes port 29765.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2])
times = []
for _ in range(runs):
    d = tempfile.mkdtemp()
    env = dict(os.environ, XDG_DATA_HOME=d)
    vr = subprocess.Popen([f"{build}/tools/vrserver"], stdout=subprocess.PIPE)
    vr.stdout.readline()
    br = subprocess.Popen([f"{build}/lumo_et_ft_bt_bridge", "-lumo"], cwd=d, env=env,
                          stdout=subprocess.DEVNULL)
    log = f"{d}/Vantaro/lumo_et_ft_bt_bridge.log"
    deadline = time.time() + 10
    while time.time() < deadline:
        if os.path.exists(log) and "RecvLumoDataThread running" in open(log).read():
            break
        time.sleep(0.01)
    time.sleep(0.3)  # well into the wait on SteamVR
    vr.send_signal(signal.SIGTERM)
    vr.wait()
    t0 = time.perf_counter()
    br.wait()
    t1 = time.perf_counter()
    times.append((t1 - t0) * 1000)
    shutil.rmtree(d)
print("SteamVR end to bridge exit, ms: median %.1f, max %.1f, min %.1f over %d runs"
      % (statistics.median(times), max(times), min(times), runs))
