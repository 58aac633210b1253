// The program's start: command line, settings and log, run as a real process.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "e2e/bridge_run.h"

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

TEST(CommandLine, EachCommandLineAnswersAndLogsAsExpected) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        std::vector<LogLine> logAfterStartUp;
    };
    const Case cases[] = {
        {{}, "error input param\n", {}},
        {{"-lumo", "extra"}, "error input param\n", {}},
        {{"-help"}, kHelpLines, {}},
        {{"-HELP"}, kHelpLines, {}},
        {{"-lumo"}, "start up lumo mode \n", kNoSteamVrLines},
        {{"-Lumo"}, "start up lumo mode \n", kNoSteamVrLines},
        {{"-LUMO_TO_VRC"}, "start up lumo_to_vrc mode\n", kNoSteamVrLines},
        {{"lumo"}, kHint, kExitLines},
        {{"--lumo"}, kHint, kExitLines},
        {{"-lumox"}, kHint, kExitLines},
        {{""}, kHint, kExitLines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "arguments: " << ::testing::PrintToString(c.arguments));
        BridgeRun run;
        EXPECT_EQ(run.Run(c.arguments), 0);
        EXPECT_EQ(run.Output(), c.output);
        EXPECT_EQ(run.Log(), Concat(StartUpLines(), c.logAfterStartUp));
    }
}

TEST(Settings, ValuesComeFromTrackingIniAndAreLoggedAsRead) {
    BridgeRun run;
    run.WriteIni(
        "[Function]\r\noscport=70000\r\ndriverport = -5\r\nthirdport=0x10\r\nmergetype=6\r\n"
        "loglevel=1\r\nallowremote=1\r\nnativeeyes=1\r\nunifiedexpressions=1\r\n");
    EXPECT_EQ(run.Run({"-help"}), 0);
    EXPECT_EQ(run.Log(), StartUpLines(70000, -5, 16, 6, 1, 1, 1, 1));
    // Each setting line carries its own line feed, so an empty line follows it in the file.
    EXPECT_NE(ReadFile(run.LogFile()).find("] osc mergetype  6\n" + run.LogLineEnd() + "["),
              std::string::npos);
}

TEST(Settings, LogLevelDecidesWhatFollowsTheStartUpLines) {
    struct Case {
        int loglevel;
        std::vector<LogLine> after;
    };
    for (const Case& c : {Case{6, {}}, Case{5, kExitLines}, Case{7, {}}, Case{-1, kNoSteamVrLines},
                          Case{2, kNoSteamVrLines}}) {
        BridgeRun run;
        run.WriteIni("[Function]\nloglevel=" + std::to_string(c.loglevel) + "\n");
        EXPECT_EQ(run.Run({"-lumo"}), 0);
        EXPECT_EQ(run.Log(), Concat(StartUpLines(9000, 29769, 29763, 0, c.loglevel), c.after))
            << "loglevel " << c.loglevel;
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
    EXPECT_EQ(run.Log(), StartUpLines());
}

TEST(LogFile, AnEmptyLogIsNotRotated) {
    BridgeRun run;
    const auto directory = run.LogDirectory();
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "lumo_et_ft_bt_bridge.log");
    EXPECT_EQ(run.Run({"-help"}), 0);
    EXPECT_FALSE(std::filesystem::exists(directory / "lumo_et_ft_bt_bridge.1.log"));
    EXPECT_EQ(run.Log(), StartUpLines());
}

TEST(LogFile, FirstStartCreatesTheFolderPrivateToTheUser) {
    BridgeRun run;
    if (!run.UsesDataHome()) GTEST_SKIP() << "the log folder of this target is not the XDG data home";
    EXPECT_EQ(run.Run({"-help"}), 0);
    EXPECT_EQ(run.Log(), StartUpLines());
    EXPECT_EQ(std::filesystem::status(run.DataHome()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(LogFile, AFolderThatCannotHoldTheLogIsReportedAndTheProgramGoesOn) {
    BridgeRun run;
    std::filesystem::create_directories(run.LogDirectory().parent_path());
    std::ofstream(run.LogDirectory()) << "a file where the log folder should be\n";
    EXPECT_EQ(run.Run({"-help"}), 0);
    const std::string output = run.Output();
    EXPECT_NE(output.find("cannot open log file"), std::string::npos) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(Vantaro[/\\]lumo_et_ft_bt_bridge\.log)")))
        << output;
    EXPECT_NE(output.find(kHelpLines), std::string::npos) << output;
}

TEST(LogFile, WithoutAnyDataFolderTheLogGoesToTheWorkingDirectory) {
    BridgeRun run;
    if (!run.UsesDataHome()) GTEST_SKIP() << "the log folder of this target is not the XDG data home";
    run.Start({"-help"}, {{"XDG_DATA_HOME", ""}, {"HOME", ""}});
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_TRUE(std::filesystem::exists(run.WorkingDirectory() / "lumo_et_ft_bt_bridge.log"));
}

}  // namespace
}  // namespace bridge::fixtures
