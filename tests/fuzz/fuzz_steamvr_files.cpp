// Feeds arbitrary bytes as one of the files lumo_et_ft_bt_bridge_steamvr reads (openvrpaths.vrpath,
// appconfig.json, the bridge's .vrappconfig, another program's manifest listed in appconfig.json)
// and runs status over them, and for one input in eight enable and disable too (each write is
// flushed to the disk, which is slow). Besides crashes, leaks and undefined behaviour it checks
// that a refused enable leaves the file as it was.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "steamvr/registration.h"

namespace {

namespace fs = std::filesystem;

void Expect(bool condition) {
    if (!condition) __builtin_trap();
}

void WriteWhole(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<long>(bytes.size()));
}

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A SteamVR set-up in a folder of this process, rebuilt before each input.
struct SetUp {
    fs::path root = fs::temp_directory_path() / ("fuzz-steamvr-" + std::to_string(::getpid()));
    fs::path config = root / "config";
    fs::path install = root / "install";
    fs::path vrpath = root / "openvrpaths.vrpath";
    fs::path appConfig = config / "appconfig.json";
    fs::path vrAppConfig = config / "vrappconfig" / "vantaro.lumo_et_ft_bt_bridge.vrappconfig";
    fs::path other = root / "other.vrmanifest";

    SetUp() {
        fs::create_directories(config / "vrappconfig");
        fs::create_directories(install);
    }

    void Reset() {
        fs::remove(install / "lumo_et_ft_bt_bridge.vrmanifest");
        fs::remove(vrAppConfig);
        fs::remove(config / "appconfig.json.bak");
        WriteWhole(vrpath, "{\"config\": [\"" + config.string() + "\"]}");
        WriteWhole(appConfig, "{\"manifest_paths\": [\"" + other.string() + "\"]}");
        WriteWhole(other, R"({"applications": [{"app_key": "other.program"}]})");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    static SetUp setUp;
    if (size == 0) return 0;
    setUp.Reset();
    const fs::path targets[] = {setUp.vrpath, setUp.appConfig, setUp.vrAppConfig, setUp.other};
    const fs::path& target = targets[input[0] % 4];
    const std::string_view content(reinterpret_cast<const char*>(input) + 1, size - 1);
    WriteWhole(target, content);

    bridge::steamvr::Situation situation;
    situation.openVrPathsFile = setUp.vrpath;
    situation.bridgeFolder = setUp.install;
    bridge::steamvr::Status(situation);
    if (input[0] / 4 % 8 != 0) return 0;
    const bridge::steamvr::Outcome enabled =
        bridge::steamvr::Enable(situation, bridge::steamvr::Mode::Lumo);
    if (enabled.refused) Expect(ReadWhole(target) == content);
    bridge::steamvr::Disable(situation);
    return 0;
}
