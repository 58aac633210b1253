/*
 * Serves one canned answer per connection from a background thread, one connection at a time. The
 * request head is read and recorded first, then the answer's head, its repeated pieces and an
 * optional silence follow. Waits are cut into short polls so that stopping_ is noticed and the
 * destructor's join can return.
 */
#include "support/http_server.h"

namespace bridge::fixtures {

namespace {
constexpr std::chrono::milliseconds kPoll{20};
constexpr std::size_t kMaxRequestHead = 64 * 1024;
}  // namespace

HttpServer::HttpServer(HttpAnswer answer) : answer_(std::move(answer)) {
    listener_ = test_sockets::ListenOnLoopback(port_);
    // The thread starts last because Serve uses listener_ at once.
    thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
    stopping_.store(true);
    // Joining before the close keeps Serve from accepting on a closed socket.
    thread_.join();
    test_sockets::Close(listener_);
}

std::vector<std::string> HttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpServer::Serve() {
    while (!stopping_.load()) {
        const int connection = test_sockets::Accept(listener_, kPoll);
        if (connection < 0) continue;
        Answer(connection);
        test_sockets::Close(connection);
    }
}

void HttpServer::Answer(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        if (stopping_.load()) return;
        const long received = test_sockets::Receive(connection, buffer, sizeof buffer, kPoll);
        if (received == 0) return;
        if (received > 0) head.append(buffer, static_cast<std::size_t>(received));
    }
    {
        std::lock_guard lock(mutex_);
        // The + 2 keeps the last header line's CRLF and drops the blank line after it.
        requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
    }
    const auto send = [&](const std::string& data) {
        if (data.empty()) return true;
        if (!test_sockets::Send(connection, data)) return false;
        bytesSent_ += data.size();
        return true;
    };
    if (!send(answer_.head)) return;
    for (std::size_t sent = 0; sent < answer_.repeats && !stopping_.load(); ++sent) {
        if (!send(answer_.piece)) return;
        // The pause counts from the end of the send and follows the last piece too. Sleeps last at
        // least min(20 ms, every), so 50 ms takes three sleeps, about 60 ms.
        const auto next = std::chrono::steady_clock::now() + answer_.every;
        while (std::chrono::steady_clock::now() < next && !stopping_.load()) {
            std::this_thread::sleep_for(std::min(kPoll, answer_.every));
        }
    }
    // Silence until the client goes or the server stops.
    while (answer_.hold && !stopping_.load()) {
        if (test_sockets::Receive(connection, buffer, sizeof buffer, kPoll) == 0) return;
    }
}

}  // namespace bridge::fixtures
