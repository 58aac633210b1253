#include "app/supervisor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/log_setup.h"
#include "app/settings.h"
#include "avatar/avatar_link.h"
#include "discovery/game_discovery.h"
#include "discovery/resonite_watch.h"
#include "platform/event_wait.h"
#include "platform/instance_lock.h"
#include "platform/path_text.h"
#include "platform/process_list.h"
#include "platform/shutdown_signal.h"
#include "tracking/packet_listener.h"
#include "tracking/receiver_thread.h"
#include "wire/packet_format.h"

namespace bridge::app {

namespace {
constexpr auto kDelayAfterCommandLine = std::chrono::milliseconds(200);
// The release number, from the build.
constexpr char kVersion[] = BRIDGE_VERSION;
// After the reason a command line was refused, on standard error.
constexpr char kModeAdvice[] =
    ": start the bridge as \"lumo_et_ft_bt_bridge -lumo\" or \"lumo_et_ft_bt_bridge "
    "-lumo_to_vrc\" while SteamVR runs (if unsure, -lumo); -help lists the modes";
// How often SteamVR is looked for when its server process cannot be waited on.
constexpr auto kWatchInterval = std::chrono::milliseconds(250);

// All that the signal and console control handlers touch: it lives until the process ends, so a
// request that comes while the bridge is being torn down reaches nothing freed.
std::atomic<bool> shutdownRequested{false};

void OnShutdownRequest() {
    shutdownRequested.store(true);
    platform::WakeEventWait();
}

void PrintLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);  // the parent may be reading a pipe
}

// Why a bridge started by hand ended at once, and what to do: standard output and the log keep
// their own lines, so this one goes to standard error, which a terminal shows. A program started
// without one (from a Windows link, say) loses the line; the log still tells.
void PrintEndingReason(const std::string& reason) {
    std::fprintf(stderr, "lumo_et_ft_bt_bridge: %s\n", reason.c_str());
    std::fflush(stderr);
}

// The whole life of the bridge on the main thread. It sleeps until something happens: SteamVR's
// server process ends, the receiver stops by itself, or a stop is asked for.
class Supervisor {
public:
    int Run(const platform::CommandLine& commandLine);

private:
    // Returns true when the command line has ended the process (wrong count or -help).
    bool ExamineCommandLine(const platform::CommandLine& commandLine);
    // A stop request: a signal, a close message or the end of the session.
    bool StopRequested() const { return stopped_ || shutdownRequested.load(); }
    // A stop request, or the receiver or the watch has cleared KeepRunning.
    bool StopAsked() const { return StopRequested() || !receiverLink_.keepRunning.load(); }
    // The pause after the command line, accepted or rejected; only a stop request cuts it short.
    void WaitAfterCommandLine();
    // Watches SteamVR until a stop is asked for or due; starts the receiver at the first sight.
    void Supervise();
    bool StartReceiver();
    // Starts the discovery thread when avatardiscovery is on; without it no socket opens.
    void StartDiscovery();
    // Starts the Resonite watch when the face goes to Resonite at all.
    void StartResoniteWatch();
    // Ends the discovery thread and the receiver and logs the exit lines; later calls do nothing.
    void StopInOrder();
    void BreakReceiveLoop();
    // Once the receiver has finished: why it could not receive at all, or empty.
    std::string ReceiverFailure() const;

    spdlog::logger* log_ = nullptr;
    std::int32_t runMode_ = -1;  // 0 for -lumo, 1 for -lumo_to_vrc
    Settings settings_;
    tracking::ReceiverConfig receiverConfig_;
    tracking::ReceiverLink receiverLink_;
    // Declared before the receiver's thread and the discovery, which use it until they end.
    avatar::AvatarLink avatarLink_;
    std::unique_ptr<discovery::GameDiscovery> discovery_;
    discovery::ResoniteLink resoniteLink_;  // before the receiver's thread, which uses it
    std::unique_ptr<discovery::ResoniteWatch> resoniteWatch_;
    std::thread receiverThread_;
    std::optional<platform::EventWait> events_;
    bool stopped_ = false;
    bool receiverStarted_ = false;  // and gave its ready signal
    bool anotherBridgeRuns_ = false;
    std::filesystem::path logFile_;
    // Why the bridge ends at once, for standard error; empty when it ran as it should.
    std::string endingReason_;
};

