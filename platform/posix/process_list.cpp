#include "platform/process_list.h"

namespace bridge::platform {

const char* const kSteamVrServerName = "vrserver";

bool IsProcessRunning(std::string_view) { return false; }

}  // namespace bridge::platform
