#pragma once

// The one place that includes <windows.h>: without min/max macros and the rarely used parts.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <winsock2.h>
// After <winsock2.h>, so that it does not bring in the old winsock.h.
#include <windows.h>
