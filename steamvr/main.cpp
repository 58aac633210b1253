// lumo_et_ft_bt_bridge_steamvr: registers the bridge beside it with SteamVR's startup list.
#include <cstdio>
#include <optional>

#include "platform/command_line.h"
#include "platform/executable_path.h"
#include "platform/process_list.h"
#include "platform/steamvr_files.h"
#include "steamvr/registration.h"

namespace {

// The exit codes. kRefused covers an unknown program folder as well as a command that was refused.
constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kWrongUsage = 2;

const char* const kUsage =
    "usage: lumo_et_ft_bt_bridge_steamvr enable [-lumo | -lumo_to_vrc]\n"
    "       lumo_et_ft_bt_bridge_steamvr disable\n"
    "       lumo_et_ft_bt_bridge_steamvr status\n"
    "  enable   SteamVR starts the bridge beside this program whenever SteamVR starts, in the\n"
    "           given mode (-lumo unless told); SteamVR lists it from its next start on\n"
    "  disable  SteamVR no longer starts it\n"
    "  status   whether SteamVR starts it, in which mode, and whether autolaunch is on\n"
    "Close SteamVR before enable or disable.\n";

enum class Command { Enable, Disable, Status };

// The defaults are the answer to "status" and the mode of a bare "enable", so ReadRequest sets
// only what differs from them.
struct Request {
    Command command = Command::Status;
    bridge::steamvr::Mode mode = bridge::steamvr::Mode::Lumo;
};

// Index 0 is counted too, so "enable -lumo" has a count of 3. The count is compared exactly:
// "status" with one word more, or "enable" with an unknown mode, falls through to nullopt and ends
// in the usage text.
std::optional<Request> ReadRequest(const bridge::platform::CommandLine& commandLine) {
    const int count = commandLine.Count();
    Request request;
    if (count == 2 && commandLine.Equals(1, "status")) return request;
    if (count == 2 && commandLine.Equals(1, "disable")) {
        request.command = Command::Disable;
        return request;
    }
    if ((count == 2 || count == 3) && commandLine.Equals(1, "enable")) {
        request.command = Command::Enable;
        if (count == 2 || commandLine.Equals(2, "-lumo")) return request;
        if (commandLine.Equals(2, "-lumo_to_vrc")) {
            request.mode = bridge::steamvr::Mode::LumoToVrc;
            return request;
        }
    }
    return std::nullopt;
}

}  // namespace

// Runs one command from start to end: read the request, gather the Situation, call the matching
// function of registration.h, print its outcome. Everything about the machine is found out before
// the command starts.
int bridge::platform::ProgramMain(const CommandLine& commandLine) {
    const std::optional<Request> request = ReadRequest(commandLine);
    if (!request) {
        std::fputs(kUsage, stderr);
        return kWrongUsage;
    }
    // The bridge this program registers is always the one in its own folder.
    const std::filesystem::path executable = ExecutablePath();
    // Without the folder there is no manifest path to write or compare, so even status stops here.
    if (executable.empty()) {
        std::fputs("cannot tell which folder this program is in: start it by its full path\n",
                   stderr);
        return kRefused;
    }
    steamvr::Situation situation;
    situation.openVrPathsFile = OpenVrPathsFile();
    situation.bridgeFolder = executable.parent_path();
    // Filled in for each command, but only Enable refuses because of it, so a registration can
    // still be removed or shown from such a folder.
    situation.bridgeFolderProblem = SteamVrProgramFolderProblem(situation.bridgeFolder);
    // Only the commands that write need to know; SteamVR may write the same files while it runs.
    if (request->command != Command::Status) {
        situation.steamVrRunning = IsProcessRunning(kSteamVrServerName);
    }
    steamvr::Outcome outcome;
    switch (request->command) {
        case Command::Enable: outcome = steamvr::Enable(situation, request->mode); break;
        case Command::Disable: outcome = steamvr::Disable(situation); break;
        case Command::Status: outcome = steamvr::Status(situation); break;
    }
    if (outcome.refused) {
        // A refusal's text has no line end, so it is added here; the text of a finished command
        // brings its own. The text may hold paths, so it is passed as an argument and not as the
        // format.
        std::fprintf(stderr, "%s\n", outcome.text.c_str());
        return kRefused;
    }
    std::fputs(outcome.text.c_str(), stdout);
    return kDone;
}
