/*
 * Starts a program with fork and exec, its output going to files, and collects its exit code by
 * polling. The constructor stores the process id; Wait reaps the child and keeps the code in
 * exitCode_, which from then on stops further signals and makes later waits return at once. The
 * destructor relies on both to leave no running child behind.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bridge::fixtures {

ChildProcess::ChildProcess(const std::vector<std::string>& command, const LaunchOptions& options) {
    std::vector<char*> arguments;
    for (const std::string& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const std::string output =
        options.outputFile.empty() ? std::string("/dev/null") : options.outputFile.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        for (const auto& [name, value] : options.environment) {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        const int outputFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outputFd >= 0) {
            ::dup2(outputFd, STDOUT_FILENO);
            ::dup2(outputFd, STDERR_FILENO);
        }
        // Comes after both streams were pointed at the output file, so only standard error moves.
        if (!options.errorFile.empty()) {
            const int errorFd =
                ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
        }
        // Changed only after the files are opened, so their relative paths start from the parent's
        // directory. _exit keeps the child from running the parent's exit handlers; a failed exec
        // shows up as exit code 127.
        if (::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (!exitCode_) {
        Signal(SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

void ChildProcess::Signal(int signal) const {
    // Once reaped, the id may already be another process's.
    if (pid_ > 0 && !exitCode_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (exitCode_) return exitCode_;
    WaitUntil(
        [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            // A child killed by SIGKILL (9) gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeout);
    return exitCode_;
}

std::string ReadFile(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

}  // namespace bridge::fixtures
