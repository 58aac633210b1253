#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/path_text.h"
#include "steamvr/registration.h"
#include "steamvr/untrusted_json.h"
#include "support/waiting_file.h"

namespace bridge::steamvr {
namespace {

namespace fs = std::filesystem;
using platform::PathText;

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWhole(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

Json ReadJson(const fs::path& file) { return Json::parse(ReadWhole(file)); }

// Every file below `root` with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            const std::u8string name = entry.path().lexically_relative(root).generic_u8string();
            files[std::string(name.begin(), name.end())] = ReadWhole(entry.path());
        }
    }
    return files;
}

// A user's SteamVR set-up in a temporary folder: openvrpaths.vrpath naming a config folder whose
// appconfig.json already registers another overlay program, with that program's autolaunch
// setting beside it, and an empty folder for the bridge.
class FakeSteamVr : public ::testing::Test {
protected:
    FakeSteamVr() {
        fs::create_directories(install_);
        WriteWhole(other_,
                   R"({"source": "builtin", "applications": [{"app_key": "other.program"}]})");
        Json paths = Json::object();
        paths["config"] = Json::array({PathText(config_)});
        paths["external_drivers"] = nullptr;
        paths["jsonid"] = "vrpathreg";
        paths["version"] = 1;
        WriteWhole(openVrPaths_, paths.dump(1, '\t'));
        // As SteamVR writes it, with keys before and after the list.
        Json appConfig = Json::object();
        appConfig["last_start"] = "1700000000";
        appConfig["manifest_paths"] = Json::array({PathText(other_)});
        appConfig["zoom"] = {{"level", 2.5}, {"list", {1, 2, 3}}};
        WriteWhole(AppConfig(), appConfig.dump(3));
        WriteWhole(config_ / "vrappconfig" / "other.program.vrappconfig",
                   "{\n   \"autolaunch\" : true,\n   \"last_launch_time\" : \"1700000000\"\n}\n");
        situation_.openVrPathsFile = openVrPaths_;
        situation_.bridgeFolder = install_;
    }
    ~FakeSteamVr() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path AppConfig() const { return config_ / "appconfig.json"; }
    fs::path VrAppConfig() const {
        return config_ / "vrappconfig" / "vantaro.lumo_et_ft_bt_bridge.vrappconfig";
    }
    fs::path Manifest() const { return install_ / "lumo_et_ft_bt_bridge.vrmanifest"; }
    Json ManifestPaths() const { return ReadJson(AppConfig())["manifest_paths"]; }

    void ExpectDone(const Outcome& outcome) const { EXPECT_FALSE(outcome.refused) << outcome.text; }

    static fs::path UniqueFolder() {
        std::random_device random;
        return fs::temp_directory_path() / ("bridge-steamvr-" + std::to_string(random()));
    }

    fs::path root_ = UniqueFolder();
    fs::path install_ = root_ / "install";
    fs::path config_ = root_ / "Steam" / "config";
    fs::path openVrPaths_ = root_ / "home" / "openvr" / "openvrpaths.vrpath";
    fs::path other_ = root_ / "other" / "other.vrmanifest";
    Situation situation_;
};

TEST_F(FakeSteamVr, EnableListsTheManifestSetsAutolaunchAndKeepsEverythingElse) {
    const std::string before = ReadWhole(AppConfig());
    const auto otherSettings = ReadWhole(config_ / "vrappconfig" / "other.program.vrappconfig");
    ExpectDone(Enable(situation_, Mode::Lumo));

    const Json appConfig = ReadJson(AppConfig());
    std::vector<std::string> keys;
    for (const auto& item : appConfig.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"last_start", "manifest_paths", "zoom"}));
    EXPECT_EQ(appConfig["manifest_paths"], Json::array({PathText(other_), PathText(Manifest())}));
    EXPECT_EQ(appConfig["zoom"], ReadJson(AppConfig().string() + ".bak")["zoom"]);
    EXPECT_EQ(ReadWhole(AppConfig().string() + ".bak"), before);
    EXPECT_EQ(ReadJson(VrAppConfig()),
              Json::parse(R"({"autolaunch": true, "last_launch_time": "0"})"));
    EXPECT_EQ(ReadWhole(config_ / "vrappconfig" / "other.program.vrappconfig"), otherSettings);

    const Json application = ReadJson(Manifest())["applications"][0];
    EXPECT_EQ(application["app_key"], "vantaro.lumo_et_ft_bt_bridge");
    EXPECT_EQ(application["arguments"], "-lumo");
    EXPECT_EQ(application["is_dashboard_overlay"], true);
}

