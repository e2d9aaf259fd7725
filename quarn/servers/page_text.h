// Turning the bytes of an HTTP reply into text: the charset named by the reply's Content-Type
// (UTF-8 when none is named or the label is not one iconv knows), optionally a byte-order mark
// that decides over it, malformed sequences replaced by U+FFFD, never an error.
#pragma once

#include <string>
#include <string_view>

namespace quarn::servers {

// The charset parameter of a Content-Type value ("text/html; charset=ISO-8859-1" gives
// "ISO-8859-1"), unquoted; empty when there is none.
std::string charset_of(std::string_view content_type);

// `body` decoded as `charset` into UTF-8. With `sniff_bom`, a UTF-8, UTF-16LE or UTF-16BE
// byte-order mark at the start is taken (and dropped) in place of the label.
std::string decode_text(std::string_view body, std::string_view charset, bool sniff_bom = false);

}  // namespace quarn::servers
