// The optional face outputs of the real program, read back by liblo's oscdump, a parser that
// shares no code with the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "face/expression_table.h"
#include "support/bridge_run.h"
#include "support/face_bundles.h"
#include "support/oscdump_run.h"
#include "support/udp_sink.h"
#include "support/wait_until.h"
#include "tools/live_link_take.h"

namespace bridge::fixtures {
namespace {

TEST(FaceOutputs, NativeEyesFollowTheParametersInEveryBundle) {
    OscdumpRun bridge("nativeeyes=1\n");
    const std::map<std::string, float> weights = {{"EyeLookDown_L", 0.2f}, {"EyeLookIn_L", 0.5f},
                                                  {"EyeLookUp_R", 0.4f},   {"EyeLookOut_R", 0.5f},
                                                  {"EyeBlink_L", 0.5f},    {"EyeBlink_R", 0.3f}};
    const Datagram face = FaceByName(weights);
    const auto messages = bridge.DumpAfterSending(face, 74);
    ASSERT_GE(messages.size(), 74u);

    const std::vector<LogLine> startUp =
        StartUpLines(bridge.Run(), bridge.OscPort(), bridge.DriverPort(), 29763, 0, 2, 0, 1);
    const std::vector<LogLine> log = bridge.Run().Log();
    ASSERT_GE(log.size(), startUp.size());
    EXPECT_EQ(std::vector<LogLine>(log.begin(), log.begin() + static_cast<long>(startUp.size())),
              startUp);

    // Bundle after bundle: the 72 parameters, then the two eye messages.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const DumpedMessage& message = messages[i];
        const std::size_t place = i % 74;
        SCOPED_TRACE(testing::Message() << "message " << i << ", " << message.address);
        if (place < 72) {
            ASSERT_EQ(message.address,
                      std::string("/avatar/parameters/") + face::kExpressionNames[place]);
            EXPECT_EQ(message.types, "f");
        } else if (place == 72) {
            ASSERT_EQ(message.address, "/tracking/eye/LeftRightPitchYaw");
            ASSERT_EQ(message.types, "ffff");
            ASSERT_EQ(message.values.size(), 4u);
            // With the default mapping: left pitch 0.2 down, left yaw 0.5 in (right), right
            // pitch 0.4 up, right yaw 0.5 out (right), each from its eye's rest angle.
            EXPECT_NEAR(message.values[0], -0.09f + 0.2f * 35.26f, 1e-4);
            EXPECT_NEAR(message.values[1], -3.85f + 0.5f * 35.93f, 1e-4);
            EXPECT_NEAR(message.values[2], -0.09f - 0.4f * 25.87f, 1e-4);
            EXPECT_NEAR(message.values[3], 3.76f + 0.5f * 33.19f, 1e-4);
        } else {
            ASSERT_EQ(message.address, "/tracking/eye/EyesClosedAmount");
            ASSERT_EQ(message.types, "f");
            EXPECT_NEAR(message.values.at(0), 0.4f, 1e-6);
        }
    }
}

TEST(FaceOutputs, UnifiedExpressionsFollowEveryFaceBundle) {
    OscdumpRun bridge("unifiedexpressions=1\n");
    const Datagram face = FaceByName({{"JawOpen", 0.5f},
                                      {"EyeLookIn_L", 0.5f},
                                      {"EyeLookOut_R", 0.5f},
                                      {"EyeBlink_L", 1.0f},
                                      {"MouthSmile_R", 0.8f},
                                      {"MouthFrown_R", 0.2f}});
    // Per record: the 72 parameters, 108 v2 parameters, VRChat's native face-tracking blob.
    constexpr std::size_t kPerRecord = 72 + 108 + 1;
    const auto messages = bridge.DumpAfterSending(face, kPerRecord);
    ASSERT_GE(messages.size(), kPerRecord);

    const std::vector<LogLine> startUp =
        StartUpLines(bridge.Run(), bridge.OscPort(), bridge.DriverPort(), 29763, 0, 2, 0, 2, 1);
    const std::vector<LogLine> log = bridge.Run().Log();
    ASSERT_GE(log.size(), startUp.size());
    EXPECT_EQ(std::vector<LogLine>(log.begin(), log.begin() + static_cast<long>(startUp.size())),
              startUp);

    const std::string prefix = "/avatar/parameters/v2/";
    // Each lid value is openness, not the blink weight: blink 1.0 on the left gives 0, no blink on
    // the right gives 0.75, and EyeLid is their mean, 0.375. EyeX is likewise the mean of both
    // eyes, and SmileFrownRight is 0.8 - 0.2 = 0.6.
    const std::map<std::string, float> expected = {{"JawOpen", 0.5f},
                                                   {"EyeLeftX", 0.5f},
                                                   {"EyeRightX", 0.5f},
                                                   {"EyeX", 0.5f},
                                                   {"EyeLidLeft", 0.0f},
                                                   {"EyeLidRight", 0.75f},
                                                   {"EyeLid", 0.375f},
                                                   {"SmileFrownRight", 0.6f},
                                                   {"MouthSmileRight", 0.8f},
                                                   {"MouthSadRight", 0.2f},
                                                   {"JawX", 0.0f},
                                                   {"CheekPuffSuck", 0.0f}};
    std::map<std::string, float> seen;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const DumpedMessage& message = messages[i];
        // Places 0 to 71 are the plain parameters, 72 to 179 the v2 ones and 180 the blob; message
        // 181 starts the next record.
        const std::size_t place = i % kPerRecord;
        SCOPED_TRACE(testing::Message() << "message " << i << ", " << message.address);
        if (place < 72) {
            ASSERT_EQ(message.address,
                      std::string("/avatar/parameters/") + face::kExpressionNames[place]);
        } else if (place < 72 + 108) {
            // Must hold before the prefix is cut off, since substr throws when the address is
            // shorter than the prefix.
            ASSERT_TRUE(message.address.starts_with(prefix));
            EXPECT_EQ(message.types, "f");
            const std::string name = message.address.substr(prefix.size());
            // Names are collected from the first record only, because later records repeat them
            // and would be taken for duplicates. The values are still compared in every record.
            if (i < kPerRecord) {
                EXPECT_TRUE(seen.emplace(name, message.values.at(0)).second) << "sent twice";
            }
            if (const auto value = expected.find(name); value != expected.end()) {
                EXPECT_NEAR(message.values.at(0), value->second, 1e-6);
            }
        } else {
            EXPECT_EQ(message.address, "/tracking/face/v1");
            EXPECT_EQ(message.types, "b");
        }
    }
    EXPECT_EQ(seen.size(), 108u);
    // A name in the table that never arrives would be passed over by the lookup above, so its
    // presence is checked separately.
    for (const auto& [name, value] : expected) EXPECT_TRUE(seen.contains(name)) << name;
}

