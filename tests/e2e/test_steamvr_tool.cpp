// lumo_et_ft_bt_bridge_steamvr as users run it: the real program beside a copy of the bridge,
// against a SteamVR set-up in the test's folder that already registers another program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "support/bridge_run.h"

namespace bridge::fixtures {
namespace {

namespace fs = std::filesystem;

void WriteWhole(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A JSON string holding `text`.
std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string WithoutCarriageReturns(std::string text) {
    return std::regex_replace(text, std::regex("\r\n"), "\n");
}

struct ToolResult {
    int exitCode = -1;
    std::string output;  // standard output
    std::string error;   // standard error
};

class SteamVrTool : public ::testing::Test {
protected:
    SteamVrTool() {
        run_.UseCopyIn(install_);
        const fs::path tool = target_.steamVrToolCommand.back();
        fs::copy_file(tool, install_ / tool.filename());
        toolCommand_ = target_.steamVrToolCommand;
        toolCommand_.back() = (install_ / tool.filename()).string();

        WriteWhole(other_,
                   R"({"source": "builtin", "applications": [{"app_key": "other.program"}]})");
        WriteWhole(AppConfig(), "{\n   \"manifest_paths\" : [ " + JsonString(Path(other_)) +
                                    " ],\n   \"other_key\" : 1\n}\n");
        if (target_.fixedOpenVrDirectory.empty()) {
            openVrDirectory_ = run_.Root() / "home" / ".config" / "openvr";
            environment_["XDG_CONFIG_HOME"] = (run_.Root() / "home" / ".config").string();
        } else {
            openVrDirectory_ = target_.fixedOpenVrDirectory;
        }
        WriteWhole(OpenVrPaths(), "{\n\t\"config\" : [ " + JsonString(Path(config_)) +
                                      " ],\n\t\"jsonid\" : \"vrpathreg\",\n\t\"version\" : 1\n}\n");
    }
    ~SteamVrTool() override {
        // The prefix's own file, when the programs run under Wine.
        std::error_code ignored;
        fs::remove(OpenVrPaths(), ignored);
    }

    std::string Path(const fs::path& path) const { return target_.ProgramPath(path); }
    fs::path AppConfig() const { return config_ / "appconfig.json"; }
    fs::path VrAppConfig() const {
        return config_ / "vrappconfig" / "vantaro.lumo_et_ft_bt_bridge.vrappconfig";
    }
    fs::path Manifest() const { return install_ / "lumo_et_ft_bt_bridge.vrmanifest"; }
    fs::path OpenVrPaths() const { return openVrDirectory_ / "openvrpaths.vrpath"; }

    ToolResult Tool(const std::vector<std::string>& arguments) {
        const fs::path output = run_.Root() / "tool-output.txt";
        const fs::path error = run_.Root() / "tool-error.txt";
        // Standard error apart from standard output.
        std::vector<std::string> command{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", error.string()};
        command.insert(command.end(), toolCommand_.begin(), toolCommand_.end());
        command.insert(command.end(), arguments.begin(), arguments.end());
        ChildProcess tool(command, LaunchOptions{run_.Root(), environment_, output});
        ToolResult result;
        result.exitCode = tool.Wait(std::chrono::seconds(30)).value_or(-1);
        result.output = WithoutCarriageReturns(ReadFile(output));
        result.error = WithoutCarriageReturns(ReadFile(error));
        return result;
    }

    // Python's reading of a file the tool wrote; empty when it holds what it should.
    std::string Check(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{"python3", STEAMVR_FILES_CHECK};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const fs::path output = run_.Root() / "check-output.txt";
        const int exitCode = ChildProcess(command, LaunchOptions{run_.Root(), {}, output})
                                 .Wait(std::chrono::seconds(30))
                                 .value_or(-1);
        return exitCode == 0 ? "" : "exit " + std::to_string(exitCode) + ": " + ReadFile(output);
    }

    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (const fs::path& folder : {config_, install_}) {
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path());
            }
        }
        return files;
    }

