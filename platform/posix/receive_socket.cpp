#include "platform/receive_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>

namespace bridge::platform {

class ReceiveSocket::Implementation {
public:
    Implementation(int port, PacketListener* listener) : listener_(listener) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0) {
            breakRead_ = pipeEnds[0];
            breakWrite_ = pipeEnds[1];
        }
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return;
        // A smaller buffer than asked for is no failure; the socket works with what it gets.
        const int bufferSize = static_cast<int>(kReceiveBufferRequest);
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        // No SO_REUSEADDR: a port that another socket holds must make the bind fail.
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
        socklen_t length = sizeof local;
        if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            boundPort_ = ntohs(local.sin_port);
        }
    }

    ~Implementation() {
        for (int fd : {socket_, breakRead_, breakWrite_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    bool IsBound() const { return boundPort_ != 0; }
    int LocalPort() const { return boundPort_; }

    void Run() {
        if (!IsBound()) return;
        while (!breakRequested_.load()) {
            pollfd waits[2] = {{socket_, POLLIN, 0}, {breakRead_, POLLIN, 0}};
            if (::poll(waits, breakRead_ >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waits[0].revents & POLLIN) ReceiveAvailable();
        }
    }

    void AsynchronousBreak() {
        breakRequested_.store(true);
        if (breakWrite_ >= 0) {
            const char wake = 1;
            [[maybe_unused]] ssize_t ignored = ::write(breakWrite_, &wake, 1);
        }
    }

private:
    // Hands every datagram waiting in the socket to the listener, testing for a break after each.
    void ReceiveAvailable() {
        while (!breakRequested_.load()) {
            sockaddr_in sender{};
            iovec chunk{buffer_, sizeof buffer_};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &chunk;
            message.msg_iovlen = 1;
            const ssize_t received = ::recvmsg(socket_, &message, MSG_DONTWAIT);
            if (received < 0) {
                if (errno == EINTR) continue;
                return;  // EAGAIN: drained; anything else is a receive error, skipped
            }
            // A datagram longer than the buffer arrives cut short; it is skipped, never passed on.
            if (received == 0 || (message.msg_flags & MSG_TRUNC)) continue;
            listener_->ProcessPacket(
                buffer_, static_cast<int>(received),
                IpEndpointName(ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)));
        }
    }

    PacketListener* listener_;
    int socket_ = -1;
    int breakRead_ = -1;
    int breakWrite_ = -1;
    int boundPort_ = 0;
    std::atomic<bool> breakRequested_{false};
    char buffer_[kMaxDatagramSize];
};

ReceiveSocket::ReceiveSocket(int port, PacketListener* listener)
    : impl_(std::make_unique<Implementation>(port, listener)) {}

ReceiveSocket::~ReceiveSocket() = default;

bool ReceiveSocket::IsBound() const { return impl_->IsBound(); }
int ReceiveSocket::LocalPort() const { return impl_->LocalPort(); }
void ReceiveSocket::Run() { impl_->Run(); }
void ReceiveSocket::AsynchronousBreak() { impl_->AsynchronousBreak(); }

}  // namespace bridge::platform
