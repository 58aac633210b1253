#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/candidates.h"
#include "support/recording_log.h"

namespace bridge::discovery {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

Candidate At(std::uint16_t port, const std::string& name = "VRChat-Client-F00000") {
    return Candidate{SocialPlatform::kVrchat, name, kLoopback, port};
}

std::vector<std::uint16_t> Ports(const std::vector<Candidate>& candidates) {
    std::vector<std::uint16_t> ports;
    for (const Candidate& c : candidates) ports.push_back(c.port);
    return ports;
}

TEST(Candidates, OnePortUnderManyNamesIsOneCandidateAndEachGameItsOwn) {
    const FailedPorts failed;
    CandidateBook book(failed);
    for (int i = 0; i < 64; ++i) book.Add(At(4000, "VRChat-Client-F" + std::to_string(i)));
    book.Add(Candidate{SocialPlatform::kChilloutVr, "ChilloutVR-GameClient-1", kLoopback, 4000});
    book.Add(At(5000));
    const std::vector<Candidate> asked = book.InAskingOrder();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].name, "VRChat-Client-F0");
    EXPECT_EQ(asked[1].platform, SocialPlatform::kChilloutVr);
    EXPECT_EQ(asked[2].port, 5000);
    EXPECT_EQ(book.LeftOut(), 0u);
}

// Those whose port the oscport holder also holds are asked first, then those that never failed,
// then those that failed in an earlier round, each in the order they came.
TEST(Candidates, TheOscPortHoldersAreAskedFirstAndThoseThatFailedBeforeLast) {
    FailedPorts failed;
    failed.Add(kLoopback, 1001);
    failed.Add(kLoopback, 1003);
    CandidateBook book(failed);
    book.Add(At(1001));
    ASSERT_TRUE(book.WantsOwners(At(1002)));
    EXPECT_FALSE(book.WantsOwners(At(1001))) << "the same candidate again";
    book.KnowOscPortListeners({{0, 1004}});  // a listener on every address
    EXPECT_FALSE(book.WantsOwners(At(1005))) << "looked up once a round";
    for (const int port : {1002, 1003, 1004, 1005}) book.Add(At(static_cast<std::uint16_t>(port)));
    EXPECT_EQ(Ports(book.InAskingOrder()),
              (std::vector<std::uint16_t>{1004, 1002, 1005, 1001, 1003}));
    failed.Remove(kLoopback, 1001);
    EXPECT_FALSE(failed.Contains(kLoopback, 1001));
    EXPECT_TRUE(failed.Contains(kLoopback, 1003));
    EXPECT_FALSE(failed.Contains(0x7F000002, 1003));
}

// A full round keeps room: a new candidate takes the place of the latest one of a lower class,
// and one no better than all of them is left out and counted.
TEST(Candidates, AFullBookGivesWayToBetterCandidatesAndCountsTheRest) {
    FailedPorts failed;
    for (std::uint16_t port = 2000; port < 2000 + CandidateBook::kMaxCandidates; ++port) {
        failed.Add(kLoopback, port);
    }
    CandidateBook book(failed);
    book.KnowOscPortListeners({{kLoopback, 9999}});
    for (std::uint16_t port = 2000; port < 2000 + CandidateBook::kMaxCandidates; ++port) {
        book.Add(At(port));
    }
    book.Add(At(8000));  // never failed: takes the place of the latest that failed
    book.Add(At(9999));  // holds oscport
    std::vector<std::uint16_t> ports = Ports(book.InAskingOrder());
    ASSERT_EQ(ports.size(), CandidateBook::kMaxCandidates);
    EXPECT_EQ(ports[0], 9999);
    EXPECT_EQ(ports[1], 8000);
    EXPECT_EQ(book.LeftOut(), 2u);
    const auto last = static_cast<std::uint16_t>(2000 + CandidateBook::kMaxCandidates - 1);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), last), 0) << "the latest failed ones gave way";
    // A candidate that failed before, like all those left, finds no place.
    failed.Add(kLoopback, 3000);
    book.Add(At(3000));
    EXPECT_EQ(book.LeftOut(), 3u);
    EXPECT_EQ(Ports(book.InAskingOrder()), ports);
}

TEST(Candidates, ARoundWarningIsOneLineAndACountAndARepeatIsNotLoggedAgain) {
    fixtures::RecordingLog log;
    RoundWarning warning(log.logger, "an answer names an address that is not this machine's");
    for (int i = 0; i < 3200; ++i) warning.Warn("VRChat names 198.18.0." + std::to_string(i % 256));
    warning.EndRound();
    EXPECT_EQ(log.sink->Texts(),
              (std::vector<std::string>{
                  "VRChat names 198.18.0.0",
                  "an answer names an address that is not this machine's: 3199 more in this "
                  "round of asking, not logged"}));
    log.sink->Clear();
    warning.Warn("VRChat names 198.18.0.0");  // as the last round's first
    warning.EndRound();
    EXPECT_TRUE(log.sink->Texts().empty());
    warning.Forget();
    warning.Warn("VRChat names 198.18.0.0");
    warning.EndRound();
    EXPECT_EQ(log.sink->Lines().size(), 1u);
    EXPECT_EQ(log.sink->Lines()[0].level, spdlog::level::warn);
}

}  // namespace
}  // namespace bridge::discovery
