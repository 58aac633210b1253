#pragma once

#include <string>
#include <string_view>

namespace bridge::avatar {

// Text another program chose (an avatar id, a prefix, a name), made safe for one log line: cut to
// kMaxPathLength bytes, as /avatar/change is; each control byte (C0, DEL) and each byte that is
// not part of valid UTF-8 written as \xNN; each character that ends a line or steers a viewer's
// rendering (C1 controls such as U+0085, U+2028, U+2029, and every format character: the bidi
// embeddings, overrides and isolates, zero-width characters, U+FEFF) written as \u{NNNN}. So it
// can neither forge a line, break one, nor make one read otherwise than it is written.
std::string Printable(std::string_view text);

}  // namespace bridge::avatar