// The monitor's view of both outputs, fed by the simulator's fixed face (weight i is (i+1)/100),
// with a gaze mapping of 45 degrees a unit in every direction and no rest angles set.
TEST(FaceOutputs, MonitorShowsTheNativeAndUnifiedOutputsOfTheSimulator) {
    BridgeRun run;
    const int oscPort = FreeUdpPort();
    run.WriteIni("[Function]\noscport=" + std::to_string(oscPort) +
                 "\nnativeeyes=1\nunifiedexpressions=1\ngazein=45\ngazeout=45.0\ngazeup=+45\n"
                 "gazedown=45.\ngazeleftyaw=0\ngazeleftpitch=-0\ngazerightyaw=0.000\n"
                 "gazerightpitch=\"0\"\n");
    run.StartSteamVr();
    run.Start({"-lumo"});
    ChildProcess simulator(
        {HEADSET_SIMULATOR, "--fixed", "--body-rate", "0", "--face-rate", "30", "--seconds", "30"});

    // One snapshot after another: the port takes one monitor at a time.
    auto snapshot = [&](const std::string& only) {
        const auto file = run.Root() / ("snapshot" + std::to_string(only.size()) + ".txt");
        ChildProcess monitor({OSC_MONITOR, "--once", "--timeout", "20", "--port",
                              std::to_string(oscPort), "--only", only},
                             {run.Root(), {}, file});
        EXPECT_EQ(monitor.Wait(std::chrono::seconds(25)), 0) << ReadFile(file);
        std::map<std::string, std::vector<float>> values;
        std::istringstream lines(ReadFile(file));
        std::string header;
        std::getline(lines, header);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name;
            fields >> name;
            for (float value; fields >> value;) values[name].push_back(value);
        }
        return std::pair(header, values);
    };

    const auto [nativeHeader, native] = snapshot("/tracking/");
    EXPECT_EQ(nativeHeader, "bundles 1, last bundle 3188 bytes, parameters 2, malformed 0");
    const std::vector<float> pitchYaw = native.at("/tracking/eye/LeftRightPitchYaw");
    ASSERT_EQ(pitchYaw.size(), 4u);
    EXPECT_NEAR(pitchYaw[0], 45 * (0.01f - 0.32f), 1e-4);  // EyeLookDown_L - EyeLookUp_L
    EXPECT_NEAR(pitchYaw[1], 45 * (0.03f - 0.45f), 1e-4);  // EyeLookIn_L - EyeLookOut_L
    EXPECT_NEAR(pitchYaw[2], 45 * (0.13f - 0.36f), 1e-4);  // EyeLookDown_R - EyeLookUp_R
    EXPECT_NEAR(pitchYaw[3], 45 * (0.46f - 0.12f), 1e-4);  // EyeLookOut_R - EyeLookIn_R
    EXPECT_NEAR(native.at("/tracking/eye/EyesClosedAmount").at(0), (0.29f + 0.39f) / 2, 1e-6);

    const auto [unifiedHeader, unified] = snapshot("v2/");
    EXPECT_EQ(unifiedHeader, "bundles 1, last bundle 4064 bytes, parameters 80, malformed 0");
    EXPECT_NEAR(unified.at("v2/JawOpen").at(0), 0.08f, 1e-6);
    EXPECT_NEAR(unified.at("v2/EyeSquintLeft").at(0), 0.27f, 1e-6);
    EXPECT_NEAR(unified.at("v2/EyeLeftX").at(0), 0.03f - 0.45f, 1e-6);

    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);
}

