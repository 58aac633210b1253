// Preloaded into the bridge by a test, so that it meets pidfd_open as a kernel without the call
// answers.
#include <sys/types.h>

#include <cerrno>

extern "C" int pidfd_open(pid_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}
