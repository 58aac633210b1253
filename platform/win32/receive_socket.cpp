#include "platform/receive_socket.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/udp_sender.h"
#include "platform/win32/windows_include.h"
// After <winsock2.h>, which they need.
#include <iphlpapi.h>
#include <mswsock.h>

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>

namespace bridge::platform {

namespace {
using Clock = ReceiveTimer::Clock;

// Whether a socket is bound to `port` (host order) on all IPv4 interfaces. Windows lets a socket
// bind 127.0.0.1 with SO_EXCLUSIVEADDRUSE beside another program's socket that bound 0.0.0.0
// without options ("Using SO_REUSEADDR and SO_EXCLUSIVEADDRUSE", the bind table), and loopback
// datagrams then reach the more specific socket, ours; Linux refuses that bind. The system's table
// of UDP endpoints ("GetUdpTable function (iphlpapi.h)") shows such a socket without binding
// anything beyond the loopback address, so no firewall question comes up. Unknown (false) when
// the table cannot be read.
bool AllInterfacesHold(u_short port) {
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(std::max<std::size_t>(size, sizeof(MIB_UDPTABLE)));
        size = static_cast<ULONG>(buffer.size());
        result = ::GetUdpTable(reinterpret_cast<MIB_UDPTABLE*>(buffer.data()), &size, FALSE);
    }
    if (result != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const MIB_UDPTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_UDPROW& row = table->table[i];
        // Both in network byte order; the port in the low 16 bits.
        if (row.dwLocalAddr == htonl(INADDR_ANY) &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
            return true;
        }
    }
    return false;
}
}  // namespace

class ReceiveSocket::Implementation {
public:
    Implementation(int port, PacketListener* listener, Interfaces interfaces)
        : listener_(listener) {
        WSADATA data;
        const int started = ::WSAStartup(MAKEWORD(2, 2), &data);
        winsockStarted_ = started == 0;
        if (!winsockStarted_) {
            Fail("WSAStartup", started);
            return;
        }
        // Manual-reset: once broken, every later wait sees it at once.
        breakEvent_ = ::WSACreateEvent();
        readableEvent_ = ::WSACreateEvent();
        if (breakEvent_ == WSA_INVALID_EVENT || readableEvent_ == WSA_INVALID_EVENT) {
            Fail("WSACreateEvent", ::WSAGetLastError());
            return;
        }
        socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (socket_ == INVALID_SOCKET) {
            Fail("socket", ::WSAGetLastError());
            return;
        }

        // A smaller buffer than asked for is no failure; the socket works with what it gets.
        const int bufferSize = static_cast<int>(kReceiveBufferRequest);
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferSize),
                     sizeof bufferSize);
        // No SO_REUSEADDR, and no other socket may take the port over while we hold it.
        BOOL exclusive = TRUE;
        ::setsockopt(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
        // Windows turns an ICMP port-unreachable into a WSAECONNRESET on a later receive; the
        // receive loop skips it anyway, this only spares the wake-up.
        BOOL reportReset = FALSE;
        DWORD returned = 0;
        ::WSAIoctl(socket_, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0,
                   &returned, nullptr, nullptr);

        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr =
            htonl(interfaces == Interfaces::kLoopback ? INADDR_LOOPBACK : INADDR_ANY);
        local.sin_port = htons(static_cast<u_short>(port));
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            const int error = ::WSAGetLastError();
            // In use, or denied because another socket holds the port for its exclusive use.
            portTaken_ = error == WSAEADDRINUSE || error == WSAEACCES;
            Fail("bind", error);
            return;
        }
        // After our bind, so that a socket bound before it shows in the table; one bound after it
        // gets none of the loopback datagrams, which go to the more specific socket.
        if (interfaces == Interfaces::kLoopback && port != 0 &&
            AllInterfacesHold(static_cast<u_short>(port))) {
            portTaken_ = true;
            Fail("bind", WSAEADDRINUSE);
            ::closesocket(socket_);
            socket_ = INVALID_SOCKET;
            return;
        }
        int length = sizeof local;
        if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            Fail("getsockname", ::WSAGetLastError());
            return;
        }
        // Makes the socket non-blocking, so the receive loop can drain it after each wake-up.
        if (::WSAEventSelect(socket_, readableEvent_, FD_READ) != 0) {
            Fail("WSAEventSelect", ::WSAGetLastError());
            return;
        }
        boundPort_ = ntohs(local.sin_port);
    }

    ~Implementation() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        for (WSAEVENT event : {breakEvent_, readableEvent_}) {
            if (event != WSA_INVALID_EVENT) ::WSACloseEvent(event);
        }
        if (winsockStarted_) ::WSACleanup();
    }

    bool IsBound() const { return boundPort_ != 0; }
    int LocalPort() const { return boundPort_; }
    bool PortTaken() const { return portTaken_; }
    const std::string& FailureReason() const { return failureReason_; }
    void SetTimer(ReceiveTimer* timer) { timer_ = timer; }
    void WakeBy(Clock::time_point when) {
        if (when < nextWake_) nextWake_ = when;
    }
    std::uint64_t OversizeSkipped() const { return oversizeSkipped_; }
    Clock::time_point LastDatagramTime() const { return lastDatagram_; }

    // The timer's wakes are the wait's time-out, computed afresh before every wait.
    std::string Run() {
        if (!IsBound()) return {};
        if (timer_) nextWake_ = timer_->OnWake(Clock::now());
        const WSAEVENT events[2] = {breakEvent_, readableEvent_};
        while (!breakRequested_.load()) {
            const DWORD woken =
                ::WSAWaitForMultipleEvents(2, events, FALSE, WaitMilliseconds(), FALSE);
            if (woken == WSA_WAIT_FAILED) {
                return "WSAWaitForMultipleEvents failed, error " +
                       std::to_string(::WSAGetLastError());
            }
            if (woken == WSA_WAIT_EVENT_0 + 1) {
                // Reset before draining: a datagram that arrives after the last receive sets the
                // event again, so none is left waiting unseen.
                ::WSAResetEvent(readableEvent_);
                ReceiveAvailable();
            }
            if (timer_) WakeTimerIfDue(false);
        }
        return {};
    }

    void AsynchronousBreak() {
        breakRequested_.store(true);
        if (breakEvent_ != WSA_INVALID_EVENT) ::WSASetEvent(breakEvent_);
    }

