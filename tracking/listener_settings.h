#pragma once

#include <cstdint>

#include "face/gaze_mapping.h"

namespace bridge::tracking {

// What the receiver thread's listener is built with; the supervisor fills it from Tracking.ini and
// the command line before the thread starts, and nothing changes it afterwards.
struct ListenerSettings {
    std::int32_t oscport = 0;
    std::int32_t driverport = 0;
    std::int32_t thirdport = 0;
    std::int32_t mergetype = 0;
    bool allowRemote = false;  // accept datagrams from senders outside 127.0.0.0/8
    // nativeeyes: VRChat's native eye-tracking messages at the face bundle's end: 0 never,
    // 1 always, 2 where the known avatar has no eye parameters of its own (none without one).
    std::int32_t nativeEyes = 0;
    bool unifiedExpressions = false;   // bundles of Unified Expressions follow each face bundle
    std::int32_t statusInterval = 60;  // seconds between status lines; 0 or less: none
    face::GazeMapping gaze{};          // the native gaze angles from the look weights
    // babbleport: where the face goes in Babble's form while Resonite runs; 0 never.
    std::int32_t babblePort = 0;
    // -lumo_to_vrc: the face bundle carries the vive-style parameters after the weights.
    bool viveInFaceBundle = false;
};

}  // namespace bridge::tracking