TEST_F(FakeSteamVr, EnableTwiceGivesTheSameFilesAsOnce) {
    ExpectDone(Enable(situation_, Mode::LumoToVrc));
    const auto once = Snapshot(root_);
    const Outcome again = Enable(situation_, Mode::LumoToVrc);
    ExpectDone(again);
    EXPECT_EQ(Snapshot(root_), once);
    EXPECT_EQ(again.text.rfind("already enabled", 0), 0u) << again.text;
}

TEST_F(FakeSteamVr, StatusTellsRegistrationModeAndAutolaunch) {
    Outcome status = Status(situation_);
    ExpectDone(status);
    EXPECT_EQ(status.text, "registered: no\nautolaunch: off\n");

    ExpectDone(Enable(situation_, Mode::Lumo));
    ExpectDone(Enable(situation_, Mode::LumoToVrc));
    status = Status(situation_);
    EXPECT_EQ(status.text, "registered: yes\nmode: -lumo_to_vrc\nautolaunch: on\n");
    EXPECT_EQ(ManifestPaths().size(), 2u) << "a change of mode adds no second entry";

    // Status only reads, so SteamVR may run.
    situation_.steamVrRunning = true;
    EXPECT_EQ(Status(situation_).text, status.text);
}

TEST_F(FakeSteamVr, DisableRemovesOnlyTheBridge) {
    const auto before = Snapshot(root_);
    ExpectDone(Enable(situation_, Mode::Lumo));
    ExpectDone(Disable(situation_));

    EXPECT_EQ(ManifestPaths(), Json::array({PathText(other_)}));
    EXPECT_FALSE(fs::exists(VrAppConfig()));
    EXPECT_FALSE(fs::exists(Manifest()));
    auto after = Snapshot(root_);
    after.erase("Steam/config/appconfig.json.bak");
    // SteamVR's own files keep their content, formatting aside.
    EXPECT_EQ(ReadJson(AppConfig()), Json::parse(before.at("Steam/config/appconfig.json")));
    after.erase("Steam/config/appconfig.json");
    auto expected = before;
    expected.erase("Steam/config/appconfig.json");
    EXPECT_EQ(after, expected);

    const Outcome again = Disable(situation_);
    ExpectDone(again);
    EXPECT_EQ(again.text.rfind("already disabled", 0), 0u) << again.text;
    EXPECT_EQ(Status(situation_).text, "registered: no\nautolaunch: off\n");
}

TEST_F(FakeSteamVr, AnOlderInstallsPathIsReplacedWhereItStood) {
    const fs::path older = root_ / "old" / "lumo_et_ft_bt_bridge.vrmanifest";
    WriteWhole(older, R"({"applications": [{"app_key": "vantaro.lumo_et_ft_bt_bridge"}]})");
    Json appConfig = ReadJson(AppConfig());
    appConfig["manifest_paths"] = Json::array({PathText(older), PathText(other_), PathText(older)});
    WriteWhole(AppConfig(), appConfig.dump());

    EXPECT_NE(Status(situation_).text.find("another copy is: " + PathText(older)),
              std::string::npos);
    const Outcome outcome = Enable(situation_, Mode::Lumo);
    ExpectDone(outcome);
    EXPECT_EQ(ManifestPaths(), Json::array({PathText(Manifest()), PathText(other_)}));
    EXPECT_NE(outcome.text.find(PathText(older)), std::string::npos) << outcome.text;
}

