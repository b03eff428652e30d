// Text chosen by somebody else (a server's banner or error, a merchant's
// memo, an imported file) made safe to show as plain text.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

// The text without control characters (C0, DEL and C1; line feed and tab
// stay) and without the bidirectional controls that can reorder what is
// shown (U+202A..U+202E, U+2066..U+2069, U+200E, U+200F, U+061C).  Each
// maximal invalid UTF-8 sequence becomes one U+FFFD.
std::string sanitize_untrusted_text(std::string_view utf8);

}  // namespace vantorel