int Supervisor::Run(const platform::CommandLine& commandLine) {
    // Before the handlers, which wake it.
    events_.emplace(platform::EventWait::Handlers{
        .onCloseRequest = [] { shutdownRequested.store(true); },
        .onSessionEnd =
            [this] {
                shutdownRequested.store(true);
                StopInOrder();
            },
    });
    platform::InstallShutdownHandler(OnShutdownRequest);

    // A second start must not rotate the log that a running bridge writes: it appends to it.
    const std::filesystem::path logDirectory = GetLogDirectory();
    const platform::InstanceLock instanceLock(logDirectory);
    anotherBridgeRuns_ = instanceLock.AnotherRuns();
    logFile_ = logDirectory / kLogFileName;
    SetUpLogging(logDirectory, !anotherBridgeRuns_);
    log_ = plog.get();
    log_->info("lumo_et_ft_bt_bridge start up");
    settings_ = LoadSettings(*log_);
    log_->set_level(static_cast<spdlog::level::level_enum>(settings_.loglevel));

    if (ExamineCommandLine(commandLine)) {
        if (!endingReason_.empty()) PrintEndingReason(endingReason_);
        return 0;
    }
    if (!events_->WindowProblem().empty()) {
        log_->warn(
            "cannot create the hidden window ({}): closing the bridge or ending the session will "
            "not stop it in order",
            events_->WindowProblem());
    }
    receiverConfig_.settings = {settings_.oscport,
                                settings_.driverport,
                                settings_.thirdport,
                                settings_.mergetype,
                                settings_.allowremote == 1,
                                settings_.nativeeyes,
                                settings_.unifiedexpressions == 1,
                                settings_.statusinterval,
                                UsableGaze(settings_),
                                settings_.babbleport,
                                runMode_ == tracking::kRunModeLumoToVrc};
    avatarLink_.outputs = {settings_.nativeeyes, settings_.unifiedexpressions == 1,
                           runMode_ == tracking::kRunModeLumoToVrc};
    receiverConfig_.avatarLink = settings_.avatardiscovery == 0 ? nullptr : &avatarLink_;
    // As the listener opens its sender: a port of 0 or the bridge's own sends nothing, and then
    // nothing looks for Resonite either.
    const auto babblePort = static_cast<std::uint16_t>(settings_.babbleport & 0xFFFF);
    const bool babble = babblePort != 0 && babblePort != wire::kTrackingPort &&
                        tracking::SendsToOsc(settings_.mergetype);
    receiverConfig_.resoniteLink = babble ? &resoniteLink_ : nullptr;
    receiverLink_.onStoppedByItself = platform::WakeEventWait;

    WaitAfterCommandLine();
    Supervise();
    StopInOrder();
    if (endingReason_.empty()) endingReason_ = ReceiverFailure();
    if (!endingReason_.empty()) PrintEndingReason(endingReason_);
    return 0;
}

bool Supervisor::ExamineCommandLine(const platform::CommandLine& commandLine) {
    if (commandLine.Count() != 2) {
        PrintLine("error input param");
        endingReason_ = std::string(commandLine.Count() < 2 ? "no mode given" : "one option only") +
                        kModeAdvice;
        return true;
    }
    if (commandLine.StartsWith(1, '-')) {
        if (commandLine.Equals(1, "-help")) {
            PrintLine("input \"-lumo\" send lumo eye/face/body tracking data to vrchat");
            PrintLine(
                "input \"-lumo_to_vrc\" conver lumo eye/face/body tracking data to vive and send "
                "to vrchat");
            return true;
        }
        if (commandLine.Equals(1, "-lumo")) {
            PrintLine("start up lumo mode ");
            runMode_ = 0;
        } else if (commandLine.Equals(1, "-lumo_to_vrc")) {
            PrintLine("start up lumo_to_vrc mode");
            runMode_ = 1;
        }
    }
    if (runMode_ == -1) {
        PrintLine("error input param,use \"-help\" to obtain instructions");
        endingReason_ = std::string("not a mode") + kModeAdvice;
    } else {
        log_->info("version {}, {} mode", kVersion, runMode_ == 0 ? "-lumo" : "-lumo_to_vrc");
        receiverLink_.keepRunning.store(true);
    }
    return false;
}

void Supervisor::WaitAfterCommandLine() {
    const auto end = std::chrono::steady_clock::now() + kDelayAfterCommandLine;
    for (auto now = std::chrono::steady_clock::now(); now < end && !StopRequested();
         now = std::chrono::steady_clock::now()) {
        events_->Wait(std::chrono::ceil<std::chrono::milliseconds>(end - now));
    }
}

