#pragma once

// The one place that includes <windows.h>: without min/max macros and the rarely used parts.
// Winsock 2 comes first, as <windows.h> alone would pull in the old winsock.h.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <winsock2.h>
#include <windows.h>
