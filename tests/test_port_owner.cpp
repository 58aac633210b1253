#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/port_owner.h"
#include "support/http_server.h"

namespace bridge::platform {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// A socket of this process, closed with the object.
class TestSocket {
public:
    TestSocket(bool udp, const char* address) {
        socket_ = fixtures::test_sockets::BoundSocket(udp, address, port_);
    }
    ~TestSocket() { fixtures::test_sockets::Close(socket_); }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;
    std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }

private:
    int socket_ = -1;
    int port_ = 0;
};

bool Lists(const std::vector<Ipv4Listener>& listeners, std::uint16_t port) {
    return std::any_of(listeners.begin(), listeners.end(),
                       [&](const Ipv4Listener& l) { return l.Takes(kLoopback, port); });
}

// Where this process holds the UDP port, its TCP listeners are named, on every form of address
// that an IPv4 client reaches; the UDP socket counts in either table, IPv4-mapped too.
TEST(PortOwner, TheListenersOfTheProcessThatHoldsTheUdpPortAreNamedInEveryAddressForm) {
    struct Case {
        const char* udpAddress;
        const char* tcpAddress;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"127.0.0.1", "::"},
        {"::", "127.0.0.1"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.udpAddress) + " / " + c.tcpAddress);
        const TestSocket udp(true, c.udpAddress);
        const TestSocket tcp(false, c.tcpAddress);
        const std::vector<Ipv4Listener> listeners =
            ListenersOfUdpPortHolders(udp.Port()).value_or(std::vector<Ipv4Listener>{});
#ifdef _WIN32
        // Wine, where the Windows tests run, names no owner in its socket tables; on Windows
        // the owner's process id is documented ("GetExtendedUdpTable function (iphlpapi.h)").
        if (listeners.empty()) GTEST_SKIP() << "the system names no owner of a socket (Wine)";
#endif
        EXPECT_TRUE(Lists(listeners, tcp.Port()));
    }
}

TEST(PortOwner, NothingIsNamedForAUdpPortNobodyHoldsNorAListenerOnAnotherAddress) {
    std::uint16_t closed = 0;
    {
        const TestSocket udp(true, "127.0.0.1");
        closed = udp.Port();
        const TestSocket tcp(false, "127.0.0.1");
        // A listener on 127.0.0.1 alone takes nothing for another address.
        for (const Ipv4Listener& listener :
             ListenersOfUdpPortHolders(udp.Port()).value_or(std::vector<Ipv4Listener>{})) {
            EXPECT_FALSE(listener.Takes(0x0A4D0001, tcp.Port()));
        }
    }
    EXPECT_EQ(ListenersOfUdpPortHolders(closed), std::vector<Ipv4Listener>{});
}

}  // namespace
}  // namespace bridge::platform
