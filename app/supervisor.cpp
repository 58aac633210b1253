#include "app/supervisor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/log_setup.h"
#include "app/settings.h"
#include "platform/process_list.h"
#include "platform/shutdown_signal.h"
#include "tracking/packet_listener.h"

namespace bridge::app {

namespace {
constexpr auto kDelayAfterCommandLine = std::chrono::milliseconds(200);
constexpr auto kWatchInterval = std::chrono::milliseconds(250);

// Process-wide values shared by the main thread, the receiver thread and the signal handler.
std::int32_t RunMode = -1;  // 0 for -lumo, 1 for -lumo_to_vrc
Settings settings;
tracking::ReceiverLink receiverLink;  // outlives the receiver thread, and its socket with it
std::atomic<bool> shutdownRequested{false};

void OnShutdownRequest() {
    shutdownRequested.store(true);
    receiverLink.keepRunning.store(false);
    if (platform::ReceiveSocket* socket = receiverLink.activeReceiveSocket.load()) {
        socket->AsynchronousBreak();
    }
}

void PrintLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);  // the parent may be reading a pipe
}

// Returns true when the command line has ended the process (wrong count or -help).
bool ExamineCommandLine(const platform::CommandLine& commandLine) {
    if (commandLine.Count() != 2) {
        PrintLine("error input param");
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
            RunMode = 0;
        } else if (commandLine.Equals(1, "-lumo_to_vrc")) {
            PrintLine("start up lumo_to_vrc mode");
            RunMode = 1;
        }
    }
    if (RunMode == -1) {
        PrintLine("error input param,use \"-help\" to obtain instructions");
    } else {
        receiverLink.keepRunning.store(true);
    }
    return false;
}

tracking::ReceiverConfig ReceiverConfigFromSettings() {
    tracking::ReceiverConfig config;
    config.settings = {settings.oscport,    settings.driverport,       settings.thirdport,
                       settings.mergetype,  settings.allowremote == 1, settings.nativeeyes == 1,
                       settings.unifiedexpressions == 1};
    config.runMode = RunMode;
    return config;
}

bool ShouldKeepWatching() { return receiverLink.keepRunning.load() && !shutdownRequested.load(); }
}  // namespace

int RunBridge(const platform::CommandLine& commandLine) {
    platform::InstallShutdownHandler(OnShutdownRequest);
    SetUpLogging();
    spdlog::logger& log = *plog;
    log.info("lumo_et_ft_bt_bridge start up");
    settings = LoadSettings(log);
    log.set_level(static_cast<spdlog::level::level_enum>(settings.loglevel));

    if (ExamineCommandLine(commandLine)) return 0;
    std::this_thread::sleep_for(kDelayAfterCommandLine);

    const tracking::ReceiverConfig receiverConfig = ReceiverConfigFromSettings();
    std::thread receiverThread;
    bool firstPass = true;
    while (ShouldKeepWatching()) {
        if (!platform::IsProcessRunning(platform::kSteamVrServerName)) {
            receiverLink.keepRunning.store(false);
            log.info("steamvr is not running");
            break;
        }
        if (firstPass) {
            try {
                receiverThread = std::thread(tracking::RecvLumoDataThread,
                                             std::cref(receiverConfig), std::ref(receiverLink),
                                             std::ref(log));
                receiverLink.receiverEvent.Wait();  // ready
            } catch (const std::system_error& error) {
                log.critical("RecvLumoDataThread start failed: {}", error.what());
                receiverLink.keepRunning.store(false);
                break;
            }
            firstPass = false;
        }
        std::this_thread::sleep_for(kWatchInterval);
    }

    log.critical("etft exit");
    if (platform::ReceiveSocket* socket = receiverLink.activeReceiveSocket.load()) {
        socket->AsynchronousBreak();
    }
    if (receiverThread.joinable()) receiverLink.receiverEvent.Wait();  // finished
    log.critical("etft exit ok");
    if (receiverThread.joinable()) receiverThread.join();
    return 0;
}

}  // namespace bridge::app
