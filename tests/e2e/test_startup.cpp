// The program's start: command line, settings and log, run as a real process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "support/bridge_run.h"

namespace bridge::fixtures {
namespace {

const std::string kHelpLines =
    "input \"-lumo\" send lumo eye/face/body tracking data to vrchat\n"
    "input \"-lumo_to_vrc\" conver lumo eye/face/body tracking data to vive and send to vrchat\n";
const std::string kHint = "error input param,use \"-help\" to obtain instructions\n";

std::vector<LogLine> Concat(std::vector<LogLine> first, const std::vector<LogLine>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const std::vector<LogLine> kExitLines = {{"critical", "etft exit"}, {"critical", "etft exit ok"}};
const std::vector<LogLine> kNoSteamVrLines = {
    {"info", "steamvr is not running"}, {"critical", "etft exit"}, {"critical", "etft exit ok"}};

// What a start by hand that ends at once says on standard error, beside its console line.
const std::string kModeAdvice =
    ": start the bridge as \"lumo_et_ft_bt_bridge -lumo\" or \"lumo_et_ft_bt_bridge "
    "-lumo_to_vrc\" while SteamVR runs (if unsure, -lumo); -help lists the modes";
const std::vector<std::string> kNoModeError = {"lumo_et_ft_bt_bridge: no mode given" + kModeAdvice};
const std::vector<std::string> kOneOptionError = {"lumo_et_ft_bt_bridge: one option only" +
                                                  kModeAdvice};
const std::vector<std::string> kNotAModeError = {"lumo_et_ft_bt_bridge: not a mode" + kModeAdvice};
const std::vector<std::string> kNoSteamVrError = {
    "lumo_et_ft_bt_bridge: SteamVR is not running, so the bridge ended: start SteamVR first, then "
    "the bridge, or let SteamVR start it (\"Start with SteamVR\" in the bridge's documentation: "
    "the packaged Linux copy must be unpacked first)"};

// When the first log line holding `text` was written, by its time stamp (millisecond resolution).
std::optional<std::chrono::milliseconds> LogTimeOf(const BridgeRun& run, const std::string& text) {
    static const std::regex kStamp(R"(^\[\d+-\d+-\d+ (\d+):(\d+):(\d+)\.(\d{3})\])");
    std::istringstream log(ReadFile(run.LogFile()));
    for (std::string line; std::getline(log, line);) {
        std::smatch stamp;
        if (line.find(text) == std::string::npos || !std::regex_search(line, stamp, kStamp)) {
            continue;
        }
        return std::chrono::hours(std::stoi(stamp[1])) + std::chrono::minutes(std::stoi(stamp[2])) +
               std::chrono::seconds(std::stoi(stamp[3])) +
               std::chrono::milliseconds(std::stoi(stamp[4]));
    }
    return std::nullopt;
}

// Standard output and the log are the same whether or not a line on standard error says why the
// bridge ended.
TEST(CommandLine, EachCommandLineAnswersAndLogsAsExpected) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        std::vector<LogLine> logAfterStartUp;
        std::vector<std::string> errorLines;
    };
    const std::vector<LogLine> lumo = Concat({VersionLine("-lumo")}, kNoSteamVrLines);
    const Case cases[] = {
        {{}, "error input param\n", {}, kNoModeError},
        {{"-lumo", "extra"}, "error input param\n", {}, kOneOptionError},
        {{"-help"}, kHelpLines, {}, {}},
        {{"-HELP"}, kHelpLines, {}, {}},
        {{"-lumo"}, "start up lumo mode \n", lumo, kNoSteamVrError},
        {{"-Lumo"}, "start up lumo mode \n", lumo, kNoSteamVrError},
        {{"-LUMO_TO_VRC"},
         "start up lumo_to_vrc mode\n",
         Concat({VersionLine("-lumo_to_vrc")}, kNoSteamVrLines),
         kNoSteamVrError},
        {{"lumo"}, kHint, kExitLines, kNotAModeError},
        {{"--lumo"}, kHint, kExitLines, kNotAModeError},
        {{"-lumox"}, kHint, kExitLines, kNotAModeError},
        {{"-"}, kHint, kExitLines, kNotAModeError},
        {{""}, kHint, kExitLines, kNotAModeError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "arguments: " << ::testing::PrintToString(c.arguments));
        BridgeRun run;
        EXPECT_EQ(run.Run(c.arguments), 0);
        EXPECT_EQ(run.Output(), c.output);
        EXPECT_EQ(run.Log(), Concat(StartUpLines(run), c.logAfterStartUp));
        EXPECT_EQ(BridgeErrorLines(run.ErrorOutput()), c.errorLines);
        if (c.output == kHint) {
            // A rejected option too is followed by the 200 ms pause before the exit lines; the
            // time stamps are whole milliseconds, so the gap may read up to 1 ms short.
            const auto settingsLogged = LogTimeOf(run, "osc loglevel =");
            const auto exitLogged = LogTimeOf(run, "etft exit");
            ASSERT_TRUE(settingsLogged && exitLogged);
            auto gap = *exitLogged - *settingsLogged;
            if (gap < std::chrono::milliseconds::zero()) gap += std::chrono::hours(24);
            EXPECT_GE(gap, std::chrono::milliseconds(199));
        }
    }
}

TEST(Settings, ValuesComeFromTrackingIniAndAreLoggedAsRead) {
    BridgeRun run;
    run.WriteIni(
        "[Function]\r\noscport=70000\r\ndriverport = -5\r\nthirdport=0x10\r\nmergetype=6\r\n"
        "loglevel=1\r\nallowremote=1\r\nnativeeyes=1\r\nunifiedexpressions=1\r\n"
        "avatardiscovery=0\r\nbabbleport=9100\r\n");
    EXPECT_EQ(run.Run({"-help"}), 0);
    EXPECT_EQ(run.Log(),
              Concat(StartUpLines(run, 70000, -5, 16, 6, 1, 1, 1, 1, 60, 0, {}, 9100),
                     {{"warning",
                       "driverport -5 is outside 1-65535: its low 16 bits, 65531, are the port "
                       "used"}}));
    // Each setting line carries its own line feed, so an empty line follows it in the file.
    EXPECT_NE(ReadFile(run.LogFile()).find("] osc mergetype  6\n" + run.LogLineEnd() + "["),
              std::string::npos);
}

// SteamVR starts the programs it launches in no particular folder: the bridge then reads the
// Tracking.ini beside itself, and one in the working folder still comes first.
TEST(Settings, StartedFromAnotherFolderTheBridgeReadsTheTrackingIniBesideIt) {
    BridgeRun run;
    const std::filesystem::path install = run.Root() / "install";
    run.UseCopyIn(install);
    std::ofstream(install / "Tracking.ini", std::ios::binary) << "[Function]\r\noscport=9123\r\n";

    EXPECT_EQ(run.Run({"-help"}), 0);
    std::vector<LogLine> expected = StartUpLines(run, 9123);
    expected.back().text = "settings from " +
                           run.GetTarget().ProgramPath(install / "Tracking.ini") +
                           " (none in the working folder)";
    EXPECT_EQ(run.Log(), expected);

    run.WriteIni("[Function]\noscport=9124\n");
    EXPECT_EQ(run.Run({"-help"}), 0);
    EXPECT_EQ(run.Log(), StartUpLines(run, 9124));
}

TEST(Settings, LogLevelDecidesWhatFollowsTheStartUpLines) {
    struct Case {
        int loglevel;
        std::vector<LogLine> after;
    };
    const LogLine tooHigh{"warning",
                          "loglevel 7 is outside 0-6: nothing more is logged, as with 6 (off)"};
    const LogLine tooLow{"warning",
                         "loglevel -1 is outside 0-6: every line is logged, as with 0 (trace)"};
    // The version line is an info line like the rest.
    const std::vector<LogLine> infoAndAbove = Concat({VersionLine("-lumo")}, kNoSteamVrLines);
    for (const Case& c : {Case{6, {}}, Case{5, kExitLines}, Case{7, {tooHigh}},
                          Case{-1, Concat({tooLow}, infoAndAbove)}, Case{2, infoAndAbove}}) {
        BridgeRun run;
        run.WriteIni("[Function]\nloglevel=" + std::to_string(c.loglevel) + "\n");
        EXPECT_EQ(run.Run({"-lumo"}), 0);
        EXPECT_EQ(run.Log(), Concat(StartUpLines(run, 9000, 29769, 29763, 0, c.loglevel), c.after))
            << "loglevel " << c.loglevel;
    }
}

TEST(Settings, ValuesThatCannotWorkAsMeantAreWarnedOfAfterTheSettingLines) {
    struct Case {
        std::string ini;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"oscport=0", {"oscport 0 is outside 1-65535: its low 16 bits, 0, are the port used"}},
        {"driverport=70000",
         {"driverport 70000 is outside 1-65535: its low 16 bits, 4464, are the port used"}},
        {"mergetype=6\nthirdport=-1",
         {"thirdport -1 is outside 1-65535: its low 16 bits, 65535, are the port used"}},
        {"mergetype=5\nthirdport=29769",
         {"driverport and thirdport are both port 29769: both destinations get the same "
          "datagrams"}},
        {"oscport=29769",
         {"oscport and driverport are both port 29769: both destinations get the same "
          "datagrams"}},
        // Destinations the mergetype never sends to are not spoken of.
        {"thirdport=-1", {}},
        {"thirdport=9000", {}},
        {"thirdport=0", {}},
        {"mergetype=5\noscport=70000\nthirdport=29763", {}},
        {"mergetype=6\noscport=29763", {}},
        {"mergetype=2\nthirdport=0\noscport=0",
         {"mergetype 2 sends face expressions nowhere: faces are decoded but go neither to VRChat "
          "(mergetype 0 or 3) nor to the third port (5 or 6)"}},
        {"driverport=74536",
         {"driverport 74536 is outside 1-65535: its low 16 bits, 9000, are the port used",
          "oscport and driverport are both port 9000: both destinations get the same datagrams"}},
        {"mergetype=2",
         {"mergetype 2 sends face expressions nowhere: faces are decoded but go neither to VRChat "
          "(mergetype 0 or 3) nor to the third port (5 or 6)"}},
        {"mergetype=-1",
         {"mergetype -1 sends face expressions nowhere: faces are decoded but go neither to "
          "VRChat (mergetype 0 or 3) nor to the third port (5 or 6)"}},
        {"loglevel=9", {"loglevel 9 is outside 0-6: nothing more is logged, as with 6 (off)"}},
        {"statusinterval=-5", {"statusinterval -5 is below 0: no status lines, as with 0"}},
        {"allowremote=2",
         {"allowremote 2 is neither 0 nor 1: only senders on this machine are accepted"}},
        {"avatardiscovery=-1\nallowremote=2",
         {"avatardiscovery -1 is neither 0 nor 1: VRChat is looked for, as with 1",
          "allowremote 2 is neither 0 nor 1: only senders on this machine are accepted"}},
        {"nativeeyes=3",
         {"nativeeyes 3 is not 0, 1 or 2: native eyes go where the avatar has none, as with 2"}},
        {"nativeeyes=0", {}},
        {"gazein=120", {"gazein 120 is outside 0 to 90: the default, 35.93, is used"}},
        {"gazeleftyaw=3,5",
         {"gazeleftyaw is not a number of degrees: the default, -3.85, is used"}},
        {"gazeup=-1\ngazerightpitch=1e1\nnativeeyes=3",
         {"nativeeyes 3 is not 0, 1 or 2: native eyes go where the avatar has none, as with 2",
          "gazeup -1 is outside 0 to 90: the default, 25.87, is used",
          "gazerightpitch is not a number of degrees: the default, -0.09, is used"}},
        {"gazedown=0\ngazeout=90\ngazerightyaw=-45\ngazeleftpitch=45\ngazein=", {}},
        {"babbleport=70000",
         {"babbleport 70000 is outside 1-65535: its low 16 bits, 4464, are the port used"}},
        {"babbleport=9000",
         {"oscport and babbleport are both port 9000: both destinations get the same datagrams"}},
        {"babbleport=0", {}},
        {"mergetype=5\nbabbleport=-1", {}},
        {"mergetype=3", {}},
        {"mergetype=5", {}},
        {"mergetype=6\nthirdport=65535\noscport=1", {}},
        {"statusinterval=0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        BridgeRun run;
        run.WriteIni("[Function]\n" + c.ini + "\n");
        EXPECT_EQ(run.Run({"-help"}), 0);
        const std::vector<LogLine> log = run.Log();
        ASSERT_GE(log.size(), StartUpLines(run).size());
        const std::vector<LogLine> after(log.begin() + static_cast<long>(StartUpLines(run).size()),
                                         log.end());
        std::vector<LogLine> expected;
        for (const std::string& warning : c.warnings) expected.push_back({"warning", warning});
        EXPECT_EQ(after, expected);
    }
}

TEST(LogFile, EveryStartRotatesANonEmptyLogAndKeepsTwoOlderFiles) {
    BridgeRun run;
    const auto directory = run.LogDirectory();
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "lumo_et_ft_bt_bridge.log") << "newest run\n";
    std::ofstream(directory / "lumo_et_ft_bt_bridge.1.log") << "older run\n";
    std::ofstream(directory / "lumo_et_ft_bt_bridge.2.log") << "oldest run\n";