// The simulator replays a recorded take: each face bundle carries one frame's 52 weights in the
// record's slots, frame after frame, and the rows where tracking was lost send nothing.
TEST(FaceOutputs, TheSimulatorReplaysATakeFrameByFrame) {
    // The shipped excerpt, with tracking lost on frames 20 and 21, whose JawOpen marks them.
    std::istringstream original(ReadFile(RECORDED_TAKE));
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(original, line);) {
        std::vector<std::string>& cells = rows.emplace_back();
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    }
    ASSERT_EQ(rows.size(), 301u);
    const auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(rows[0].begin(), rows[0].end(), name) -
                                        rows[0].begin());
    };
    for (const std::size_t lost : {21u, 22u}) {
        rows[lost][column("BlendShapeCount")] = "0";
        rows[lost][column("JawOpen")] = "0.987654";
    }
    std::string text;
    for (const auto& cells : rows) {
        for (std::size_t i = 0; i < cells.size(); ++i) text += (i ? "," : "") + cells[i];
        text += "\n";
    }
    std::string error;
    const auto take = tools::ParseTake(text, error);
    ASSERT_TRUE(take) << error;

    OscdumpRun bridge("nativeeyes=0\navatardiscovery=0\n");
    const auto file = bridge.Run().Root() / "take.csv";
    std::ofstream(file, std::ios::binary) << text;
    ChildProcess simulator(
        {HEADSET_SIMULATOR, "--replay", file.string(), "--body-rate", "0", "--seconds", "60"});
    // Well past the lost frames.
    std::vector<DumpedMessage> messages;
    ASSERT_TRUE(WaitUntil(
        [&] {
            messages = bridge.Dumped();
            return messages.size() >= 52u * 40;
        },
        std::chrono::seconds(30)))
        << messages.size() << " messages";

    // oscdump prints six decimals. Each bundle is the first frame after the one before it that
    // it matches: frames may be skipped (a stalled simulator catches up), never repeated.
    const auto matches = [&](std::size_t bundle, const tools::TakeFrame& frame) {
        for (std::size_t i = 0; i < 52; ++i) {
            if (std::abs(messages[bundle * 52 + i].values.at(0) - frame.weights[i]) > 1e-6f) {
                return false;
            }
        }
        return true;
    };
    std::size_t frame = 0;
    const std::size_t bundles = messages.size() / 52;
    for (std::size_t bundle = 0; bundle < bundles; ++bundle) {
        SCOPED_TRACE(testing::Message() << "bundle " << bundle);
        for (std::size_t i = 0; i < 52; ++i) {
            ASSERT_EQ(messages[bundle * 52 + i].address,
                      std::string("/avatar/parameters/") + face::kExpressionNames[i]);
        }
        std::size_t step = bundle == 0 ? 0 : 1;
        while (step < take->frames.size() &&
               !matches(bundle, take->frames[(frame + step) % take->frames.size()])) {
            ++step;
        }
        ASSERT_LT(step, take->frames.size()) << "no frame of the take";
        frame = (frame + step) % take->frames.size();
        EXPECT_TRUE(take->frames[frame].tracked) << "frame " << frame;
    }
    EXPECT_GT(frame, 21u);
}

