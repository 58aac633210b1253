#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "face/expression_table.h"
#include "platform/udp_sender.h"

// The face in Project Babble's OSC form, which Resonite reads with no mod: one message of one
// float per datagram, at Babble's own addresses, with no prefix and no bundle.
namespace bridge::face {

// Where Babble's sender sends by default, and so where Resonite listens unless told otherwise.
inline constexpr std::int32_t kDefaultBabblePort = 8888;

// Babble's face addresses that the ARKit weights give (Babble's cheek-suck and tongue shapes
// beyond TongueOut have no ARKit weight and are not sent), then each eye's X, Y, Lid and Widen.
inline constexpr std::size_t kBabbleFaceCount = 32;
inline constexpr std::size_t kBabbleEyeCount = 8;
inline constexpr std::size_t kBabbleMessageCount = kBabbleFaceCount + kBabbleEyeCount;

// The addresses in the order they go out.
extern const std::array<const char*, kBabbleMessageCount> kBabbleAddresses;

// Babble's X and Y of one eye: the right and up components of the eye's unit gaze direction, from
// its pitch (degrees, above 0 looks down) and yaw (degrees, above 0 looks right). Resonite makes
// the direction back as normalize(X, Y, sqrt(1 - X^2 - Y^2)), which gives these very angles for
// any gaze ahead of the face. NaN angles give 0.
struct BabbleGaze {
    float x = 0.0f;
    float y = 0.0f;
};
BabbleGaze GazeComponents(float pitchDegrees, float yawDegrees);

// Writes the messages of each face packet and sends them. Called on the receiver thread only.
class BabbleOutput {
public:
    // Writes each message's address and type tag once, with oscpack; a face packet only rewrites
    // the float.
    BabbleOutput();

    // The values of `slots` (the weights just decoded, in the FaceRecord's order; a NaN weight
    // counts as 0) and of `eyeAngles` (the left eye's pitch and yaw, then the right's, in degrees,
    // as the native eye tracking has them): the face weights clamped to 0..1, each eye's X and Y,
    // its Lid as 1 - EyeBlink and its Widen as EyeWide, both clamped to 0..1.
    void Derive(std::span<const ExpressionSlot> slots, std::span<const float, 4> eyeAngles);

    // Sends the values derived last through `sender`, one datagram per address in the order of
    // kBabbleAddresses. Allocates nothing; never throws (a failed send only counts in the
    // sender).
    void Send(platform::UdpSender& sender);

    std::span<const float, kBabbleMessageCount> Values() const { return values_; }

    // The longest message: the longest address with its zero and padding, the type tags, a float.
    static constexpr std::size_t kMaxMessageSize = 32;

private:
    struct Message {
        std::array<char, kMaxMessageSize> bytes{};
        std::uint8_t size = 0;
    };
    std::array<Message, kBabbleMessageCount> messages_{};
    std::array<float, kBabbleMessageCount> values_{};
    // For each face address, the slot of its weight.
    std::array<std::uint8_t, kBabbleFaceCount> faceSlots_{};
};

}  // namespace bridge::face