    EXPECT_EQ(run.Run({"-help"}), 0);
    EXPECT_EQ(ReadFile(directory / "lumo_et_ft_bt_bridge.1.log"), "newest run\n");
    EXPECT_EQ(ReadFile(directory / "lumo_et_ft_bt_bridge.2.log"), "older run\n");
    EXPECT_FALSE(std::filesystem::exists(directory / "lumo_et_ft_bt_bridge.3.log"));
    EXPECT_EQ(run.Log(), StartUpLines(run));
}

TEST(LogFile, AnEmptyLogIsNotRotated) {
    BridgeRun run;
    const auto directory = run.LogDirectory();
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "lumo_et_ft_bt_bridge.log");
    EXPECT_EQ(run.Run({"-help"}), 0);
    EXPECT_FALSE(std::filesystem::exists(directory / "lumo_et_ft_bt_bridge.1.log"));
    EXPECT_EQ(run.Log(), StartUpLines(run));
}

TEST(LogFile, FirstStartCreatesTheFolderPrivateToTheUser) {
    BridgeRun run;
    if (!run.UsesDataHome())
        GTEST_SKIP() << "the log folder of this target is not the XDG data home";
    EXPECT_EQ(run.Run({"-help"}), 0);
    EXPECT_EQ(run.Log(), StartUpLines(run));
    EXPECT_EQ(std::filesystem::status(run.DataHome()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(LogFile, AFolderThatCannotHoldTheLogIsReportedAndTheProgramGoesOn) {
    BridgeRun run;
    std::filesystem::create_directories(run.LogDirectory().parent_path());
    std::ofstream(run.LogDirectory()) << "a file where the log folder should be\n";
    EXPECT_EQ(run.Run({"-help"}), 0);
    const std::string output = run.ErrorOutput() + run.Output();
    EXPECT_NE(output.find("cannot open log file"), std::string::npos) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(Vantaro[/\\]lumo_et_ft_bt_bridge\.log)")))
        << output;
    EXPECT_NE(output.find(kHelpLines), std::string::npos) << output;
}

TEST(LogFile, WithoutAnyDataFolderTheLogGoesToTheWorkingDirectory) {
    BridgeRun run;
    if (!run.UsesDataHome())
        GTEST_SKIP() << "the log folder of this target is not the XDG data home";
    run.Start({"-help"}, {{"XDG_DATA_HOME", ""}, {"HOME", ""}});
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_TRUE(std::filesystem::exists(run.WorkingDirectory() / "lumo_et_ft_bt_bridge.log"));
}

}  // namespace
}  // namespace bridge::fixtures
