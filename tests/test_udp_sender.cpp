#include "platform/udp_sender.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/udp_sink.h"
#include "support/wait_until.h"

namespace bridge::platform {
namespace {

using fixtures::Datagram;
using namespace std::chrono_literals;

Datagram Numbered(int number) { return Datagram(32, static_cast<char>(number)); }

// Sends to `sender`'s port, where nothing listens, until the system has reported a refusal, at a
// send (Linux, Wine) or at a receive (Windows).
bool SendUntilRefused(UdpSender& sender) {
    return fixtures::WaitUntil([&] {
        sender.Send("nobody", 6);
        sender.CollectRefusals();
        return sender.SendCounts().refused > 0;
    });
}

TEST(UdpSender, ADestinationWhereNothingListensIsCountedAsRefusedNotAsFailed) {
    UdpSender sender;
    ASSERT_TRUE(sender.Open(static_cast<std::uint16_t>(fixtures::FreeUdpPort())));
    for (int i = 0; i < 3; ++i) sender.Send("nobody", 6);
    ASSERT_TRUE(SendUntilRefused(sender)) << "the system never reported the refusal";
    EXPECT_EQ(sender.SendCounts().failed, 0u);
    EXPECT_EQ(sender.LastError(), 0);
    // A collection with nothing reported changes nothing.
    fixtures::UdpSink sink;
    UdpSender listened;
    ASSERT_TRUE(listened.Open(static_cast<std::uint16_t>(sink.Port())));
    listened.Send("abc", 3);
    listened.CollectRefusals();
    EXPECT_EQ(listened.SendCounts().refused, 0u);
    EXPECT_EQ(listened.Send("abc", 3), UdpSender::SendResult::kSent);
}

// Where the system reports "nothing listens" at the send after the refused one, that send carries
// nothing. Without the retry, the first datagram after the listener's start is lost.
TEST(UdpSender, AListenerThatAppearsMidStreamGetsEveryDatagramFromItsStartOn) {
    const int port = fixtures::FreeUdpPort();
    UdpSender sender;
    ASSERT_TRUE(sender.Open(static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(SendUntilRefused(sender)) << "the system never reported the refusal";
    // One more, whose refusal is pending when the listener starts.
    sender.Send("nobody", 6);

    fixtures::UdpSink sink(port);
    const std::uint64_t sentBefore = sender.SendCounts().sent;
    constexpr int kCount = 50;
    for (int i = 0; i < kCount; ++i) {
        const Datagram datagram = Numbered(i);
        const auto result = sender.Send(datagram.data(), datagram.size());
        EXPECT_NE(result, UdpSender::SendResult::kFailed) << i;
    }
    std::vector<Datagram> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back(Numbered(i));
    EXPECT_EQ(sink.Drain(300ms), expected);
    EXPECT_EQ(sender.SendCounts().sent - sentBefore, static_cast<std::uint64_t>(kCount));
    EXPECT_EQ(sender.SendCounts().failed, 0u);
}

TEST(UdpSender, SendsWhereSomebodyListensReportNoError) {
    fixtures::UdpSink sink;
    UdpSender sender;
    ASSERT_TRUE(sender.Open(static_cast<std::uint16_t>(sink.Port())));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sender.Send("abc", 3), UdpSender::SendResult::kSent);
    }
    EXPECT_EQ(sink.Drain().size(), 3u);
    EXPECT_EQ(sender.SendCounts().sent, 3u);
    EXPECT_EQ(sender.SendCounts().refused, 0u);
    EXPECT_EQ(sender.LastError(), 0);
}

TEST(UdpSender, AnUnopenedSenderSendsNothingAndCountsNothing) {
    UdpSender sender;
    EXPECT_FALSE(sender.IsOpen());
    EXPECT_EQ(sender.Send("abc", 3), UdpSender::SendResult::kNotOpen);
    EXPECT_EQ(sender.SendCounts().sent, 0u);
}

}  // namespace
}  // namespace bridge::platform
