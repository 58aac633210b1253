#pragma once

namespace bridge::face {

// How the native gaze angles follow the look weights. Each eye's pitch and yaw, in degrees, is
// its rest angle plus the signed look (the weight toward minus the weight away, within -1..1)
// times the degrees per unit of the direction it looks in. Positive pitch looks down, positive
// yaw right. The defaults are fitted on two recorded ARKit takes (docs/gaze.md); a headset whose
// weights move the eyes differently sets its own in Tracking.ini.
struct GazeMapping {
    float in = 35.93f;    // degrees per unit of EyeLookIn, toward the nose
    float out = 33.19f;   // degrees per unit of EyeLookOut, away from the nose
    float up = 25.87f;    // degrees per unit of EyeLookUp
    float down = 35.26f;  // degrees per unit of EyeLookDown
    // Where each eye points with every look weight at 0: a little outward, level.
    float leftYaw = -3.85f;
    float leftPitch = -0.09f;
    float rightYaw = 3.76f;
    float rightPitch = -0.09f;
};

}  // namespace bridge::face
