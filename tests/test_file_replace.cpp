// Files shared with other programs: read only when regular, replaced whole.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "support/temp_dir.h"
#include "support/waiting_file.h"

namespace bridge::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's content, or nothing when it cannot be opened at this moment: on Windows a file that
// is being replaced can refuse to open ("DeleteFileW function": delete pending).
std::optional<std::string> ReadIfOpen(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

TEST(FileReplace, TwoRunsAtOnceLeaveOneOfTheirFilesWhole) {
    const fixtures::TempDir folder;
    const fs::path file = folder.Path() / "appconfig.json";
    // Large enough that a write is still under way when the other run renames.
    const std::string contents[] = {std::string(512 * 1024, 'a'), std::string(512 * 1024, 'b')};
    // Another run's temporary file, half written under the name a fixed scheme would use: neither
    // removed nor moved over the file.
    const fs::path othersTemporary = file.string() + ".bridge-tmp";
    std::ofstream(othersTemporary, std::ios::binary) << "{\"manifest_paths\": [";
    std::string error;
    ASSERT_TRUE(ReplaceFileContent(file, contents[0], error)) << error;
    EXPECT_EQ(ReadWhole(othersTemporary), "{\"manifest_paths\": [");
    EXPECT_EQ(ReadWhole(file), contents[0]);
    fs::remove(othersTemporary);

    std::atomic<int> running = 2;
    const auto run = [&](const std::string& content) {
        for (int round = 0; round < 40; ++round) {
            std::string ignored;
            // Windows may refuse one of two moves that meet (a sharing violation), or a move
            // while the reader below has the file open; the file is then the other's. What must
            // never happen is a mix or a cut.
            ReplaceFileContent(file, content, ignored);
        }
        --running;
    };
    std::thread first(run, contents[0]);
    std::thread second(run, contents[1]);
    // What SteamVR would read at any moment meanwhile.
    std::string seen = contents[0];
    while (running > 0 && (seen == contents[0] || seen == contents[1])) {
        if (const auto now = ReadIfOpen(file)) seen = *now;
    }
    first.join();
    second.join();
    EXPECT_TRUE(seen == contents[0] || seen == contents[1])
        << "read a file of " << seen.size() << " bytes, not either run's";
    const std::string result = ReadWhole(file);
    EXPECT_TRUE(result == contents[0] || result == contents[1])
        << "left a file of " << result.size() << " bytes, not either run's";
    EXPECT_EQ(FilesIn(folder.Path()), std::vector<fs::path>{file}) << "no temporary file is left";
}

TEST(FileReplace, WhatIsNoRegularFileIsNeitherReadNorReplaced) {
    const fixtures::TempDir folder;
    const fs::path regular = folder.Path() / "settings.json";
    std::ofstream(regular, std::ios::binary) << "12345";

    struct Case {
        const char* name;
        fs::path path;
        std::size_t maxSize;
        FileContent::State state;
        std::string bytes;
    };
    const fixtures::WaitingFile fifo(folder.Path() / "fifo.json");
    ASSERT_FALSE(fifo.Path().empty());
    const Case cases[] = {
        {"regular", regular, 5, FileContent::State::Read, "12345"},
        {"larger than asked", regular, 4, FileContent::State::TooLarge, ""},
        {"missing", folder.Path() / "none.json", 5, FileContent::State::Missing, ""},
        {"in a missing folder", folder.Path() / "none" / "a.json", 5, FileContent::State::Missing,
         ""},
        {"a folder", folder.Path(), 5, FileContent::State::NotRegular, ""},
        // Opening it would wait for a writer for ever.
        {"a FIFO or a pipe", fifo.Path(), 5, FileContent::State::NotRegular, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileContent content = ReadRegularFile(c.path, c.maxSize);
        EXPECT_EQ(content.state, c.state);
        EXPECT_EQ(content.bytes, c.bytes);
    }

    std::string error;
    EXPECT_FALSE(ReplaceFileContent(folder.Path(), "{}", error));
    EXPECT_NE(error, "");
}

}  // namespace
}  // namespace bridge::platform