TEST_F(FakeSteamVr, MissingAppConfigAndSettingsFolderAreCreated) {
    fs::remove(AppConfig());
    fs::remove_all(config_ / "vrappconfig");
    ExpectDone(Enable(situation_, Mode::Lumo));
    EXPECT_EQ(ManifestPaths(), Json::array({PathText(Manifest())}));
    EXPECT_TRUE(fs::exists(VrAppConfig()));
    EXPECT_FALSE(fs::exists(AppConfig().string() + ".bak")) << "nothing to keep";
}

TEST_F(FakeSteamVr, EntriesOfOtherShapesStayWhereTheyAre) {
    WriteWhole(AppConfig(), R"({"manifest_paths": [null, 7, {"a": "b"}, "relative.vrmanifest"]})");
    WriteWhole(VrAppConfig(), R"({"autolaunch": false, "extra": [1]})");
    ExpectDone(Enable(situation_, Mode::Lumo));
    const Json expected = Json::parse(R"([null, 7, {"a": "b"}, "relative.vrmanifest"])");
    Json withOurs = expected;
    withOurs.push_back(PathText(Manifest()));
    EXPECT_EQ(ManifestPaths(), withOurs);
    EXPECT_EQ(ReadJson(VrAppConfig()),
              Json::parse(R"({"autolaunch": true, "extra": [1], "last_launch_time": "0"})"));
}

