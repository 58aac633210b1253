/*
 * Keeps a shared flag that says whether Resonite runs, by looking for its process at intervals on
 * a thread of its own while face data flows. Start launches the loop, which picks on each pass
 * between waiting for faces, sleeping until the next look and looking. Both waits return false to
 * end the loop, and Stop relies on that.
 */
#include "discovery/resonite_watch.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/process_list.h"

namespace bridge::discovery {

ResoniteWatch::ResoniteWatch(ResoniteLink& link, std::uint16_t port, spdlog::logger& log,
                             std::function<bool()> isRunning, Clock::duration lookInterval)
    : link_(link),
      port_(port),
      log_(log),
      isRunning_(std::move(isRunning)),
      lookInterval_(lookInterval) {
    if (!isRunning_) {
        // The supervisor looks for SteamVR on its own thread: this lookup remembers apart.
        isRunning_ = [finder = std::make_shared<platform::ProcessFinder>()] {
            return finder->Find(kResoniteProcessName).has_value();
        };
    }
}

ResoniteWatch::~ResoniteWatch() { Stop(); }

bool ResoniteWatch::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        log_.error("Resonite watch start failed: {}", error.what());
        return false;
    }
    return true;
}

void ResoniteWatch::Stop() {
    // Must come before the join, since the loop ends only when a wait returns false.
    link_.faceActivity.Stop();
    if (thread_.joinable()) thread_.join();
}

void ResoniteWatch::Run() {
    // An exception leaving the thread's function would terminate the whole program.
    try {
        for (;;) {
            const Clock::time_point lastFace = link_.faceActivity.LastFace();
            const Clock::time_point now = Clock::now();
            if (lastFace == Clock::time_point{} || now - lastFace > kFaceFlowing) {
                // No deadline: without face data nothing wakes this thread. Resonite may end
                // meanwhile, so nothing is sent to it until the look that is due at once when
                // faces come again.
                link_.resoniteRunning.store(false);
                nextLook_ = {};
                if (!link_.faceActivity.WaitForFaceAfter(lastFace)) return;
                continue;
            }
            if (now < nextLook_) {
                if (!link_.faceActivity.SleepUntil(nextLook_)) return;
                continue;
            }
            // Counted from before the look, so a slow lookup does not stretch the interval.
            nextLook_ = now + lookInterval_;
            Look();
        }
    } catch (const std::exception& error) {
        log_.error("Resonite watch stopped: {}", error.what());
    }
}

void ResoniteWatch::Look() {
    const bool running = isRunning_();
    link_.resoniteRunning.store(running);
    // The flag is stored every time, but only a change is logged; running_ survives a pause in
    // faces, so resuming unchanged logs nothing.
    if (running == running_) return;
    running_ = running;
    if (running) {
        log_.info("Resonite is running: face data goes to it in Babble's form, to 127.0.0.1:{}",
                  port_);
    } else {
        log_.info("Resonite is no longer running: no more Babble face data to 127.0.0.1:{}", port_);
    }
}

}  // namespace bridge::discovery
