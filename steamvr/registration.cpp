/*
 * Adds, removes and reports the bridge's registration in SteamVR's JSON settings files. Each
 * public command runs its checked counterpart through Guarded, which turns exceptions into
 * refusals. The checked functions load appconfig.json and the bridge's .vrappconfig, take the
 * manifest list out of the former, change the values in memory and then write or remove only what
 * differs. A reason to stop travels up in the `refusal` string that the helpers share; it starts
 * empty, and a filled one ends the command. Enable and Disable touch the files in opposite orders,
 * which has to stay so.
 */
#include "steamvr/registration.h"

#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/path_text.h"
#include "steamvr/untrusted_json.h"

namespace bridge::steamvr {

namespace {

namespace fs = std::filesystem;
using platform::FileContent;
using platform::PathFromText;
using platform::PathText;

const std::string kCloseSteamVr = "SteamVR is running: close SteamVR first, then run this again";
const std::string kLeftAsItIs =
    " and was left as it is: mend it or move it away, then run this again";

// Another program's file, read only if it is a regular file: a FIFO put in its place would
// otherwise hold this tool, and the installer that runs it, for ever.
FileContent ReadSettingsFile(const fs::path& path) {
    // The size limit keeps a huge file from being taken into memory and parsed; such a file comes
    // back as TooLarge.
    return platform::ReadRegularFile(path, kMaxFileSize);
}

std::string NotRegular(const fs::path& path) {
    return PathText(path) + " is not a regular file (a pipe, a device or a folder)" + kLeftAsItIs;
}

// One of SteamVR's JSON settings files, as read; a missing file reads as an empty object.
struct SettingsFile {
    fs::path path;
    // False for a missing file: Enable then writes it in any case, and Disable has no .vrappconfig
    // to remove.
    bool exists = false;
    // The content exactly as read, so that the .bak copy keeps the file's own formatting, which a
    // dump of `value` would lose.
    std::string bytes;
    Json value = Json::object();
};

// The file, or nullopt with the refusal that names it; another program's JSON is never trusted.
std::optional<SettingsFile> LoadSettingsFile(const fs::path& path, std::string& refusal) {
    SettingsFile file;
    file.path = path;
    FileContent content = ReadSettingsFile(path);
    switch (content.state) {
        // No refusal: the empty object in `value` is what Enable builds a new file from.
        case FileContent::State::Missing: return file;
        case FileContent::State::NotRegular: refusal = NotRegular(path); return std::nullopt;
        case FileContent::State::Unreadable:
            refusal = PathText(path) +
                      " cannot be read: check that you may read and write it, then run "
                      "this again";
            return std::nullopt;
        case FileContent::State::TooLarge:
            refusal = PathText(path) + " is larger than " + std::to_string(kMaxFileSize / 1024) +
                      " KiB" + kLeftAsItIs;
            return std::nullopt;
        case FileContent::State::Read: break;
    }
    ParsedJson parsed = ParseUntrustedJson(content.bytes);
    if (!parsed.value) {
        refusal = PathText(path) + " does not parse as JSON (" + parsed.problem + ")" + kLeftAsItIs;
        return std::nullopt;
    }
    // Later code looks members up by name, and the JSON library throws when that is done on a list
    // or a number.
    if (!parsed.value->is_object()) {
        refusal = PathText(path) + " does not hold a JSON object" + kLeftAsItIs;
        return std::nullopt;
    }
    file.exists = true;
    file.bytes = std::move(content.bytes);
    file.value = std::move(*parsed.value);
    return file;
}

// SteamVR's config folder: the first entry of "config" in openvrpaths.vrpath.
std::optional<fs::path> FindConfigFolder(const Situation& situation, std::string& refusal) {
    // Fills in the refusal and hands back nullopt, so that each check below can leave with a
    // single return statement.
    const auto notYet = [&](const std::string& detail) {
        refusal = "SteamVR has not run on this account yet (" + detail +
                  "): start SteamVR once, close it, then run this again";
        return std::nullopt;
    };
    const fs::path& pathsFile = situation.openVrPathsFile;
    if (pathsFile.empty()) return notYet("the account's settings folder is unknown");
    FileContent content = ReadSettingsFile(pathsFile);
    if (content.state == FileContent::State::Missing) return notYet("no " + PathText(pathsFile));
    if (content.state == FileContent::State::NotRegular) {
        refusal = NotRegular(pathsFile);
        return std::nullopt;
    }
    // Both an unreadable and an oversized file end here.
    if (content.state != FileContent::State::Read) {
        return notYet(PathText(pathsFile) + " cannot be read");
    }
    const ParsedJson parsed = ParseUntrustedJson(content.bytes);
    // Points into `parsed`, which must therefore outlive it. It stays null when the text does not
    // parse, or when "config" is absent, not a list, empty, or starts with something other than a
    // string.
    const Json* config = nullptr;
    if (parsed.value && parsed.value->is_object()) {
        const auto found = parsed.value->find("config");
        if (found != parsed.value->end() && found->is_array() && !found->empty() &&
            found->front().is_string()) {
            config = &found->front();
        }
    }
    if (!config) return notYet(PathText(pathsFile) + " names no config folder");
    const fs::path folder = PathFromText(config->get_ref<const std::string&>());
    std::error_code error;
    // A relative path would depend on the folder this tool was started from. With the error_code,
    // a failing lookup counts as "not a directory" and does not throw.
    if (!folder.is_absolute() || !fs::is_directory(folder, error)) {
        return notYet("its config folder " + PathText(folder) + " does not exist");
    }
    return folder;
}

fs::path AppConfigPath(const fs::path& configFolder) { return configFolder / "appconfig.json"; }

// The suffix is joined on as text because the key itself holds a dot: replace_extension would take
// all that follows that dot for an extension and cut it off.
fs::path VrAppConfigPath(const fs::path& configFolder) {
    return configFolder / "vrappconfig" / (std::string(kAppKey) + ".vrappconfig");
}

// appconfig.json's list of manifests, or nullptr with the refusal when it holds something else.
Json* ManifestPaths(SettingsFile& appConfig, std::string& refusal) {
    // Looking up a missing key inserts null, which becomes an empty list here, in memory only. The
    // pointer returned leads into appConfig.value, so edits made through it are what
    // WriteAppConfig later writes; appConfig must not be moved or destroyed while it is in use.
    Json& paths = appConfig.value["manifest_paths"];
    if (paths.is_null()) paths = Json::array();
    if (!paths.is_array()) {
        refusal =
            PathText(appConfig.path) + " holds a manifest_paths that is not a list" + kLeftAsItIs;
        return nullptr;
    }
    return &paths;
}

// The comparison by text comes first because it works for files that do not exist: "/a/./b" and
// "/a/b" match. The file system is asked only after that, and finds two spellings of one file, for
// instance through a link. If it reports an error, as for a missing file, the paths count as
// different.
bool SamePath(const fs::path& a, const fs::path& b) {
    if (a.lexically_normal() == b.lexically_normal()) return true;
    std::error_code error;
    return fs::equivalent(a, b, error);
}

// The bridge's entry in the manifest `path`, if that is a readable manifest holding one. A listed
// name that is no regular file sets `refusal`: SteamVR would stall on it too, and the user should
// hear of it rather than have it passed over.
std::optional<Json> BridgeApplicationIn(const fs::path& path, std::string& refusal) {
    // A relative entry would be looked up from this tool's working folder, which says nothing
    // about the file meant.
    if (!path.is_absolute()) return std::nullopt;
    const FileContent content = ReadSettingsFile(path);
    if (content.state == FileContent::State::NotRegular) {
        refusal = "appconfig.json lists " + PathText(path) +
                  ", which is not a regular file (a pipe, a device or a folder); everything was "
                  "left as it is: take it out of manifest_paths, then run this again";
    }
    // Also reached with `refusal` just set, so nullopt alone does not mean "not ours": callers
    // have to look at `refusal` as well.
    if (content.state != FileContent::State::Read) return std::nullopt;
    const ParsedJson parsed = ParseUntrustedJson(content.bytes);
    if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
    const auto applications = parsed.value->find("applications");
    if (applications == parsed.value->end() || !applications->is_array()) return std::nullopt;
    for (const Json& application : *applications) {
        if (!application.is_object()) continue;
        const auto key = application.find("app_key");
        if (key != application.end() && key->is_string() &&
            key->get_ref<const std::string&>() == kAppKey) {
            // Returned as a copy, since `parsed` ends with this call.
            return application;
        }
    }
    return std::nullopt;
}

// The same mode gives the same text each time. Enable relies on that when it compares this text
// with the manifest's bytes to decide whether to write.
std::string ManifestText(Mode mode) {
    Json application = Json::object();
    application["app_key"] = std::string(kAppKey);
    application["launch_type"] = "binary";
    // Relative to the manifest, which lies beside the bridge.
    application["binary_path_windows"] = "lumo_et_ft_bt_bridge.exe";
    application["binary_path_linux"] = "lumo_et_ft_bt_bridge";
    // StatusChecked reads the mode back from this member.
    application["arguments"] = std::string(ModeOption(mode));
    // Only overlay applications can be started with SteamVR; the bridge draws none.
    application["is_dashboard_overlay"] = true;
    application["strings"]["en_us"]["name"] = "lumo_et_ft_bt_bridge";
    application["strings"]["en_us"]["description"] =
        "Eye, face and body tracking bridge for SteamVR and VRChat (" +
        std::string(ModeOption(mode)) + ")";
    Json manifest = Json::object();
    manifest["source"] = "builtin";
    manifest["applications"] = Json::array({application});
    return manifest.dump(3) + "\n";
}

std::string SettingsText(const Json& value) { return value.dump(3) + "\n"; }

// Puts the advice behind the platform's error text. On false, `refusal` is set and the caller has
// only to pass it on.
bool Write(const fs::path& path, const std::string& text, std::string& refusal) {
    std::string error;
    if (platform::ReplaceFileContent(path, text, error)) return true;
    refusal = error + ": check that you may write there, then run this again";
    return false;
}

// Writes appconfig.json after keeping the previous one as appconfig.json.bak.
bool WriteAppConfig(const SettingsFile& appConfig, std::string& refusal) {
    if (appConfig.exists) {
        fs::path backup = appConfig.path;
        // += adds no separator, unlike /, so appconfig.json becomes appconfig.json.bak in the same
        // folder.
        backup += ".bak";
        // When the backup fails, appconfig.json has not been touched. An earlier .bak is replaced,
        // so it holds the state before the latest write only.
        if (!Write(backup, appConfig.bytes, refusal)) return false;
    }
    return Write(appConfig.path, SettingsText(appConfig.value), refusal);
}

// A file that is already gone is no error for fs::remove and counts as removed.
bool Remove(const fs::path& path, std::string& refusal) {
    std::error_code error;
    fs::remove(path, error);
    if (!error) return true;
    refusal = "cannot remove " + PathText(path) + " (" + error.message() +
              "): check that you may write there, then run this again";
    return false;
}

Outcome Refused(std::string text) { return {true, std::move(text)}; }

// The checks and files every command needs.
struct Loaded {
    fs::path configFolder;
    SettingsFile appConfig;
    SettingsFile appSettings;  // the bridge's .vrappconfig
    Json* manifestPaths = nullptr;
};

// Reads both settings files before anything is written, so a damaged one stops the command while
// the other is still unchanged. The first problem ends the loading.
std::optional<Loaded> Load(const Situation& situation, std::string& refusal) {
    Loaded loaded;
    const auto config = FindConfigFolder(situation, refusal);
    if (!config) return std::nullopt;
    loaded.configFolder = *config;
    auto appConfig = LoadSettingsFile(AppConfigPath(*config), refusal);
    if (!appConfig) return std::nullopt;
    auto appSettings = LoadSettingsFile(VrAppConfigPath(*config), refusal);
    if (!appSettings) return std::nullopt;
    loaded.appConfig = std::move(*appConfig);
    loaded.appSettings = std::move(*appSettings);
    return loaded;
}

// Works in three stages: check and load, build the new list and settings in memory, then write the
// files that differ. Refusals in the first two stages leave the disk as it was.
Outcome EnableChecked(const Situation& situation, Mode mode) {
    if (!situation.bridgeFolderProblem.empty()) return Refused(situation.bridgeFolderProblem);
    if (situation.steamVrRunning) return Refused(kCloseSteamVr);
    std::string refusal;
    auto loaded = Load(situation, refusal);
    if (!loaded) return Refused(refusal);
    Json* paths = ManifestPaths(loaded->appConfig, refusal);
    if (!paths) return Refused(refusal);

    // The bridge's path takes the place of the first path that is ours or an older install's.
    const fs::path manifest = situation.bridgeFolder / kManifestFileName;
    // Copied now because the loop moves the entries out of `*paths`; the comparison that decides
    // about writing appconfig.json needs the old list.
    const Json before = *paths;
    Json kept = Json::array();
    bool placed = false;
    std::vector<std::string> replaced;
    // Say the list is [A, old, B, ours], where the manifest at old holds the bridge's key. A is
    // kept, old is noted in `replaced` and gives its place to our path, B is kept, and the last
    // entry is dropped as a duplicate: [A, ours, B]. Entries that are not strings stay where they
    // are.
    for (Json& entry : *paths) {
        if (entry.is_string()) {
            const std::string& text = entry.get_ref<const std::string&>();
            const fs::path path = PathFromText(text);
            const bool ours = SamePath(path, manifest);
            // Our own path is recognised without opening its file, so a manifest there that no
            // longer parses does not get in the way and is written anew below.
            const bool older = !ours && BridgeApplicationIn(path, refusal);
            // Looked at for each entry, while nothing has been written yet.
            if (!refusal.empty()) return Refused(refusal);
            if (ours || older) {
                if (!ours) replaced.push_back(text);
                if (!placed) kept.push_back(PathText(manifest));
                placed = true;
                continue;
            }
        }
        kept.push_back(std::move(entry));
    }
    if (!placed) kept.push_back(PathText(manifest));
    *paths = std::move(kept);

    Json& appSettings = loaded->appSettings.value;
    const Json settingsBefore = appSettings;
    appSettings["autolaunch"] = true;
    // A time that is already there is kept. Setting it each time would overwrite it and make a
    // repeated run count as a change.
    if (!appSettings.contains("last_launch_time")) appSettings["last_launch_time"] = "0";

    // The manifest first and the list last, so that SteamVR never lists a missing manifest.
    const std::string manifestText = ManifestText(mode);
    // A manifest that is missing or cannot be read counts as changed, so a write is attempted.
    const FileContent manifestNow = ReadSettingsFile(manifest);
    const bool manifestChanged =
        manifestNow.state != FileContent::State::Read || manifestNow.bytes != manifestText;
    // A refusal from here on leaves the earlier writes in place. Running the command again skips
    // the files that already match and goes on with the rest.
    if (manifestChanged && !Write(manifest, manifestText, refusal)) return Refused(refusal);
    const bool settingsChanged = !loaded->appSettings.exists || appSettings != settingsBefore;
    if (settingsChanged) {
        std::error_code error;
        // The vrappconfig folder may not exist yet. The error is not looked at, because the write
        // that follows reports whether the file could be put there.
        fs::create_directories(loaded->appSettings.path.parent_path(), error);
        if (!Write(loaded->appSettings.path, SettingsText(appSettings), refusal)) {
            return Refused(refusal);
        }
    }
    const bool listChanged = !loaded->appConfig.exists || *paths != before;
    if (listChanged && !WriteAppConfig(loaded->appConfig, refusal)) return Refused(refusal);

    Outcome outcome;
    if (!manifestChanged && !settingsChanged && !listChanged) {
        outcome.text = "already enabled: ";
    } else {
        outcome.text = "enabled: ";
    }
    outcome.text += "SteamVR starts the bridge in " + PathText(situation.bridgeFolder) + " with " +
                    std::string(ModeOption(mode)) +
                    " whenever it starts; it lists the bridge from its next start on\n";
    for (const std::string& older : replaced) {
        outcome.text += "replaced the registration of another copy: " + older + "\n";
    }
    return outcome;
}

// Matches by path alone and opens no listed manifest, so another copy's entry stays in the list.
// Every entry that leads to this folder's manifest goes, duplicates included.
Outcome DisableChecked(const Situation& situation) {
    if (situation.steamVrRunning) return Refused(kCloseSteamVr);
    std::string refusal;
    auto loaded = Load(situation, refusal);
    if (!loaded) return Refused(refusal);
    Json* paths = ManifestPaths(loaded->appConfig, refusal);
    if (!paths) return Refused(refusal);

    const fs::path manifest = situation.bridgeFolder / kManifestFileName;
    const Json before = *paths;
    Json kept = Json::array();
    for (Json& entry : *paths) {
        if (entry.is_string() &&
            SamePath(PathFromText(entry.get_ref<const std::string&>()), manifest)) {
            continue;
        }
        kept.push_back(std::move(entry));
    }
    *paths = std::move(kept);
    // A missing appconfig.json gives an empty list before and after, so it is not created just to
    // disable the bridge.
    const bool listChanged = *paths != before;
    // The list first, so that SteamVR never lists a missing manifest.
    if (listChanged && !WriteAppConfig(loaded->appConfig, refusal)) return Refused(refusal);
    if (loaded->appSettings.exists && !Remove(loaded->appSettings.path, refusal)) {
        return Refused(refusal);
    }
    std::error_code error;
    const bool manifestExists = fs::exists(manifest, error);
    if (manifestExists && !Remove(manifest, refusal)) return Refused(refusal);

    Outcome outcome;
    // These three values date from before the removals: `exists` still tells what Load found. One
    // of them being true means that this run changed something.
    outcome.text = listChanged || loaded->appSettings.exists || manifestExists
                       ? "disabled: SteamVR no longer starts the bridge in "
                       : "already disabled: SteamVR does not start the bridge in ";
    outcome.text += PathText(situation.bridgeFolder) + "\n";
    return outcome;
}

// Does not look at steamVrRunning, since nothing is written: the list that ManifestPaths may
// insert stays in memory.
Outcome StatusChecked(const Situation& situation) {
    std::string refusal;
    auto loaded = Load(situation, refusal);
    if (!loaded) return Refused(refusal);
    Json* paths = ManifestPaths(loaded->appConfig, refusal);
    if (!paths) return Refused(refusal);

    const fs::path manifest = situation.bridgeFolder / kManifestFileName;
    bool registered = false;
    std::string elsewhere;
    for (const Json& entry : *paths) {
        if (!entry.is_string()) continue;
        const fs::path path = PathFromText(entry.get_ref<const std::string&>());
        if (SamePath(path, manifest)) {
            registered = true;
        } else if (BridgeApplicationIn(path, refusal) && elsewhere.empty()) {
            // Only the first other copy is named. The manifests after it are still opened, because
            // the call stands before the test of `elsewhere`, so a later entry that is not a
            // regular file is reported too.
            elsewhere = PathText(path);
        }
        if (!refusal.empty()) return Refused(refusal);
    }
    Outcome outcome;
    if (registered) {
        outcome.text = "registered: yes\n";
        // Stands unless the manifest holds the bridge's entry with a text in "arguments". That
        // text is shown as stored, without comparing it with the known modes.
        std::string mode =
            "unknown (" + PathText(manifest) + " is missing or damaged; run enable again)";
        if (const auto application = BridgeApplicationIn(manifest, refusal)) {
            const auto arguments = application->find("arguments");
            if (arguments != application->end() && arguments->is_string()) {
                mode = arguments->get<std::string>();
            }
        }
        outcome.text += "mode: " + mode + "\n";
    } else {
        outcome.text = "registered: no";
        if (!elsewhere.empty()) outcome.text += " (another copy is: " + elsewhere + ")";
        outcome.text += "\n";
    }
    const Json& appSettings = loaded->appSettings.value;
    const auto autolaunch = appSettings.find("autolaunch");
    // Only the JSON value true counts as on; a missing member, the string "true" or the number 1
    // reads as off.
    const bool on =
        autolaunch != appSettings.end() && autolaunch->is_boolean() && autolaunch->get<bool>();
    outcome.text += on ? "autolaunch: on\n" : "autolaunch: off\n";
    return outcome;
}

// The boundary for what the file system and the JSON library throw.
template <typename Command>
Outcome Guarded(Command command) {
    // What was written before the exception stays written, hence "nothing more" in the text.
    try {
        return command();
    } catch (const std::exception& error) {
        return Refused(std::string("failed: ") + error.what() + "; nothing more was changed");
    }
}

}  // namespace

// Goes into the manifest as the bridge's argument. ReadRequest in main.cpp compares with the same
// two spellings, so a change here needs one there.
std::string_view ModeOption(Mode mode) { return mode == Mode::Lumo ? "-lumo" : "-lumo_to_vrc"; }

Outcome Enable(const Situation& situation, Mode mode) {
    return Guarded([&] { return EnableChecked(situation, mode); });
}

Outcome Disable(const Situation& situation) {
    return Guarded([&] { return DisableChecked(situation); });
}

Outcome Status(const Situation& situation) {
    return Guarded([&] { return StatusChecked(situation); });
}

}  // namespace bridge::steamvr