// A recorded face replayed through the bridge, a packet at a time: the gaze it sends lies within
// a degree (rms) and three at most of the tracker's own eye angles, per angle. The take is 10 s of
// a range-of-motion take in which the eyes look all the way round (tools/takes/README.md).
TEST(FaceOutputs, ARecordedFaceGetsTheGazeTheTrackerMeasured) {
    BridgeRun run;
    const int oscPort = FreeUdpPort();
    run.WriteIni("[Function]\noscport=" + std::to_string(oscPort) +
                 "\nnativeeyes=1\navatardiscovery=0\n");
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(WaitUntil([&] { return run.LogHas("RecvLumoDataThread running"); },
                          std::chrono::seconds(20)));
    const auto output = run.Root() / "gaze.txt";
    ChildProcess replay({GAZE_REPLAY, "--osc-port", std::to_string(oscPort), RECORDED_TAKE},
                        {run.Root(), {}, output});
    ASSERT_EQ(replay.Wait(std::chrono::seconds(60)), 0) << ReadFile(output);

    // A line with the frame count, then "  <angle> rms R  largest L  (degrees)" per angle.
    std::istringstream lines(ReadFile(output));
    std::string heading;
    std::getline(lines, heading);
    EXPECT_TRUE(heading.ends_with(" 300 frames")) << heading;
    std::vector<std::string> angles;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string side, axis, rms, largest;
        double rmsDegrees = 0, largestDegrees = 0;
        fields >> side >> axis >> rms >> rmsDegrees >> largest >> largestDegrees;
        ASSERT_EQ(rms, "rms") << line;
        ASSERT_EQ(largest, "largest") << line;
        angles.push_back(side + " " + axis);
        EXPECT_LE(rmsDegrees, 1.0) << line;
        EXPECT_LE(largestDegrees, 3.0) << line;
    }
    EXPECT_EQ(angles,
              (std::vector<std::string>{"left pitch", "left yaw", "right pitch", "right yaw"}));
    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);
}

}  // namespace
}  // namespace bridge::fixtures
