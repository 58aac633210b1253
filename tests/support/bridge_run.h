#pragma once

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "face/gaze_mapping.h"
#include "support/child_process.h"

namespace bridge::fixtures {

// How the programs under test are started. By default the native build; the variables
// BRIDGE_E2E_BRIDGE, BRIDGE_E2E_STEAMVR, BRIDGE_E2E_STEAMVR_TOOL (space-separated commands),
// BRIDGE_E2E_LOG_DIR and BRIDGE_E2E_OPENVR_DIR point the same tests at another build, such as the
// Windows program under Wine, and BRIDGE_E2E_PLATFORM=windows says that the program is a Windows
// one.
struct Target {
    std::vector<std::string> bridgeCommand;
    std::vector<std::string> steamVrCommand;
    std::vector<std::string> steamVrToolCommand;  // lumo_et_ft_bt_bridge_steamvr
    std::filesystem::path fixedLogDirectory;      // empty: <XDG_DATA_HOME>/Vantaro of each run
    // Where the programs look for openvrpaths.vrpath; empty: <XDG_CONFIG_HOME>/openvr of each run.
    std::filesystem::path fixedOpenVrDirectory;
    // Its console lines end in CR LF, and being windowless it has no console through which an
    // interrupt could reach it: it ends with SteamVR, or is killed.
    bool windowsProgram = false;

    static Target FromEnvironment();

    // `path` as the programs under test name it: a Windows program under Wine sees the Linux
    // file system as drive Z:.
    std::string ProgramPath(const std::filesystem::path& path) const;
};

struct LogLine {
    std::string level;
    std::string text;
    bool operator==(const LogLine&) const = default;
    friend void PrintTo(const LogLine& line, std::ostream* out) {
        *out << "[" << line.level << "] \"" << line.text << "\"";
    }
};

// One run of the bridge in a fresh temporary working directory with its own data home.
class BridgeRun {
public:
    BridgeRun();
    ~BridgeRun();

    // Writes Tracking.ini into the working directory.
    void WriteIni(const std::string& content) const;
    // Runs a copy of the program in `folder` from now on, as an install elsewhere would be.
    void UseCopyIn(const std::filesystem::path& folder);

    void Start(const std::vector<std::string>& arguments,
               std::map<std::string, std::string> environment = {});
    // Runs to the end and returns the exit code; -1 if it did not end within `timeout`.
    int Run(const std::vector<std::string>& arguments,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Signal(int signal) { bridge_->Signal(signal); }
    pid_t Pid() const { return bridge_->Pid(); }

    // Starts the stand-in and waits until it runs, so that the bridge's first look finds it.
    void StartSteamVr();
    // One more stand-in beside the first, ended when the returned process is destroyed.
    std::unique_ptr<ChildProcess> StartAnotherSteamVr();
    // Ends the stand-in with `signal` and reaps it.
    void StopSteamVr(int signal = SIGTERM);
    // A copy of SteamVR's stand-in whose executable is named `programName` (a game, as the
    // bridge's process lookup sees it), started and running; ended when the returned process is
    // destroyed.
    std::unique_ptr<ChildProcess> StartProgramNamed(const std::string& programName);
    // Kills the stand-in but leaves it a zombie until this run ends, as a parent that has not
    // yet reaped it would.
    void KillSteamVrWithoutReaping();

    // The bridge's console output, with LF line ends whatever the target.
    std::string Output() const;
    // What it wrote to standard error, likewise. Under Wine, Wine's own messages may be among it.
    std::string ErrorOutput() const;
    // Starts the program once more, in the same folders, while this run's program may still run;
    // returns its exit code, or -1 if it did not end within 10 s. `errorOutput`, when given,
    // receives what that start wrote to standard error.
    int RunAnotherStart(const std::vector<std::string>& arguments,
                        std::string* errorOutput = nullptr);

    // Whether SIGINT and SIGTERM reach the program's shutdown, as they do on POSIX.
    bool StopsOnSignals() const { return !target_.windowsProgram; }
    // Whether the program can be asked to close, and is told of the session's end, as a Windows
    // program with a window is.
    bool ClosesOnRequest() const { return target_.windowsProgram; }
    // Asks the program to close as `taskkill` without /F does (Windows only).
    void AskToClose() const;
    // Asks the program to stop the way its platform does: SIGTERM, or a close request.
    void RequestStop() {
        if (ClosesOnRequest()) {
            AskToClose();
        } else {
            Signal(SIGTERM);
        }
    }
    // Ends the session as logging off does: every program is told, then ended (Windows only).
    void EndSession() const;
    std::filesystem::path LogDirectory() const;
    // Whether the log lands under XDG_DATA_HOME, as it does for the POSIX program.
    bool UsesDataHome() const { return target_.fixedLogDirectory.empty(); }
    std::filesystem::path LogFile() const { return LogDirectory() / "lumo_et_ft_bt_bridge.log"; }
    // What the log writes after each line: the platform's own line end.
    std::string LogLineEnd() const { return target_.windowsProgram ? "\r\n" : "\n"; }
    std::vector<LogLine> Log() const;
    bool LogHas(const std::string& text) const;

    const Target& GetTarget() const { return target_; }
    const std::filesystem::path& Root() const { return root_; }
    const std::filesystem::path& WorkingDirectory() const { return work_; }
    const std::filesystem::path& DataHome() const { return dataHome_; }

private:
    Target target_;
    std::filesystem::path root_, work_, dataHome_;
    // Runs a Windows system command under the target's Wine and waits for it.
    void RunWineCommand(const std::vector<std::string>& arguments) const;
    std::unique_ptr<ChildProcess> LaunchSteamVr(const std::string& outputName);
    std::unique_ptr<ChildProcess> LaunchStandIn(const std::vector<std::string>& command,
                                                const std::string& outputName);

    std::unique_ptr<ChildProcess> bridge_;
    std::unique_ptr<ChildProcess> steamVr_;
    int steamVrCount_ = 0;
};

// The lines every start of `run` writes: the start-up line, the setting lines with these values
// (the gaze values as the log prints them: NaN for a text that is no number),
// and the line that names the working folder's Tracking.ini or says there is none.
std::vector<LogLine> StartUpLines(const BridgeRun& run, int oscport = 9000, int driverport = 29769,
                                  int thirdport = 29763, int mergetype = 0, int loglevel = 2,
                                  int allowremote = 0, int nativeeyes = 2,
                                  int unifiedexpressions = 0, int statusinterval = 60,
                                  int avatardiscovery = 1, const face::GazeMapping& gaze = {},
                                  int babbleport = 8888);

// The lines of `errorOutput` that the bridge wrote itself (they begin with its name), without the
// line ends: Wine's own messages do not count.
std::vector<std::string> BridgeErrorLines(const std::string& errorOutput);

// The line that a start with the mode option `mode` ("-lumo" or "-lumo_to_vrc") logs once the
// option is accepted.
LogLine VersionLine(const std::string& mode);

// The texts of `lines`, without their levels.
std::vector<std::string> Texts(const std::vector<LogLine>& lines);

// Whether `text` is one of the lines that tell how tracking data flows: arriving and silence,
// destinations that do not listen or listen again, status lines.
bool IsDiagnosticLine(const std::string& text);

// The texts of the log lines that follow the start-up lines, without the diagnostic lines, whose
// timing depends on the traffic, and without the version line (tests of their own check them).
std::vector<std::string> LinesAfterStartUp(const BridgeRun& run);

}  // namespace bridge::fixtures
