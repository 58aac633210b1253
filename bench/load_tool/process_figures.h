#pragma once

// What the system tells of a process while it is measured: its CPU time, its wake-ups, and the
// datagrams its sockets dropped (PeakResidentKiB, its memory, is in load_tool.h).
#include <sys/types.h>

#include <cstdint>

#include "load_tool/load_tool.h"

namespace bridge::load {

// CPU time (user and system, all threads) that process `pid` has used so far, in nanoseconds.
Nanoseconds ProcessCpuTime(pid_t pid);
// utime + stime from /proc/PID/stat, in nanoseconds: the same quantity in clock ticks (10 ms),
// kept as a cross-check of the finer clock.
Nanoseconds ProcessStatCpuTime(pid_t pid);
// How often the threads of process `pid` have gone to sleep of their own accord so far (the sum
// of voluntary_ctxt_switches over its threads): each is a wait that something then ended, so on
// an idle program, the count of its wake-ups.
std::uint64_t VoluntaryWakeUps(pid_t pid);
// Datagrams dropped so far by the UDP sockets bound to `port` on this machine (the last column
// of /proc/net/udp): where a lost datagram was lost.
std::uint64_t SocketDrops(int port);

}  // namespace bridge::load
