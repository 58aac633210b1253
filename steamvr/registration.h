#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bridge::steamvr {

// How SteamVR starts the bridge: the bridge's own command-line option.
enum class Mode { Lumo, LumoToVrc };
std::string_view ModeOption(Mode mode);

// The bridge's key in SteamVR's application list and its settings file names.
inline constexpr std::string_view kAppKey = "vantaro.lumo_et_ft_bt_bridge";
inline constexpr std::string_view kManifestFileName = "lumo_et_ft_bt_bridge.vrmanifest";

// What the tool found out about the machine before it acts.
struct Situation {
    std::filesystem::path openVrPathsFile;  // where SteamVR keeps it; empty: the system cannot tell
    std::filesystem::path bridgeFolder;     // absolute; holds the bridge's executable
    bool steamVrRunning = false;
    std::string bridgeFolderProblem;  // why SteamVR would not start a program there; empty: none
};

// The end of a command: refused, with one line saying why and what to do; or done, with the
// lines for standard output.
struct Outcome {
    bool refused = false;
    std::string text;
};

// Registers the bridge with SteamVR: writes the manifest beside the bridge, lists its path in
// the config folder's appconfig.json (in place of an older install's path, if there is one) and
// sets autolaunch in its .vrappconfig. Files that would not change are not written, so a second
// run changes nothing. Refused while SteamVR runs, without SteamVR's config folder, when one of
// the two files does not parse (both are then left as they are), and where SteamVR would not start
// the bridge. Never throws.
Outcome Enable(const Situation& situation, Mode mode);

// Removes the bridge's manifest path from appconfig.json, its .vrappconfig and its manifest;
// everything else stays. Refused as Enable is, except for the bridge's folder. Never throws.
Outcome Disable(const Situation& situation);

// Whether the bridge is registered, in which mode, and whether autolaunch is on; reads only, so
// it may run beside SteamVR. Never throws.
Outcome Status(const Situation& situation);

}  // namespace bridge::steamvr
