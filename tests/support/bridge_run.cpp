#include "support/bridge_run.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace bridge::fixtures {

namespace {
// Splits at white space and knows no quotes, so a path with a space in it becomes two words. "wine
// /opt/b.exe" gives two words: other methods take the last as the program and RunWineCommand takes
// the first as wine.
std::vector<std::string> SplitCommand(const char* text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}
}  // namespace

Target Target::FromEnvironment() {
    Target target;
    const char* bridge = std::getenv("BRIDGE_E2E_BRIDGE");
    target.bridgeCommand = SplitCommand(bridge ? bridge : BRIDGE_PROGRAM);
    const char* steamVr = std::getenv("BRIDGE_E2E_STEAMVR");
    target.steamVrCommand = SplitCommand(steamVr ? steamVr : STEAMVR_STANDIN);
    const char* tool = std::getenv("BRIDGE_E2E_STEAMVR_TOOL");
    target.steamVrToolCommand = SplitCommand(tool ? tool : STEAMVR_TOOL);
    // Left empty when the variable is unset. LogDirectory and the BridgeRun constructor take an
    // empty log folder to mean that none is fixed.
    if (const char* openVrDirectory = std::getenv("BRIDGE_E2E_OPENVR_DIR")) {
        target.fixedOpenVrDirectory = openVrDirectory;
    }
    if (const char* logDirectory = std::getenv("BRIDGE_E2E_LOG_DIR")) {
        target.fixedLogDirectory = logDirectory;
    }
    const char* platform = std::getenv("BRIDGE_E2E_PLATFORM");
    // The null test comes first because a string_view must not be made from a null pointer. Any
    // value other than exactly "windows" means a native program.
    target.windowsProgram = platform && std::string_view(platform) == "windows";
    return target;
}

// Wine shows the root of the file system as drive Z:, so /tmp/a becomes Z:\tmp\a for a Windows
// program, and a native one gets the path unchanged.
std::string Target::ProgramPath(const std::filesystem::path& path) const {
    if (!windowsProgram) return path.string();
    std::string windowsPath = "Z:" + path.string();
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    return windowsPath;
}

BridgeRun::BridgeRun() : target_(Target::FromEnvironment()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-e2e-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a modifiable
    // string.
    root_ = ::mkdtemp(pattern.data());
    work_ = root_ / "work";
    dataHome_ = root_ / "data";
    std::filesystem::create_directories(work_);
    // A fixed log folder is shared by successive runs, so it is emptied here; otherwise Log would
    // return lines of an earlier test.
    if (!target_.fixedLogDirectory.empty()) {
        std::filesystem::remove_all(target_.fixedLogDirectory);
    }
}

BridgeRun::~BridgeRun() {
    // The process objects go before the folder that holds their output files. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    bridge_.reset();
    steamVr_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void BridgeRun::WriteIni(const std::string& content) const {
    std::ofstream(work_ / "Tracking.ini", std::ios::binary) << content;
}

// Only the last word of the command changes, so a leading wine stays. Start and RunAnotherStart
// both use the copy from then on, so call this before the start it is meant for.
void BridgeRun::UseCopyIn(const std::filesystem::path& folder) {
    const std::filesystem::path program = target_.bridgeCommand.back();
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(program, folder / program.filename(),
                               std::filesystem::copy_options::overwrite_existing);
    target_.bridgeCommand.back() = (folder / program.filename()).string();
}

void BridgeRun::Start(const std::vector<std::string>& arguments,
                      std::map<std::string, std::string> environment) {
    std::vector<std::string> command = target_.bridgeCommand;
    command.insert(command.end(), arguments.begin(), arguments.end());
    // try_emplace keeps an XDG_DATA_HOME given by the caller. LogDirectory does not follow such a
    // value: it goes on looking below dataHome_ unless a log folder is fixed.
    environment.try_emplace("XDG_DATA_HOME", dataHome_.string());
    bridge_ = std::make_unique<ChildProcess>(
        command,
        LaunchOptions{work_, std::move(environment), root_ / "output.txt", root_ / "errors.txt"});
}

// Returns -1 when Wait yields no exit code within the time. The process object stays in bridge_
// until the next Start or the destructor.
int BridgeRun::Run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    Start(arguments);
    return Wait(timeout).value_or(-1);
}

std::optional<int> BridgeRun::Wait(std::chrono::milliseconds timeout) {
    return bridge_->Wait(timeout);
}

void BridgeRun::StartSteamVr() { steamVr_ = LaunchSteamVr("steamvr.txt"); }

// The caller owns the returned process and should let go of it before this BridgeRun, whose
// destructor deletes the folder with its output file.
std::unique_ptr<ChildProcess> BridgeRun::StartAnotherSteamVr() {
    return LaunchSteamVr("steamvr-" + std::to_string(++steamVrCount_) + ".txt");
}

