#include "platform/tcp_connection.h"

#include <algorithm>
#include <atomic>

#include "platform/udp_sender.h"
#include "platform/win32/owned_socket.h"
#include "platform/win32/windows_include.h"

// Every wait is one WSAWaitForMultipleEvents on the stop's event and the socket's, never a
// blocking call on the socket: under Wine a shutdown() does not wake a recv() already blocked.
// The Microsoft documentation relied on (learn.microsoft.com/windows/win32/api/winsock2/):
// - "WSAEventSelect function" (nf-winsock2-wsaeventselect): it makes the socket non-blocking; a
//   connect() then fails with WSAEWOULDBLOCK and FD_CONNECT reports the outcome, with its error
//   in iErrorCode[FD_CONNECT_BIT]; FD_READ and FD_WRITE are recorded again only after a recv() or
//   send() call (so each wait follows a call that found nothing to do).
// - "WSAEnumNetworkEvents function" (nf-winsock2-wsaenumnetworkevents): reads and clears the
//   recorded events and resets the event object.
// - "WSAWaitForMultipleEvents function" (nf-winsock2-wsawaitformultipleevents): the array may
//   hold handles of objects of different types; when several are signalled, the smallest index
//   is returned, so a stop wins over data.
// - "CreateEventW function" (synchapi, nf-synchapi-createeventw): a manual-reset event stays
//   signalled until reset, which nothing does here.

namespace bridge::platform {

class TcpStop::Implementation {
public:
    Implementation() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Implementation() {
        if (event_ != nullptr) ::CloseHandle(event_);
    }

    void Stop() {
        stopped_.store(true);
        if (event_ != nullptr) ::SetEvent(event_);
    }

    bool Stopped() const { return stopped_.load(); }
    HANDLE Event() const { return event_; }

private:
    const HANDLE event_;
    std::atomic<bool> stopped_{false};
};

TcpStop::TcpStop() : impl_(std::make_unique<Implementation>()) {}
TcpStop::~TcpStop() = default;
void TcpStop::Stop() { impl_->Stop(); }
bool TcpStop::Stopped() const { return impl_->Stopped(); }

class TcpConnection::Implementation : public OwnedSocket {
public:
    explicit Implementation(const TcpStop::Implementation& stop)
        : stop_(stop), socketEvent_(::WSACreateEvent()) {}
    ~Implementation() {
        Close();
        if (socketEvent_ != WSA_INVALID_EVENT) ::WSACloseEvent(socketEvent_);
    }

    Result Connect(std::uint32_t address, std::uint16_t port, Clock::time_point deadline,
                   std::string& problem) {
        if (stop_.Stopped()) return Result::kStopped;
        if (stop_.Event() == nullptr || socketEvent_ == WSA_INVALID_EVENT) {
            problem = "no event to wait on (CreateEventW or WSACreateEvent failed)";
            return Result::kFailed;
        }
        if (!winsockStarted) {
            problem = "Winsock did not start";
            return Result::kFailed;
        }
        Close();
        socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (socket == INVALID_SOCKET) return Failed(::WSAGetLastError(), problem);
        if (::WSAEventSelect(socket, socketEvent_, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) !=
            0) {
            return Failed(::WSAGetLastError(), problem);
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(address);
        peer.sin_port = htons(port);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
            return Result::kDone;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return Failed(::WSAGetLastError(), problem);
        for (;;) {
            WSANETWORKEVENTS events{};
            const Result ready = WaitForEvents(deadline, events, problem);
            if (ready != Result::kDone) return ready;
            if ((events.lNetworkEvents & FD_CONNECT) != 0) {
                const int error = events.iErrorCode[FD_CONNECT_BIT];
                return error == 0 ? Result::kDone : Failed(error, problem);
            }
        }
    }

    Result Send(std::span<const char> data, Clock::time_point deadline, std::string& problem) {
        while (!data.empty()) {
            if (stop_.Stopped()) return Result::kStopped;
            const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 64 * 1024));
            const int sent = ::send(socket, data.data(), chunk, 0);
            if (sent != SOCKET_ERROR) {
                data = data.subspan(static_cast<std::size_t>(sent));
                continue;
            }
            if (::WSAGetLastError() != WSAEWOULDBLOCK) return Failed(::WSAGetLastError(), problem);
            WSANETWORKEVENTS events{};
            const Result ready = WaitForEvents(deadline, events, problem);
            if (ready != Result::kDone) return ready;
        }
        return Result::kDone;
    }

    Result Receive(std::span<char> buffer, std::size_t& received, Clock::time_point deadline,
                   std::string& problem) {
        received = 0;
        const int room = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
        for (;;) {
            if (stop_.Stopped()) return Result::kStopped;
            const int size = ::recv(socket, buffer.data(), room, 0);
            if (size > 0) {
                received = static_cast<std::size_t>(size);
                return Result::kDone;
            }
            if (size == 0) return Result::kClosed;
            if (::WSAGetLastError() != WSAEWOULDBLOCK) return Failed(::WSAGetLastError(), problem);
            WSANETWORKEVENTS events{};
            const Result ready = WaitForEvents(deadline, events, problem);
            if (ready != Result::kDone) return ready;
        }
    }

private:
    // Waits until the socket records a network event (read and cleared into `events`), the stop
    // is set, or the deadline passes. The caller retries its call after any event: an error is
    // then reported by the call itself.
    Result WaitForEvents(Clock::time_point deadline, WSANETWORKEVENTS& events,
                         std::string& problem) {
        const WSAEVENT handles[2] = {stop_.Event(), socketEvent_};
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Result::kTimedOut;
            const DWORD woken = ::WSAWaitForMultipleEvents(
                2, handles, FALSE, static_cast<DWORD>(std::min<long long>(left, 60000)), FALSE);
            if (woken == WSA_WAIT_EVENT_0) return Result::kStopped;
            if (woken == WSA_WAIT_TIMEOUT) continue;  // the loop's own check ends it
            if (woken != WSA_WAIT_EVENT_0 + 1) return Failed(::WSAGetLastError(), problem);
            if (::WSAEnumNetworkEvents(socket, socketEvent_, &events) != 0) {
                return Failed(::WSAGetLastError(), problem);
            }
            return Result::kDone;
        }
    }

    static Result Failed(int code, std::string& problem) {
        problem = SocketErrorText(code);
        return Result::kFailed;
    }

    const TcpStop::Implementation& stop_;
    const WSAEVENT socketEvent_;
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
