#include "platform/tcp_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/posix/owned_socket.h"
#include "platform/udp_sender.h"

namespace bridge::platform {

// An eventfd that Stop makes readable and nothing ever reads: it stays readable, so every later
// poll on it returns at once.
class TcpStop::Implementation {
public:
    Implementation() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Implementation() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    void Stop() {
        stopped_.store(true);
        const std::uint64_t one = 1;
        // The only failure left is a counter at its limit, which is readable all the same.
        [[maybe_unused]] const ssize_t written = ::write(descriptor_, &one, sizeof one);
    }

    bool Stopped() const { return stopped_.load(); }
    int Descriptor() const { return descriptor_; }

private:
    const int descriptor_;
    std::atomic<bool> stopped_{false};
};

TcpStop::TcpStop() : impl_(std::make_unique<Implementation>()) {}
TcpStop::~TcpStop() = default;
void TcpStop::Stop() { impl_->Stop(); }
bool TcpStop::Stopped() const { return impl_->Stopped(); }

class TcpConnection::Implementation : public OwnedSocket {
public:
    explicit Implementation(const TcpStop::Implementation& stop) : stop_(stop) {}

    Result Connect(std::uint32_t address, std::uint16_t port, Clock::time_point deadline,
                   std::string& problem) {
        if (stop_.Stopped()) return Result::kStopped;
        if (stop_.Descriptor() < 0) {
            problem = "no stop event (eventfd failed)";
            return Result::kFailed;
        }
        Close();
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0) return Failed(errno, problem);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(address);
        peer.sin_port = htons(port);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
            return Result::kDone;
        }
        if (errno != EINPROGRESS) return Failed(errno, problem);
        const Result ready = WaitFor(POLLOUT, deadline, problem);
        if (ready != Result::kDone) return ready;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        return error == 0 ? Result::kDone : Failed(error, problem);
    }

    Result Send(std::span<const char> data, Clock::time_point deadline, std::string& problem) {
        while (!data.empty()) {
            if (stop_.Stopped()) return Result::kStopped;
            // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a SIGPIPE that ends the process.
            const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent >= 0) {
                data = data.subspan(static_cast<std::size_t>(sent));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                const Result ready = WaitFor(POLLOUT, deadline, problem);
                if (ready != Result::kDone) return ready;
            } else {
                return Failed(errno, problem);
            }
        }
        return Result::kDone;
    }

    Result Receive(std::span<char> buffer, std::size_t& received, Clock::time_point deadline,
                   std::string& problem) {
        received = 0;
        for (;;) {
            if (stop_.Stopped()) return Result::kStopped;
            const ssize_t size = ::recv(socket, buffer.data(), buffer.size(), 0);
            if (size > 0) {
                received = static_cast<std::size_t>(size);
                return Result::kDone;
            }
            if (size == 0) return Result::kClosed;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return Failed(errno, problem);
            }
            const Result ready = WaitFor(POLLIN, deadline, problem);
            if (ready != Result::kDone) return ready;
        }
    }

private:
    // Waits until the socket is ready for `events` (or has an error, which the next call then
    // reports), the stop is set, or the deadline passes.
    Result WaitFor(short events, Clock::time_point deadline, std::string& problem) {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Result::kTimedOut;
            pollfd watched[2] = {{stop_.Descriptor(), POLLIN, 0}, {socket, events, 0}};
            const int ready =
                ::poll(watched, 2, static_cast<int>(std::min<long long>(left, 60000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return Failed(errno, problem);
            if (watched[0].revents != 0) return Result::kStopped;
            if (watched[1].revents != 0) return Result::kDone;
        }
    }

    static Result Failed(int code, std::string& problem) {
        problem = SocketErrorText(code);
        return Result::kFailed;
    }

    const TcpStop::Implementation& stop_;
};

TcpConnection::TcpConnection(const TcpStop& stop)
    : impl_(std::make_unique<Implementation>(*stop.impl_)) {}
TcpConnection::~TcpConnection() = default;

TcpConnection::Result TcpConnection::Connect(std::uint32_t address, std::uint16_t port,
                                             Clock::time_point deadline, std::string& problem) {
    return impl_->Connect(address, port, deadline, problem);
}

TcpConnection::Result TcpConnection::Send(std::span<const char> data, Clock::time_point deadline,
                                          std::string& problem) {
    return impl_->Send(data, deadline, problem);
}

TcpConnection::Result TcpConnection::Receive(std::span<char> buffer, std::size_t& received,
                                             Clock::time_point deadline, std::string& problem) {
    return impl_->Receive(buffer, received, deadline, problem);
}

}  // namespace bridge::platform