std::unique_ptr<ChildProcess> BridgeRun::LaunchSteamVr(const std::string& outputName) {
    return LaunchStandIn(target_.steamVrCommand, outputName);
}

// Returns only once the program has printed "vrserver running", so a test can count on it being
// up. After 20 seconds without that text it throws with the output so far, and unwinding destroys
// the process object.
std::unique_ptr<ChildProcess> BridgeRun::LaunchStandIn(const std::vector<std::string>& command,
                                                       const std::string& outputName) {
    const std::filesystem::path output = root_ / outputName;
    auto standIn = std::make_unique<ChildProcess>(command, LaunchOptions{root_, {}, output});
    // A program under Wine takes a good part of a second to start, longer than the bridge's
    // delay before its first look.
    if (!WaitUntil([&] { return ReadFile(output).find("vrserver running") != std::string::npos; },
                   std::chrono::seconds(20))) {
        throw std::runtime_error("the stand-in " + command.back() +
                                 " did not start: " + ReadFile(output));
    }
    return standIn;
}

std::unique_ptr<ChildProcess> BridgeRun::StartProgramNamed(const std::string& programName) {
    const std::filesystem::path folder = root_ / ("program-" + std::to_string(++steamVrCount_));
    std::filesystem::create_directories(folder);
    std::vector<std::string> command = target_.steamVrCommand;
    std::filesystem::copy_file(command.back(), folder / programName);
    command.back() = (folder / programName).string();
    return LaunchStandIn(command, programName + "-" + std::to_string(steamVrCount_) + ".txt");
}

// Starts the bridge a second time with the same working and data folders as the first, and waits
// up to 10 seconds for it to end. Its output goes to files of its own, so what Output and
// ErrorOutput read for the first stays intact. -1 means no exit code came in time.
int BridgeRun::RunAnotherStart(const std::vector<std::string>& arguments,
                               std::string* errorOutput) {
    std::vector<std::string> command = target_.bridgeCommand;
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::filesystem::path errors = root_ / "another-errors.txt";
    ChildProcess another(
        command,
        LaunchOptions{
            work_, {{"XDG_DATA_HOME", dataHome_.string()}}, root_ / "another-output.txt", errors});
    const int exitCode = another.Wait(std::chrono::seconds(10)).value_or(-1);
    if (errorOutput != nullptr) *errorOutput = ReadFile(errors);
    return exitCode;
}

// Without /F, taskkill asks a program to close instead of ending it by force. /IM goes by file
// name, so every running bridge of that name is asked.
void BridgeRun::AskToClose() const {
    RunWineCommand({"taskkill", "/IM",
                    std::filesystem::path(target_.bridgeCommand.back()).filename().string()});
}

void BridgeRun::EndSession() const { RunWineCommand({"wineboot", "--end-session"}); }

// Needs a bridge command that starts with wine: with a native target the first word would be the
// bridge itself.
void BridgeRun::RunWineCommand(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{target_.bridgeCommand.front()};  // wine
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess(command, LaunchOptions{root_, {}, root_ / "wine-command.txt"})
        .Wait(std::chrono::seconds(30));
}

void BridgeRun::StopSteamVr(int signal) {
    steamVr_->Signal(signal);
    steamVr_->Wait(std::chrono::seconds(5));
}

// Unlike StopSteamVr, nothing waits for the exit here, so the dead child stays in the process
// table as a zombie until it is reaped.
void BridgeRun::KillSteamVrWithoutReaping() { steamVr_->Signal(SIGKILL); }

namespace {
std::string WithLfLineEnds(std::string text) {
    return std::regex_replace(text, std::regex("\r\n"), "\n");
}
}  // namespace

// A Windows program may end its lines with CR LF; turning them into LF lets one expected text
// serve both platforms.
std::string BridgeRun::Output() const {
    const std::string output = ReadFile(root_ / "output.txt");
    return target_.windowsProgram ? WithLfLineEnds(output) : output;
}

std::string BridgeRun::ErrorOutput() const {
    const std::string errors = ReadFile(root_ / "errors.txt");
    return target_.windowsProgram ? WithLfLineEnds(errors) : errors;
}

std::filesystem::path BridgeRun::LogDirectory() const {
    return target_.fixedLogDirectory.empty() ? dataHome_ / "Vantaro" : target_.fixedLogDirectory;
}

std::vector<LogLine> BridgeRun::Log() const {
    // "[12:00] [plog] [info] allowremote = 0" gives the level "info" and the text "allowremote =
    // 0". The lazy group leaves a closing carriage return to \r?, and lines of any other shape are
    // dropped.
    static const std::regex kLine(R"(^\[[^\]]+\] \[plog\] \[(\w+)\] (.*?)\r?$)");
    std::vector<LogLine> lines;
    std::istringstream content(ReadFile(LogFile()));
    for (std::string line; std::getline(content, line);) {
        std::smatch match;
        if (std::regex_match(line, match, kLine)) lines.push_back({match[1], match[2]});
    }
    return lines;
}

