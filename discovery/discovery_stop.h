#pragma once

#include <mutex>
#include <vector>

#include "discovery/oscquery_client.h"

namespace bridge::discovery {

// The discovery thread's stop, shared by its search and its following of a found game. Stop may
// come from any thread, more than once: it ends every request in progress at once, and the waits
// that look at Stopping end within their slice. The discovery thread keeps each OscQueryClient
// here while it may ask, and releases it before destroying it.
class DiscoveryStop {
public:
    void Stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (OscQueryClient* client : clients_) client->Stop();
    }

    bool Stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // `client` is stopped by Stop until it is released; false, and not kept, once stopping.
    bool Keep(OscQueryClient& client) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        clients_.push_back(&client);
        return true;
    }

    void Release(OscQueryClient& client) {
        std::lock_guard lock(mutex_);
        std::erase(clients_, &client);
    }

private:
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<OscQueryClient*> clients_;  // guarded by mutex_
};

}  // namespace bridge::discovery
