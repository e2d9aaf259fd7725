// The text of an upstream reply body, decoded by the character set its content type declares, as
// the error detail of a non-2xx status shows it ("HTTP 400 Bad Request: <text>").
//
// The rules are those of a browser reading a text body: a byte-order mark decides first (UTF-8,
// UTF-16LE, UTF-16BE); then the "charset" parameter of the Content-Type value, its label matched
// without regard to case and surrounding blanks or quotes; without a usable label, UTF-8. The
// labels of ASCII and Latin-1 name windows-1252, as they do on the web. Bytes that do not decode
// become U+FFFD. Decoding goes through iconv, so any character set the C library knows is read; a
// label it does not know falls back to UTF-8.
//
// Pure; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace model_proxy {

// The "charset" parameter of a Content-Type value, lower-cased and unquoted; empty when absent.
std::string content_type_charset(std::string_view content_type);

// `body` as UTF-8 text, decoded as described above.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace model_proxy