// Compares the whole text, not a part of it, and reads the log again at each call, so it can be
// polled while the bridge runs.
bool BridgeRun::LogHas(const std::string& text) const {
    for (const LogLine& line : Log()) {
        if (line.text == text) return true;
    }
    return false;
}

// The many int parameters sit side by side in an order that differs from the printed one
// (statusinterval comes after unifiedexpressions), so swapped arguments still compile.
std::vector<LogLine> StartUpLines(const BridgeRun& run, int oscport, int driverport, int thirdport,
                                  int mergetype, int loglevel, int allowremote, int nativeeyes,
                                  int unifiedexpressions, int statusinterval, int avatardiscovery,
                                  const face::GazeMapping& gaze, int babbleport) {
    // Looked up when this is called, not when the bridge started, so Tracking.ini must still be as
    // it was then. A file found beside the program has no line here.
    const bool workingFolderIni = std::filesystem::exists(run.WorkingDirectory() / "Tracking.ini");
    const auto degrees = [](const char* key, float value) {
        // The space in the format stands where a minus would: 25 gives "gazein = 25" and -5 gives
        // "gazein =-5".
        return LogLine{"info", fmt::format("{} ={: g}", key, value)};
    };
    return {{"info", "lumo_et_ft_bt_bridge start up"},
            {"info", fmt::format(" vrchat osc port ={: d}", oscport)},
            {"info", fmt::format("driver port ={: d}", driverport)},
            {"info", fmt::format("thrid port ={: d}", thirdport)},
            {"info", fmt::format("osc mergetype {: d}", mergetype)},
            {"info", fmt::format("osc loglevel ={: d}", loglevel)},
            {"info", fmt::format("allowremote ={: d}", allowremote)},
            {"info", fmt::format("statusinterval ={: d}", statusinterval)},
            {"info", fmt::format("nativeeyes ={: d}", nativeeyes)},
            {"info", fmt::format("unifiedexpressions ={: d}", unifiedexpressions)},
            {"info", fmt::format("avatardiscovery ={: d}", avatardiscovery)},
            degrees("gazein", gaze.in),
            degrees("gazeout", gaze.out),
            degrees("gazeup", gaze.up),
            degrees("gazedown", gaze.down),
            degrees("gazeleftyaw", gaze.leftYaw),
            degrees("gazeleftpitch", gaze.leftPitch),
            degrees("gazerightyaw", gaze.rightYaw),
            degrees("gazerightpitch", gaze.rightPitch),
            {"info", fmt::format("babbleport ={: d}", babbleport)},
            {"info", workingFolderIni ? "settings from Tracking.ini in the working folder"
                                      : "no Tracking.ini in the working folder or beside the "
                                        "program: default settings"}};
}

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
    std::vector<std::string> texts;
    for (const LogLine& line : lines) texts.push_back(line.text);
    return texts;
}

// These lines depend on timing and on what else runs on the machine, so LinesAfterStartUp drops
// them before a test compares the rest.
bool IsDiagnosticLine(const std::string& text) {
    return text.starts_with("tracking data arriving from ") || text == "no tracking data for 5 s" ||
           text.starts_with("nothing listens on ") ||
           text.find(") listens again: ") != std::string::npos || text.starts_with("status ");
}

// Keeps only lines with the bridge's own prefix, so that what Wine prints to the same stream does
// not count.
std::vector<std::string> BridgeErrorLines(const std::string& errorOutput) {
    std::vector<std::string> lines;
    std::istringstream content(errorOutput);
    for (std::string line; std::getline(content, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("lumo_et_ft_bt_bridge: ")) lines.push_back(line);
    }
    return lines;
}

LogLine VersionLine(const std::string& mode) {
    return {"info", "version " BRIDGE_VERSION ", " + mode + " mode"};
}

std::vector<std::string> LinesAfterStartUp(const BridgeRun& run) {
    std::vector<std::string> texts = Texts(run.Log());
    // The start-up lines are cut by number, not by content, so only the size of StartUpLines
    // matters and its default values will do. A log of 25 lines with 21 at start-up leaves 4; min
    // keeps the erase in range when the log is still shorter.
    const std::size_t startUp = std::min(texts.size(), StartUpLines(run).size());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(startUp));
    std::erase_if(texts, IsDiagnosticLine);
    // Removes one version line at most. The whole text is compared, so "-lumo" does not match the
    // line of "-lumo_to_vrc", and a second version line stays for the test to see.
    for (const char* mode : {"-lumo", "-lumo_to_vrc"}) {
        const auto version = std::find(texts.begin(), texts.end(), VersionLine(mode).text);
        if (version != texts.end()) {
            texts.erase(version);
            break;
        }
    }
    return texts;
}

}  // namespace bridge::fixtures
