#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bridge::fixtures {

// How the test server answers every request: `head` at once, then `piece` `repeats` times, one
// every `every`, then the end of the connection (or, with `hold`, silence until the server
// stops). A send the client no longer takes ends the answer.
struct HttpAnswer {
    static constexpr std::size_t kUntilTheClientGoes = static_cast<std::size_t>(-1);

    std::string head;
    std::string piece;
    std::size_t repeats = 0;
    std::chrono::milliseconds every{0};
    bool hold = false;
};

// An HTTP server on an ephemeral port of 127.0.0.1 that reads each request's head and plays one
// answer, whatever was asked: well-formed answers and hostile ones alike. One connection at a
// time, on a thread of its own; every wait is bounded, and the destructor ends any answer.
class HttpServer {
public:
    explicit HttpServer(HttpAnswer answer);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int Port() const { return port_; }
    // The request heads received so far, each up to its empty line.
    std::vector<std::string> Requests() const;
    // How many bytes of answers the clients took.
    std::size_t BytesSent() const { return bytesSent_.load(); }

private:
    void Serve();
    void Answer(int connection);

    const HttpAnswer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> bytesSent_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The sockets under HttpServer, one implementation per system. Sockets are kept in an int, as
// the UDP fixtures keep them. Each wait ends by `timeout`.
namespace test_sockets {
// A listening socket on an ephemeral port of 127.0.0.1, and the port; throws when it cannot.
int ListenOnLoopback(int& port);
// A socket bound to `address` (IPv4 or IPv6 text, e.g. "::ffff:127.0.0.1") at an ephemeral
// port, and the port: a TCP listener, or with `udp` a UDP socket; throws when it cannot.
int BoundSocket(bool udp, const char* address, int& port);
// An accepted connection, or -1 when none came within `timeout`.
int Accept(int listener, std::chrono::milliseconds timeout);
// Bytes received (0: the peer ended), or -1 on an error or when nothing came within `timeout`.
long Receive(int socket, char* buffer, std::size_t size, std::chrono::milliseconds timeout);
// Whether all of `data` was sent; false once the peer no longer takes it.
bool Send(int socket, const std::string& data);
void Close(int socket);
}  // namespace test_sockets

}  // namespace bridge::fixtures
