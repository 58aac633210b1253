#pragma once

#include <string>
#include <string_view>

namespace bridge::platform {

// `wide` (UTF-16, as Windows' wide functions give it) as UTF-8, the log's encoding. A lone
// surrogate becomes U+FFFD. Never throws beyond std::bad_alloc.
std::string Utf8FromWide(std::wstring_view wide);

// The system's text for error `code` in the user's language, in UTF-8, without the trailing line
// end and full stop; empty when the system has none.
std::string SystemMessageUtf8(unsigned long code);

}  // namespace bridge::platform
