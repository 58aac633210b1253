#include "platform/receive_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>

namespace bridge::platform {

class ReceiveSocket::Implementation {
public:
    Implementation(int port, PacketListener* listener) : listener_(listener) {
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
        if (socket_ >= 0) ::close(socket_);
    }

    bool IsBound() const { return boundPort_ != 0; }
    int LocalPort() const { return boundPort_; }

    // One blocking receive per datagram, as few system calls as a receive loop can make. A break
    // wakes it through shutdown(): on Linux that makes a blocked receive on a UDP socket, and
    // every later one, return at once with nothing, although the call reports ENOTCONN.
    std::string Run() {
        if (!IsBound()) return {};
        while (!breakRequested_.load()) {
            sockaddr_in sender{};
            iovec chunk{buffer_, sizeof buffer_};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &chunk;
            message.msg_iovlen = 1;
            const ssize_t received = ::recvmsg(socket_, &message, 0);
            // Receive errors and empty datagrams are skipped; a datagram longer than the buffer
            // arrives cut short and is skipped too, never passed on.
            if (received <= 0 || (message.msg_flags & MSG_TRUNC)) continue;
            listener_->ProcessPacket(
                buffer_, static_cast<int>(received),
                IpEndpointName(ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)));
        }
        return {};
    }

    void AsynchronousBreak() {
        breakRequested_.store(true);
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RD);
    }

private:
    PacketListener* listener_;
    int socket_ = -1;
    int boundPort_ = 0;
    std::atomic<bool> breakRequested_{false};
    char buffer_[kMaxDatagramSize];
};

ReceiveSocket::ReceiveSocket(int port, PacketListener* listener)
    : impl_(std::make_unique<Implementation>(port, listener)) {}

ReceiveSocket::~ReceiveSocket() = default;

bool ReceiveSocket::IsBound() const { return impl_->IsBound(); }
int ReceiveSocket::LocalPort() const { return impl_->LocalPort(); }
std::string ReceiveSocket::Run() { return impl_->Run(); }
void ReceiveSocket::AsynchronousBreak() { impl_->AsynchronousBreak(); }

}  // namespace bridge::platform