    BridgeRun run_;
    Target target_ = run_.GetTarget();
    std::vector<std::string> toolCommand_;
    std::map<std::string, std::string> environment_;
    fs::path install_ = run_.Root() / "install";
    fs::path config_ = run_.Root() / "Steam" / "config";
    fs::path other_ = run_.Root() / "other" / "other.vrmanifest";
    fs::path openVrDirectory_;
};

TEST_F(SteamVrTool, EnableStatusAndDisableKeepTheOtherProgramsRegistration) {
    const std::string original = ReadFile(AppConfig());
    ToolResult result = Tool({"status"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_EQ(result.output, "registered: no\nautolaunch: off\n");

    result = Tool({"enable"});
    ASSERT_EQ(result.exitCode, 0) << result.error;
    EXPECT_EQ(result.output.rfind("enabled: ", 0), 0u) << result.output;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Check({"manifest", Manifest().string(), "-lumo"}), "");
    EXPECT_EQ(Check({"paths", AppConfig().string(), Path(other_), Path(Manifest())}), "");
    EXPECT_EQ(Check({"autolaunch", VrAppConfig().string()}), "");
    EXPECT_EQ(ReadFile(AppConfig().string() + ".bak"), original);

    const auto once = Files();
    result = Tool({"enable", "-lumo"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_EQ(result.output.rfind("already enabled: ", 0), 0u) << result.output;
    EXPECT_EQ(Files(), once) << "enable twice gives the files of enable once";

    EXPECT_EQ(Tool({"status"}).output, "registered: yes\nmode: -lumo\nautolaunch: on\n");
    EXPECT_EQ(Tool({"enable", "-lumo_to_vrc"}).exitCode, 0);
    EXPECT_EQ(Check({"manifest", Manifest().string(), "-lumo_to_vrc"}), "");
    EXPECT_EQ(Check({"paths", AppConfig().string(), Path(other_), Path(Manifest())}), "");

    result = Tool({"disable"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_EQ(Check({"paths", AppConfig().string(), Path(other_)}), "");
    EXPECT_FALSE(fs::exists(VrAppConfig()));
    EXPECT_FALSE(fs::exists(Manifest()));
    EXPECT_EQ(Tool({"status"}).output, "registered: no\nautolaunch: off\n");
}

TEST_F(SteamVrTool, WhileSteamVrRunsOnlyStatusAnswersAndNothingChanges) {
    run_.StartSteamVr();
    const auto before = Files();
    for (const char* command : {"enable", "disable"}) {
        const ToolResult result = Tool({command});
        EXPECT_EQ(result.exitCode, 1) << command;
        EXPECT_EQ(result.error, "SteamVR is running: close SteamVR first, then run this again\n");
        EXPECT_EQ(result.output, "");
    }
    EXPECT_EQ(Tool({"status"}).exitCode, 0);
    EXPECT_EQ(Files(), before);
}

TEST_F(SteamVrTool, AnAppConfigThatDoesNotParseIsLeftByteForByte) {
    const std::string broken = "{\n   \"manifest_paths\" : [\n      \"C:\\\\Program Files";
    WriteWhole(AppConfig(), broken);
    const ToolResult result = Tool({"enable"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.error.find("appconfig.json does not parse as JSON"), std::string::npos)
        << result.error;
    EXPECT_EQ(std::count(result.error.begin(), result.error.end(), '\n'), 1) << result.error;
    EXPECT_EQ(ReadFile(AppConfig()), broken);
    EXPECT_FALSE(fs::exists(AppConfig().string() + ".bak"));
    EXPECT_FALSE(fs::exists(Manifest()));
}

TEST_F(SteamVrTool, AnOlderInstallsRegistrationIsReplaced) {
    const fs::path older = run_.Root() / "old" / "lumo_et_ft_bt_bridge.vrmanifest";
    WriteWhole(older, R"({"applications": [{"app_key": "vantaro.lumo_et_ft_bt_bridge"}]})");
    WriteWhole(AppConfig(), "{\"manifest_paths\": [" + JsonString(Path(older)) + ", " +
                                JsonString(Path(other_)) + "]}");
    const ToolResult result = Tool({"enable"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_NE(result.output.find(Path(older)), std::string::npos) << result.output;
    EXPECT_EQ(Check({"paths", AppConfig().string(), Path(Manifest()), Path(other_)}), "");
}

TEST_F(SteamVrTool, WithoutSteamVrsPathsFileItRefuses) {
    fs::remove(OpenVrPaths());
    const ToolResult result = Tool({"enable"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error.rfind("SteamVR has not run on this account yet", 0), 0u) << result.error;
}

TEST_F(SteamVrTool, WrongUsageShowsTheUsage) {
    const std::vector<std::string> cases[] = {
        {}, {"enable", "-vive"}, {"enable", "-lumo", "-lumo"}, {"status", "now"}, {"register"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const ToolResult result = Tool(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.error.rfind("usage: lumo_et_ft_bt_bridge_steamvr enable", 0), 0u);
        EXPECT_EQ(result.output, "");
    }
}

}  // namespace
}  // namespace bridge::fixtures