void Supervisor::Supervise() {
    bool watching = false;
    bool waitFailed = false;  // then SteamVR is only looked for, never waited on again
    bool pollingLogged = false;
    auto logPolling = [&](const std::string& reason) {
        if (pollingLogged) return;
        log_->debug("steamvr cannot be waited on, looking for it every {} ms: {}",
                    kWatchInterval.count(), reason);
        pollingLogged = true;
    };
    while (!StopAsked()) {
        const std::optional<platform::ProcessId> steamVr =
            platform::FindProcess(platform::kSteamVrServerName);
        if (!steamVr) {
            receiverLink_.keepRunning.store(false);
            log_->info("steamvr is not running");
            if (!receiverStarted_) {
                endingReason_ =
                    "SteamVR is not running, so the bridge ended: start SteamVR first, then the "
                    "bridge, or let SteamVR start it (\"Start with SteamVR\" in the bridge's "
                    "documentation: the packaged Linux copy must be unpacked first)";
            }
            return;
        }
        if (!receiverStarted_) {
            if (!StartReceiver()) return;
            StartDiscovery();
            StartResoniteWatch();
        }
        if (!watching && !waitFailed) {
            std::string reason;
            watching = events_->Watch(*steamVr, reason);
            // The process found may have ended just before it was opened, and its id gone to
            // another: only the one still found by name is the one watched.
            if (watching && platform::FindProcess(platform::kSteamVrServerName) != steamVr) {
                watching = false;
                continue;
            }
            if (!watching) logPolling(reason);
        }
        // When the watched process ends, the next pass looks for SteamVR by name again.
        const auto event = events_->Wait(watching ? platform::EventWait::kForever : kWatchInterval);
        if (event == platform::EventWait::Event::kWatchedProcessEnded) watching = false;
        if (event == platform::EventWait::Event::kFailed) {
            watching = false;
            waitFailed = true;
            logPolling(events_->FailureReason());
        }
    }
}

bool Supervisor::StartReceiver() {
    try {
        receiverThread_ = std::thread(tracking::RecvLumoDataThread, std::cref(receiverConfig_),
                                      std::ref(receiverLink_), std::ref(*log_));
    } catch (const std::system_error& error) {
        log_->critical("RecvLumoDataThread start failed: {}", error.what());
        receiverLink_.keepRunning.store(false);
        return false;
    }
    receiverLink_.receiverEvent.Wait();  // ready
    receiverStarted_ = true;
    return true;
}

void Supervisor::StartDiscovery() {
    if (receiverConfig_.avatarLink == nullptr) return;
    discovery_ = std::make_unique<discovery::GameDiscovery>(
        avatarLink_,
        discovery::DiscoverySettings{static_cast<std::uint16_t>(settings_.oscport & 0xFFFF)},
        *log_);
    if (!discovery_->Start()) discovery_.reset();
}

void Supervisor::StartResoniteWatch() {
    if (receiverConfig_.resoniteLink == nullptr) return;
    resoniteWatch_ = std::make_unique<discovery::ResoniteWatch>(
        resoniteLink_, static_cast<std::uint16_t>(settings_.babbleport & 0xFFFF), *log_);
    if (!resoniteWatch_->Start()) resoniteWatch_.reset();
}

void Supervisor::StopInOrder() {
    if (stopped_) return;
    stopped_ = true;
    // First, so that no discovery or watch line follows the exit lines.
    if (discovery_) discovery_->Stop();
    if (resoniteWatch_) resoniteWatch_->Stop();
    receiverLink_.keepRunning.store(false);
    bool receiverFinished = !receiverThread_.joinable();
    // A stop request ends the receiving before anything else, so no packet's lines follow the
    // exit lines.
    if (shutdownRequested.load() && !receiverFinished) {
        BreakReceiveLoop();
        receiverLink_.receiverEvent.Wait();  // finished
        receiverFinished = true;
    }
    log_->critical("etft exit");
    BreakReceiveLoop();
    if (!receiverFinished) receiverLink_.receiverEvent.Wait();  // finished
    log_->critical("etft exit ok");
    if (receiverThread_.joinable()) receiverThread_.join();
}

std::string Supervisor::ReceiverFailure() const {
    if (!receiverStarted_) return {};
    const platform::ReceiveSocket* socket = receiverLink_.receiveSocket.get();
    if (socket != nullptr && socket->IsBound()) return {};
    const std::string port = std::to_string(receiverConfig_.receivePort);
    if (socket != nullptr && socket->PortTaken()) {
        if (anotherBridgeRuns_) {
            return "another bridge already runs and holds port " + port +
                   ", so this one ended: the running one goes on; to start anew, end it first";
        }
        return "another program holds UDP port " + port +
               ", so the bridge ended: end that program, then start the bridge again";
    }
    return "cannot receive on port " + port + ", so the bridge ended: the log (" +
           platform::PathText(logFile_) + ") says why";
}

void Supervisor::BreakReceiveLoop() {
    if (platform::ReceiveSocket* socket = receiverLink_.activeReceiveSocket.load()) {
        socket->AsynchronousBreak();
    }
}
}  // namespace

int RunBridge(const platform::CommandLine& commandLine) {
    Supervisor supervisor;
    return supervisor.Run(commandLine);
}

}  // namespace bridge::app
