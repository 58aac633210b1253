#include <gtest/gtest.h>

#include "platform/executable_path.h"
#include "platform/port_owner.h"
#include "support/http_server.h"

namespace bridge::platform {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

fixtures::HttpAnswer Ok() {
    fixtures::HttpAnswer answer;
    answer.head = "HTTP/1.1 200 OK\r\n\r\n";
    return answer;
}

TEST(PortOwner, ThisProcesssListeningPortIsNamedWithThisProgramsFileName) {
    const fixtures::HttpServer server(Ok());
    const auto port = static_cast<std::uint16_t>(server.Port());
    const std::optional<std::string> owner = ListeningProcessName(kLoopback, port);
#ifdef _WIN32
    // Wine, where the Windows tests run, names no owner in its TCP table; on Windows the owner's
    // process id is documented ("GetExtendedTcpTable function (iphlpapi.h)").
    if (!owner) GTEST_SKIP() << "the system names no owner of a listening port (Wine)";
#endif
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(*owner, ExecutablePath().filename().string());
}

TEST(PortOwner, NoOwnerIsToldWhereNothingListens) {
    std::uint16_t closed = 0;
    {
        const fixtures::HttpServer server(Ok());
        closed = static_cast<std::uint16_t>(server.Port());
        // A listener on 127.0.0.1 alone takes nothing for another address.
        EXPECT_FALSE(ListeningProcessName(0x0A4D0001, closed).has_value());
    }
    EXPECT_FALSE(ListeningProcessName(kLoopback, closed).has_value());
}

}  // namespace
}  // namespace bridge::platform
