#include "platform/receive_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>

#include "platform/udp_sender.h"

namespace bridge::platform {

namespace {
using Clock = ReceiveTimer::Clock;
using std::chrono::milliseconds;

// How late a wake may come when datagrams keep the loop from noticing a shorter deadline at once.
constexpr milliseconds kWakeSlack{1000};
}  // namespace

class ReceiveSocket::Implementation {
public:
    Implementation(int port, PacketListener* listener, Interfaces interfaces)
        : listener_(listener) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) {
            Fail("socket", errno);
            return;
        }
        // A smaller buffer than asked for is no failure; the socket works with what it gets.
        const int bufferSize = static_cast<int>(kReceiveBufferRequest);
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr =
            htonl(interfaces == Interfaces::kLoopback ? INADDR_LOOPBACK : INADDR_ANY);
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        // No SO_REUSEADDR: a port that another socket holds must make the bind fail.
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            const int error = errno;
            portTaken_ = error == EADDRINUSE;
            Fail("bind", error);
            return;
        }
        socklen_t length = sizeof local;
        if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            Fail("getsockname", errno);
            return;
        }
        boundPort_ = ntohs(local.sin_port);
    }

    ~Implementation() {
        if (socket_ >= 0) ::close(socket_);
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

    // One blocking receive per datagram, as few system calls as a receive loop can make. A break
    // wakes it through shutdown(): on Linux that makes a blocked receive on a UDP socket, and
    // every later one, return at once with nothing, although the call reports ENOTCONN. The
    // timer's wakes come from the receive timeout (SO_RCVTIMEO), which is set only when the wake
    // it stands for changes, never per datagram; with no wake asked for the receive blocks for
    // good.
    std::string Run() {
        if (!IsBound()) return {};
        if (timer_) {
            nextWake_ = timer_->OnWake(Clock::now());
            KeepWakeInReach(Clock::now());
        }
        while (!breakRequested_.load()) {
            sockaddr_in sender{};
            iovec chunk{buffer_, sizeof buffer_};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &chunk;
            message.msg_iovlen = 1;
            const ssize_t received = ::recvmsg(socket_, &message, 0);
            // Receive errors, time-outs and empty datagrams are skipped; a datagram longer than
            // the buffer arrives cut short and is skipped too, never passed on.
            bool handed = false;
            if (received > 0) {
                if (message.msg_flags & MSG_TRUNC) {
                    ++oversizeSkipped_;
                } else {
                    listener_->ProcessPacket(
                        buffer_, static_cast<int>(received),
                        IpEndpointName(ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)));
                    handed = true;
                }
            }
            if (timer_) WakeTimerIfDue(handed);
        }
        return {};
    }

    void AsynchronousBreak() {
        breakRequested_.store(true);
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RD);
    }

private:
    void Fail(const char* call, int error) {
        failureReason_ = std::string(call) + ": " + SocketErrorText(error);
    }

    void WakeTimerIfDue(bool afterDatagram) {
        const Clock::time_point now = Clock::now();
        if (afterDatagram) lastDatagram_ = now;
        if (now >= nextWake_) nextWake_ = timer_->OnWake(now);
        KeepWakeInReach(now);
    }

    // Sets the receive timeout so that a receive that waits in vain returns by the next wake,
    // late by at most kWakeSlack, and not needlessly early. Costs a system call only when the
    // timeout must change: while datagrams flow and the timer keeps one rhythm, never.
    void KeepWakeInReach(Clock::time_point now) {
        if (nextWake_ == ReceiveTimer::kNever) {
            if (timeout_ != milliseconds::zero()) SetTimeout(milliseconds::zero());
            return;
        }
        const auto remaining = nextWake_ - now;
        const bool tooLong = timeout_ == milliseconds::zero() || timeout_ > remaining + kWakeSlack;
        if (tooLong || timeout_ < remaining) {
            // At least a millisecond: a zero timeout would mean no timeout at all.
            SetTimeout(std::max(milliseconds(1), std::chrono::ceil<milliseconds>(remaining)));
        }
    }

    void SetTimeout(milliseconds timeout) {
        timeval value{};
        value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0) {
            timeout_ = timeout;
        }
    }

    PacketListener* listener_;
    int socket_ = -1;
    int boundPort_ = 0;
    bool portTaken_ = false;
    std::string failureReason_;
    std::atomic<bool> breakRequested_{false};
    ReceiveTimer* timer_ = nullptr;
    Clock::time_point nextWake_ = ReceiveTimer::kNever;
    Clock::time_point lastDatagram_{};
    milliseconds timeout_{0};  // the receive timeout now set; zero: none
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
