#include "platform/process_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/wait_until.h"

extern char** environ;

namespace bridge::platform {
namespace {

namespace fs = std::filesystem;

// Children end by themselves after this long, should the test binary die before reaping them.
constexpr const char* kChildLifetimeSeconds = "60";

// Five lower-case letters from our pid: test runs side by side never see each other's children.
std::string RunTag() {
    std::string tag;
    auto value = static_cast<unsigned>(::getpid());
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

// A started child process, killed and reaped when it goes out of scope.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() { Stop(); }

    pid_t Pid() const { return pid_; }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

Child Spawn(const fs::path& program, std::vector<std::string> arguments, int standardInput = -1) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (standardInput >= 0) ::posix_spawn_file_actions_adddup2(&actions, standardInput, 0);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "cannot start " << program;
    return Child(error == 0 ? pid : -1);
}

std::string ReadProcFile(pid_t pid, const char* file) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/" + file);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The state letter of /proc/PID/stat ('S', 'Z', ...), or '?' when it cannot be read.
char ProcessState(pid_t pid) {
    const std::string stat = ReadProcFile(pid, "stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// posix_spawn may return while the kernel still sets up the new program (its comm and arguments),
// so wait until the child shows both.
bool WaitUntilExecuted(pid_t pid, const std::string& name) {
    return fixtures::WaitUntil([&] {
        return ReadProcFile(pid, "comm") == name.substr(0, 15) + "\n" &&
               !ReadProcFile(pid, "cmdline").empty();
    });
}

// How a test program gets its name.
enum class Launch {
    kCopy,                // a copy of /bin/sleep under the name
    kSymlink,             // a symbolic link to /bin/sleep under the name
    kCopyThenDelete,      // a copy, removed once it runs
    kOtherFirstArgument,  // a copy, started with an argv[0] that names another file
};

class ProcessListTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bridge_process_list_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

    // `original` under the name `name` in `folder` (default: the test's own folder).
    fs::path Install(const fs::path& original, const std::string& name, bool symlink = false,
                     const fs::path& folder = {}) {
        const fs::path program = (folder.empty() ? folder_ : folder) / name;
        if (fs::exists(program)) return program;
        if (symlink) {
            fs::create_symlink(original, program);
        } else {
            fs::copy_file(original, program);
            fs::permissions(program, fs::perms::owner_all);
        }
        return program;
    }

    Child Start(const std::string& name, Launch launch = Launch::kCopy,
                const fs::path& folder = {}) {
        const fs::path program = Install("/bin/sleep", name, launch == Launch::kSymlink, folder);
        std::string firstArgument = program.string();
        if (launch == Launch::kOtherFirstArgument) firstArgument += "_alias";
        Child child = Spawn(program, {firstArgument, kChildLifetimeSeconds});
        EXPECT_TRUE(WaitUntilExecuted(child.Pid(), name)) << name;
        if (launch == Launch::kCopyThenDelete) fs::remove(program);
        return child;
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
    // The kernel's comm keeps 15 characters: "%_fifteen_c" is exactly that long.
    const Case cases[] = {
        {{"%_probe"}, "%_probe", true, "exact name"},
        {{"%_probe"}, "%_Probe", false, "other letter case"},
        {{"%_probe_longer"}, "%_probe", false, "query is a prefix of the running name"},
        {{"x%_probe"}, "%_probe", false, "running name ends with the query"},
        {{"%_probe"}, "%_probe_longer", false, "running name is a prefix of the query"},
        {{"%_probe", "%_probe", "%_probe"}, "%_probe", true, "several with the name"},
        {{"%_fifteen_c"}, "%_fifteen_c", true, "15 characters"},
        {{"%_fifteen_cXY"}, "%_fifteen_c", false, "longer name, same first 15 characters"},
        {{"%_fifteen_c"}, "%_fifteen_cXY", false, "15 characters against a longer query"},
        {{"%_a_long_program_name"}, "%_a_long_program_name", true, "over 15 characters"},
        {{"%_a_long_program_name"}, "%_a_long_program_nam", false, "long query is a prefix"},
        {{"%_a_long_program_name"}, "%_a_long_program_name2", false, "long name is a prefix"},
        {{"%_a_long_program_nameX", "%_a_long_program_name"},
         "%_a_long_program_name",
         true,
         "the right one among look-alikes"},
        {{"%_a_long_program_name"},
         "%_a_long_program_name",
         true,
         "started through a symbolic link",
         Launch::kSymlink},
        {{"%_a_long_program_name"},
         "%_a_long_program_nam",
         false,
         "prefix, started through a symbolic link",
         Launch::kSymlink},
        {{"%_a_long_program_name"},
         "%_a_long_program_name",
         true,
         "file removed while it runs",
         Launch::kCopyThenDelete},
        {{"%_a_long_program_name"},
         "%_a_long_program_name",
         true,
         "argv[0] names another file",
         Launch::kOtherFirstArgument},
        {{"%_a_long_program_name"},
         "%_a_long_program_name_alias",
         false,
         "only argv[0] has the name",
         Launch::kOtherFirstArgument},
    };
    ASSERT_EQ(Named("%_fifteen_c").size(), 15u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const fs::path caseFolder = folder_ / std::to_string(i);  // each case installs afresh
        fs::create_directory(caseFolder);
        std::vector<Child> children;
        for (const char* running : c.running) {
            children.push_back(Start(Named(running), c.launch, caseFolder));
            ASSERT_GT(children.back().Pid(), 0) << c.what;
        }
        const std::string query = Named(c.query);
        EXPECT_EQ(IsProcessRunning(query), c.expected) << c.what;
        EXPECT_EQ(IsProcessRunning(query), c.expected) << c.what << ", asked again";
    }
}

TEST_F(ProcessListTest, NothingRunsUnderAnEmptyOrUnusedName) {
    EXPECT_FALSE(IsProcessRunning(""));
    EXPECT_FALSE(IsProcessRunning(Named("%_never_started")));
}

TEST_F(ProcessListTest, AnswerFollowsTheFoundProcessEnding) {
    const std::string name = Named("%_probe");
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
    const std::string oneName = Named("%_one");
    const std::string otherName = Named("%_other");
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

TEST_F(ProcessListTest, ZombieCountsAsNotRunning) {
    const std::string name = Named("%_zombie");
    Child child = Start(name);
    ASSERT_TRUE(IsProcessRunning(name));
    ::kill(child.Pid(), SIGKILL);  // not reaped yet
    ASSERT_TRUE(fixtures::WaitUntil([&] { return ProcessState(child.Pid()) == 'Z'; }));
    EXPECT_FALSE(IsProcessRunning(name));
}

// The remembered process is identified by its pid only as long as it lives; a pid that now
// belongs to a program of another name must not count. Reusing a pid on purpose is not
// practical, so the same pid changing its program through exec stands in for it.
TEST_F(ProcessListTest, PidNowRunningAnotherProgramIsNotFound) {
    const std::string shellName = Named("%_shell");
    const std::string otherName = Named("%_other");
    const fs::path shell = Install("/bin/sh", shellName);
    const fs::path other = Install("/bin/sleep", otherName);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    Child child = Spawn(shell, {shell.string(), "-c", "read line; exec \"$0\" 60", other.string()},
                        pipeEnds[0]);
    ::close(pipeEnds[0]);
    ASSERT_TRUE(WaitUntilExecuted(child.Pid(), shellName));
    EXPECT_TRUE(IsProcessRunning(shellName));

    ASSERT_EQ(::write(pipeEnds[1], "go\n", 3), 3);
    ::close(pipeEnds[1]);
    ASSERT_TRUE(WaitUntilExecuted(child.Pid(), otherName));
    EXPECT_FALSE(IsProcessRunning(shellName));
    EXPECT_TRUE(IsProcessRunning(otherName));
}

}  // namespace
}  // namespace bridge::platform
