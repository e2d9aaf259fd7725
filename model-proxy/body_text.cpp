#include "model-proxy/body_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/text.h"

namespace model_proxy {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_utf8_label(std::string_view label) {
  return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8" || label == "unicode11utf8" ||
         label == "unicode20utf8" || label == "x-unicode20utf8";
}

// The labels the web reads as windows-1252 (the WHATWG Encoding Standard's list).
bool is_windows_1252_label(std::string_view label) {
  static constexpr std::array<std::string_view, 17> kLabels = {
      "ansi_x3.4-1968", "ascii",          "cp1252",     "cp819",      "csisolatin1", "ibm819",
      "iso-8859-1",     "iso-ir-100",     "iso8859-1",  "iso88591",   "iso_8859-1",  "iso_8859-1:1987",
      "l1",             "latin1",         "us-ascii",   "windows-1252", "x-cp1252"};
  for (auto known : kLabels) {
    if (label == known) return true;
  }
  return false;
}

// A label of letters, digits and ".:_-" only: what reaches iconv_open is a character set's name,
// never one of its "//" suffixes or anything else a server might put there.
bool plain_label(std::string_view label) {
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// `body` from `charset` (an iconv name) to UTF-8, a replacement character per byte that does not
// decode; nothing when iconv does not know the name.
std::optional<std::string> through_iconv(std::string_view body, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  std::array<char, 4096> buffer;
  while (in_left > 0) {
    char* to = buffer.data();
    std::size_t to_left = buffer.size();
    const std::size_t r = ::iconv(cd, &in, &in_left, &to, &to_left);
    out.append(buffer.data(), buffer.size() - to_left);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ (a byte that does not decode) or EINVAL (a sequence cut off by the end).
    out.append(kReplacement);
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* to = buffer.data();
  std::size_t to_left = buffer.size();
  ::iconv(cd, nullptr, nullptr, &to, &to_left);  // the shift back to the initial state, if any
  out.append(buffer.data(), buffer.size() - to_left);
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return ascii_lower(trim(value));
    }
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return {};
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return base::lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) {
    if (auto text = through_iconv(body.substr(2), "UTF-16LE")) return *text;
  }
  if (body.starts_with("\xFE\xFF")) {
    if (auto text = through_iconv(body.substr(2), "UTF-16BE")) return *text;
  }
  const std::string label = content_type_charset(content_type);
  if (label.empty() || is_utf8_label(label) || !plain_label(label)) return base::lossy_utf8(body);
  std::string name = label;
  if (is_windows_1252_label(label)) name = "WINDOWS-1252";
  else if (label == "utf-16" || label == "utf-16le") name = "UTF-16LE";  // the web's reading of "utf-16"
  if (auto text = through_iconv(body, name)) return *text;
  return base::lossy_utf8(body);
}

}  // namespace model_proxy
