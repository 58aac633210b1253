// Failures of the receive socket that are not a taken port, provoked through POSIX limits.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tracking/receiver_thread.h"

namespace bridge::tracking {
namespace {

// Allows no new descriptor while it lives, as in a process that has run out of them.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        applied_ = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool Applied() const { return applied_; }

private:
    rlimit saved_{};
    bool applied_ = false;
};

TEST(ReceiverFailures, ASocketThatCannotBeMadeIsReportedWithItsReasonNotAsATakenPort) {
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checks that come with this build read files to check a thread's
    // dynamic type, and fail when no descriptor is left.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    fixtures::UdpSink osc, driver, third;
    fixtures::RecordingLog log(spdlog::level::info);
    ReceiverConfig config;
    config.settings = {osc.Port(), driver.Port(), third.Port(), 0, false};
    config.receivePort = 0;
    ReceiverLink link;
    link.keepRunning = true;
    {
        const NoDescriptorsLeft limit;
        ASSERT_TRUE(limit.Applied());
        std::thread thread(RecvLumoDataThread, std::cref(config), std::ref(link),
                           std::ref(log.logger));
        link.receiverEvent.Wait();  // ready
        link.receiverEvent.Wait();  // finished
        thread.join();
    }
    EXPECT_FALSE(link.keepRunning);
    EXPECT_FALSE(link.activeReceiveSocket.load()->PortTaken());
    const auto lines = log.sink->Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].level, spdlog::level::critical);
    EXPECT_TRUE(lines[1].text.starts_with("cannot receive on port 0: socket: ")) << lines[1].text;
    EXPECT_NE(lines[1].text.find("(24)"), std::string::npos) << lines[1].text;  // EMFILE
    EXPECT_EQ(lines[2].text, "RecvLumoDataThread out");
}

}  // namespace
}  // namespace bridge::tracking
