#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/win32/windows_include.h"

namespace bridge::platform {
namespace {

namespace fs = std::filesystem;

// Children end by themselves after this long, should the test program die before ending them.
constexpr const wchar_t* kChildLifetimeSeconds = L"60";

// Five lower-case letters from our process id: runs side by side never see each other's children.
std::string RunTag() {
    std::string tag;
    auto value = static_cast<unsigned>(::GetCurrentProcessId());
    for (int i = 0; i < 5; ++i, value /= 26) tag += static_cast<char>('a' + value % 26);
    return tag;
}

// The pattern with every '%' replaced by the run tag.
std::string Named(std::string_view pattern) {
    static const std::string tag = RunTag();
    std::string name;
    for (char c : pattern) {
        if (c == '%') {
            name += tag;
        } else {
            name += c;
        }
    }
    return name;
}

// A started child process, ended when it goes out of scope.
class Child {
public:
    explicit Child(HANDLE process) : process_(process) {}
    Child(Child&& other) noexcept : process_(std::exchange(other.process_, nullptr)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        Stop();
        if (process_ != nullptr) ::CloseHandle(process_);
    }

    bool Started() const { return process_ != nullptr; }

    // Ends the process and waits for its end, keeping the handle: the process object lives on.
    void Stop() {
        if (process_ == nullptr) return;
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, 5000);
    }

private:
    HANDLE process_;
};

// How a test program gets its name.
enum class Launch {
    kCopy,                // a copy of the sleeping program under the name
    kOtherFirstArgument,  // a copy, started with a command line whose first word names another file
};

class ProcessListTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code error;
        folder_ = fs::temp_directory_path(error) / ("bridge_process_list_" + Named("%"));
        fs::remove_all(folder_, error);
        ASSERT_TRUE(fs::create_directories(folder_, error)) << error.message();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    Child Start(const std::string& name, Launch launch = Launch::kCopy,
                const fs::path& folder = {}) {
        const fs::path program = (folder.empty() ? folder_ : folder) / name;
        if (!fs::exists(program)) fs::copy_file(BRIDGE_SLEEPING_PROGRAM, program);
        std::wstring firstWord = program.wstring();
        if (launch == Launch::kOtherFirstArgument) firstWord += L"_alias";
        std::wstring commandLine =
            L"\"" + firstWord + L"\" --seconds " + std::wstring(kChildLifetimeSeconds);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        // No console: one would be a console host process that inherits the test's output and
        // may outlive the child, keeping the pipe that ctest reads open.
        const BOOL created =
            ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             DETACHED_PROCESS, nullptr, nullptr, &startup, &started);
        EXPECT_TRUE(created) << "cannot start " << program << ": " << ::GetLastError();
        if (!created) return Child(nullptr);
        ::CloseHandle(started.hThread);
        return Child(started.hProcess);
    }

    fs::path folder_;
};

TEST_F(ProcessListTest, MatchesWholeExecutableNameWithLetterCase) {
    struct Case {
        std::vector<const char*> running;
        const char* query;
        bool expected;
        const char* what;
        Launch launch = Launch::kCopy;
    };
    const Case cases[] = {
        {{"%_probe.exe"}, "%_probe.exe", true, "exact name"},
        {{"%_probe.exe"}, "%_Probe.exe", false, "other letter case"},
        {{"%_probe.exe"}, "%_probe.EXE", false, "other letter case of the extension"},
        {{"%_probe.exe"}, "%_probe", false, "without the extension"},
        {{"%_probe.exe.exe"}, "%_probe.exe", false, "query is a prefix of the running name"},
        {{"x%_probe.exe"}, "%_probe.exe", false, "running name ends with the query"},
        {{"%_probe.exe"}, "%_probe.exe.exe", false, "running name is a prefix of the query"},
        {{"%_probe.exe", "%_probe.exe", "%_probe.exe"}, "%_probe.exe", true, "several"},
        {{"%_a_long_program_name.exe"}, "%_a_long_program_name.exe", true, "a long name"},
        {{"%_probe.exe"},
         "%_probe.exe",
         true,
         "first word names another file",
         Launch::kOtherFirstArgument},
        {{"%_probe.exe"},
         "%_probe.exe_alias",
         false,
         "only the first word has the name",
         Launch::kOtherFirstArgument},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const fs::path caseFolder = folder_ / std::to_string(i);  // each case installs afresh
        fs::create_directory(caseFolder);
        std::vector<Child> children;
        for (const char* running : c.running) {
            children.push_back(Start(Named(running), c.launch, caseFolder));
            ASSERT_TRUE(children.back().Started()) << c.what;
        }
        const std::string query = Named(c.query);
        EXPECT_EQ(IsProcessRunning(query), c.expected) << c.what;
        EXPECT_EQ(IsProcessRunning(query), c.expected) << c.what << ", asked again";
    }
}

TEST_F(ProcessListTest, NothingRunsUnderAnEmptyOrUnusedName) {
    EXPECT_FALSE(IsProcessRunning(""));
    EXPECT_FALSE(IsProcessRunning(Named("%_never_started.exe")));
}

TEST_F(ProcessListTest, AnswerFollowsTheFoundProcessEnding) {
    const std::string name = Named("%_probe.exe");
    Child first = Start(name);
    ASSERT_TRUE(IsProcessRunning(name));  // remembers `first`
    Child second = Start(name);
    first.Stop();
    EXPECT_TRUE(IsProcessRunning(name)) << "the other one still runs";
    second.Stop();
    EXPECT_FALSE(IsProcessRunning(name));
    EXPECT_FALSE(IsProcessRunning(name)) << "asked again";
}

// Two threads look for processes of their own, each with a finder: what one remembers never
// stands for the other's answer.
TEST_F(ProcessListTest, EachFinderRemembersItsOwnProcess) {
    const std::string oneName = Named("%_one.exe");
    const std::string otherName = Named("%_other.exe");
    Child one = Start(oneName);
    Child other = Start(otherName);
    ProcessFinder first;
    ProcessFinder second;
    ASSERT_TRUE(first.Find(oneName));
    ASSERT_TRUE(second.Find(otherName));
    one.Stop();
    EXPECT_FALSE(first.Find(oneName));
    EXPECT_TRUE(second.Find(otherName)) << "the other finder's process still runs";
    EXPECT_FALSE(second.Find(oneName));
    other.Stop();
    EXPECT_FALSE(second.Find(otherName));
}

// An ended process whose handle somebody still holds can still be opened by its id, but it is in
// no snapshot, so it must not count.
TEST_F(ProcessListTest, EndedProcessWithAnOpenHandleCountsAsNotRunning) {
    const std::string name = Named("%_ended.exe");
    Child child = Start(name);
    ASSERT_TRUE(IsProcessRunning(name));
    child.Stop();  // the handle stays open until `child` goes out of scope
    EXPECT_FALSE(IsProcessRunning(name));
}

}  // namespace
}  // namespace bridge::platform
