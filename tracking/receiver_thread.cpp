#include "tracking/receiver_thread.h"

#include <exception>
#include <string>

#include "tracking/packet_listener.h"

namespace bridge::tracking {

void RecvLumoDataThread(const ReceiverConfig& config, ReceiverLink& link, spdlog::logger& log) {
    int signalsGiven = 0;
    auto signal = [&] {
        link.receiverEvent.Signal();
        ++signalsGiven;
    };
    bool stoppedByItself = true;
    std::unique_ptr<LumoDataPacketListener> listener;
    try {
        log.critical("RecvLumoDataThread running");
        listener = std::make_unique<LumoDataPacketListener>(config.settings, log, config.avatarLink,
                                                            config.resoniteLink);
        // Bound to loopback only, remote datagrams never reach the process, nor cost anything.
        const auto interfaces = config.settings.allowRemote
                                    ? platform::ReceiveSocket::Interfaces::kAll
                                    : platform::ReceiveSocket::Interfaces::kLoopback;
        link.receiveSocket = std::make_unique<platform::ReceiveSocket>(config.receivePort,
                                                                       listener.get(), interfaces);
        platform::ReceiveSocket& socket = *link.receiveSocket;
        if (socket.IsBound()) {
            listener->OpenSenders(socket.LocalPort());
            listener->AttachMonitor(socket);
        }
        link.activeReceiveSocket.store(&socket);
        signal();  // ready, whether or not the bind succeeded

        if (socket.IsBound()) {
            const std::string failure = socket.Run();
            stoppedByItself = !failure.empty();
            if (stoppedByItself)
                log.critical("RecvLumoDataThread receive loop failed: {}", failure);
        } else if (socket.PortTaken()) {
            log.error("29765 port is occupy");
        } else {
            log.critical("cannot receive on port {}: {}", config.receivePort,
                         socket.FailureReason());
        }
    } catch (const std::exception& error) {
        log.critical("RecvLumoDataThread failed: {}", error.what());
    }
    if (signalsGiven == 0) signal();  // ready, when the thread failed before it was
    log.critical("RecvLumoDataThread out");
    // After the last line, so that a supervisor woken by it finds every line of this thread in
    // the log.
    if (stoppedByItself) {
        link.keepRunning.store(false);
        if (link.onStoppedByItself != nullptr) link.onStoppedByItself();
    }
    // Finished, as the thread's last act: a supervisor stopping on request waits for it before
    // its exit lines, so none of this thread's lines can follow them.
    signal();
}

}  // namespace bridge::tracking
