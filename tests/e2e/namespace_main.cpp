// The main of the end-to-end test programs. Each run of one starts again inside namespaces of its
// own (tests/e2e/run_in_netns.sh: a network namespace with a loopback that carries multicast and a
// LAN adapter, and a PID namespace with its own /proc), which end with it. So the fixed tracking
// port and the process list are the test's alone: ctest runs many at once, and a SteamVR server
// running on the machine is not one the bridge under test can see. Started inside a namespace
// already (BRIDGE_E2E_NETNS set), as the Windows program's runs under Wine are, whose server must
// start inside it, a program uses it as it is. Listing the tests needs no namespace. Where none
// can be made (not root), the programs run in the machine's namespaces one at a time, and the
// tests that need a multicast loopback skip and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs this program again through run_in_netns.sh with the same arguments; returns its exit code.
int RunInNamespace(int argc, char** argv) {
    std::vector<std::string> command = {"/bin/bash", RUN_IN_NETNS, "/proc/self/exe"};
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) command.back().assign(self, static_cast<std::size_t>(length));
    command.insert(command.end(), argv + 1, argv + argc);
    std::vector<char*> arguments;
    for (std::string& argument : command) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    const bool listing = std::any_of(argv + 1, argv + argc, [](const char* argument) {
        return std::string(argument).starts_with("--gtest_list_tests");
    });
    if (std::getenv("BRIDGE_E2E_NETNS") == nullptr && !listing) {
        const int code = RunInNamespace(argc, argv);
        if (code != 77) return code;
        ::setenv("BRIDGE_E2E_NETNS", "unavailable: no network namespace could be made (root?)", 1);
        // The tracking port and the process list are the machine's: one program at a time. The
        // lock goes with the process.
        const int lock = ::open("/tmp/bridge-e2e-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock >= 0) ::flock(lock, LOCK_EX);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