private:
    void Fail(const char* call, int error) {
        failureReason_ = std::string(call) + ": " + SocketErrorText(error);
    }

    void WakeTimerIfDue(bool afterDatagram) {
        const Clock::time_point now = Clock::now();
        if (afterDatagram) lastDatagram_ = now;
        if (now >= nextWake_) nextWake_ = timer_->OnWake(now);
    }

    DWORD WaitMilliseconds() const {
        if (!timer_ || nextWake_ == ReceiveTimer::kNever) return WSA_INFINITE;
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(nextWake_ - Clock::now()).count();
        // Below WSA_INFINITE, which would mean no time-out at all.
        return static_cast<DWORD>(std::clamp<long long>(remaining, 0, 0x7FFFFFFF));
    }

    // Hands every datagram waiting in the socket to the listener, testing for a break after each.
    void ReceiveAvailable() {
        while (!breakRequested_.load()) {
            sockaddr_in sender{};
            int senderLength = sizeof sender;
            const int received = ::recvfrom(socket_, buffer_, static_cast<int>(sizeof buffer_), 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (received == SOCKET_ERROR) {
                const int error = ::WSAGetLastError();
                // A datagram longer than the buffer is dropped whole; a reset is an echo of an
                // earlier send. Anything else, WSAEWOULDBLOCK above all, ends this round.
                if (error == WSAEMSGSIZE) {
                    ++oversizeSkipped_;
                    continue;
                }
                if (error == WSAECONNRESET) continue;
                return;
            }
            if (received == 0) continue;
            listener_->ProcessPacket(
                buffer_, received,
                IpEndpointName(ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)));
            if (timer_) WakeTimerIfDue(true);
        }
    }

    PacketListener* listener_;
    bool winsockStarted_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    WSAEVENT breakEvent_ = WSA_INVALID_EVENT;
    WSAEVENT readableEvent_ = WSA_INVALID_EVENT;
    int boundPort_ = 0;
    bool portTaken_ = false;
    std::string failureReason_;
    std::atomic<bool> breakRequested_{false};
    ReceiveTimer* timer_ = nullptr;
    Clock::time_point nextWake_ = ReceiveTimer::kNever;
    Clock::time_point lastDatagram_{};
    std::uint64_t oversizeSkipped_ = 0;
    char buffer_[kMaxDatagramSize];
};

ReceiveSocket::ReceiveSocket(int port, PacketListener* listener, Interfaces interfaces)
    : impl_(std::make_unique<Implementation>(port, listener, interfaces)) {}

ReceiveSocket::~ReceiveSocket() = default;

bool ReceiveSocket::IsBound() const { return impl_->IsBound(); }
int ReceiveSocket::LocalPort() const { return impl_->LocalPort(); }
bool ReceiveSocket::PortTaken() const { return impl_->PortTaken(); }
const std::string& ReceiveSocket::FailureReason() const { return impl_->FailureReason(); }
void ReceiveSocket::SetTimer(ReceiveTimer* timer) { impl_->SetTimer(timer); }
void ReceiveSocket::WakeBy(ReceiveTimer::Clock::time_point when) { impl_->WakeBy(when); }
std::string ReceiveSocket::Run() { return impl_->Run(); }
void ReceiveSocket::AsynchronousBreak() { impl_->AsynchronousBreak(); }
std::uint64_t ReceiveSocket::OversizeSkipped() const { return impl_->OversizeSkipped(); }
ReceiveTimer::Clock::time_point ReceiveSocket::LastDatagramTime() const {
    return impl_->LastDatagramTime();
}

}  // namespace bridge::platform