TEST_F(FakeSteamVr, NothingChangesWhileSteamVrRunsOrWhereSteamVrCannotStartTheBridge) {
    const auto before = Snapshot(root_);
    situation_.steamVrRunning = true;
    for (const Outcome& outcome : {Enable(situation_, Mode::Lumo), Disable(situation_)}) {
        EXPECT_TRUE(outcome.refused);
        EXPECT_EQ(outcome.text, "SteamVR is running: close SteamVR first, then run this again");
    }
    situation_.steamVrRunning = false;
    situation_.bridgeFolderProblem = "SteamVR cannot start a program here: move it";
    const Outcome outcome = Enable(situation_, Mode::Lumo);
    EXPECT_TRUE(outcome.refused);
    EXPECT_EQ(outcome.text, situation_.bridgeFolderProblem);
    EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(FakeSteamVr, FilesThatCannotBeUsedAreLeftByteForByte) {
    struct Case {
        const char* name;
        bool appConfig;  // else the bridge's .vrappconfig
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"truncated", true, "{\n   \"manifest_paths\" : [\n      \"C:\\\\x", "does not parse"},
        {"not JSON", true, "\xff\xfe{\0}", "does not parse"},
        {"empty", true, "", "does not parse"},
        {"a list", true, R"(["a.vrmanifest"])", "does not hold a JSON object"},
        {"paths not a list", true, R"({"manifest_paths": "a.vrmanifest"})", "not a list"},
        {"too deep", true, std::string(100000, '[') + std::string(100000, ']'), "deeper"},
        {"too large", true, "{\"k\": \"" + std::string(2 << 20, 'x') + "\"}", "larger than"},
        {"settings truncated", false, "{\"autolaunch\": tr", "does not parse"},
        {"settings a number", false, "1", "does not hold a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWhole(c.appConfig ? AppConfig() : VrAppConfig(), c.bytes);
        const auto before = Snapshot(root_);
        for (const Outcome& outcome :
             {Enable(situation_, Mode::Lumo), Disable(situation_), Status(situation_)}) {
            EXPECT_TRUE(outcome.refused);
            EXPECT_NE(outcome.text.find(c.says), std::string::npos) << outcome.text;
            EXPECT_EQ(outcome.text.find('\n'), std::string::npos) << "one line: " << outcome.text;
        }
        EXPECT_EQ(Snapshot(root_), before);
        fs::remove(VrAppConfig());
        WriteWhole(AppConfig(), R"({"manifest_paths": []})");
    }
}

// A FIFO's open waits for a writer: the tool, and the installer waiting on it, would hang. Windows
// has no FIFOs in folders (its pipes' names are no paths SteamVR lists), so these cases run on
// POSIX only; the Windows file type check has its own test with a named pipe.
TEST_F(FakeSteamVr, ANameThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const fs::path listedPath = root_ / "other" / "waiting.vrmanifest";
    const fixtures::WaitingFile listed(listedPath);
    if (listed.Path() != listedPath) GTEST_SKIP() << "no FIFOs on this system";
    Json appConfig = ReadJson(AppConfig());
    appConfig["manifest_paths"] = Json::array({PathText(listedPath), PathText(other_)});
    WriteWhole(AppConfig(), appConfig.dump());
    auto before = Snapshot(root_);
    for (const Outcome& outcome : {Enable(situation_, Mode::Lumo), Status(situation_)}) {
        EXPECT_TRUE(outcome.refused);
        EXPECT_EQ(outcome.text, "appconfig.json lists " + PathText(listedPath) +
                                    ", which is not a regular file (a pipe, a device or a "
                                    "folder); everything was left as it is: take it out of "
                                    "manifest_paths, then run this again");
    }
    EXPECT_EQ(Snapshot(root_), before);
    // Disable reads no other program's manifest, so a bridge can always be taken out.
    ExpectDone(Disable(situation_));

    for (const fs::path& file : {openVrPaths_, AppConfig(), VrAppConfig()}) {
        SCOPED_TRACE(PathText(file));
        const std::string saved = ReadWhole(file);
        fs::remove(file);
        {
            const fixtures::WaitingFile waiting(file);
            ASSERT_EQ(waiting.Path(), file);
            before = Snapshot(root_);
            for (const Outcome& outcome :
                 {Enable(situation_, Mode::Lumo), Disable(situation_), Status(situation_)}) {
                EXPECT_TRUE(outcome.refused);
                EXPECT_EQ(outcome.text, PathText(file) +
                                            " is not a regular file (a pipe, a device or a "
                                            "folder) and was left as it is: mend it or move it "
                                            "away, then run this again");
            }
            EXPECT_EQ(Snapshot(root_), before);
        }
        WriteWhole(file, saved.empty() ? "{}" : saved);
    }
}

TEST_F(FakeSteamVr, WithoutSteamVrsConfigFolderNothingIsWritten) {
    const std::string notYet = "SteamVR has not run on this account yet";
    const std::string cases[] = {
        "",  // no openvrpaths.vrpath
        "{\"config\": ",
        R"({"config": []})",
        R"({"config": [7]})",
        R"({"config": "C:\\Steam\\config"})",
        R"({"config": ["relative/config"]})",
        "{\"config\": [\"" + PathText(root_ / "nowhere") + "\"]}",
    };
    for (const std::string& vrpath : cases) {
        SCOPED_TRACE(vrpath);
        if (vrpath.empty()) {
            fs::remove(openVrPaths_);
        } else {
            WriteWhole(openVrPaths_, vrpath);
        }
        const auto before = Snapshot(root_);
        for (const Outcome& outcome :
             {Enable(situation_, Mode::Lumo), Disable(situation_), Status(situation_)}) {
            EXPECT_TRUE(outcome.refused);
            EXPECT_EQ(outcome.text.rfind(notYet, 0), 0u) << outcome.text;
        }
        EXPECT_EQ(Snapshot(root_), before);
    }
    situation_.openVrPathsFile.clear();
    EXPECT_EQ(Enable(situation_, Mode::Lumo).text.rfind(notYet, 0), 0u);
}

}  // namespace
}  // namespace bridge::steamvr
