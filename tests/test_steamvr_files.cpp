// The POSIX answers of the SteamVR files service: where openvrpaths.vrpath lies, and which program
// folders SteamVR for Linux cannot start a program from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/steamvr_files.h"

namespace bridge::platform {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SteamVrFiles, OpenVrPathsFileFollowsTheXdgConfigHome) {
    struct Case {
        const char* configHome;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/config", "/home/u", "/x/config/openvr/openvrpaths.vrpath"},
        {nullptr, "/home/u", "/home/u/.config/openvr/openvrpaths.vrpath"},
        {"relative/config", "/home/u", "/home/u/.config/openvr/openvrpaths.vrpath"},
        {"", "/home/u", "/home/u/.config/openvr/openvrpaths.vrpath"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        ScopedVariable configHome("XDG_CONFIG_HOME", c.configHome);
        ScopedVariable home("HOME", c.home);
        EXPECT_EQ(OpenVrPathsFile().string(), c.expected)
            << (c.configHome ? c.configHome : "(unset)") << ", " << (c.home ? c.home : "(unset)");
    }
}

TEST(SteamVrFiles, SteamVrCannotStartAProgramUnderUsr) {
    for (const char* folder : {"/usr/bin", "/usr/local/games/bridge", "/usr", "/./usr/bin/"}) {
        const std::string problem = SteamVrProgramFolderProblem(folder);
        EXPECT_NE(problem.find("under /usr"), std::string::npos) << folder << ": " << problem;
        EXPECT_NE(problem.find("under your home folder"), std::string::npos) << problem;
    }
    for (const char* folder :
         {"/home/u/bridge/build", "/home/u/usr/bin", "/usrlocal/bin", "/opt"}) {
        EXPECT_EQ(SteamVrProgramFolderProblem(folder), "") << folder;
    }
}

}  // namespace
}  // namespace bridge::platform
