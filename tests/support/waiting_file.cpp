#include "support/waiting_file.h"

#include <sys/stat.h>

#include <system_error>

namespace bridge::fixtures {

WaitingFile::WaitingFile(const std::filesystem::path& wanted) {
    if (::mkfifo(wanted.c_str(), 0600) == 0) path_ = wanted;
}

WaitingFile::~WaitingFile() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
}

}  // namespace bridge::fixtures
