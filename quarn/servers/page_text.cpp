/*
 * Turns raw reply bytes into UTF-8 text in two steps a caller chains: charset_of pulls the label
 * out of a Content-Type value, and decode_text uses that label or a byte-order mark to pick a
 * decoder. Labels other than UTF-8 go through iconv, and when iconv does not know one the bytes
 * are read as UTF-8 instead. Both routes end in base::lossy_utf8, so bad input changes the text
 * but is not reported. Nothing is shared between calls.
 */
#include "quarn/servers/page_text.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "base/text.h"

namespace quarn::servers {

namespace {

// Folds ASCII letters only, whatever the locale; bytes of 0x80 and above pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// An empty label counts as UTF-8, so a reply that names no charset skips iconv. The label must
// already be in lower case.
bool is_utf8_label(const std::string& label) { return label.empty() || label == "utf-8" || label == "utf8"; }

// Decodes with iconv; each byte it cannot convert becomes U+FFFD. Empty optional when iconv does
// not know the label.
bool iconv_decode(std::string_view body, const std::string& label, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Cleared only once the label is known: on a false return `out` is untouched.
  out.clear();
  out.reserve(body.size() + body.size() / 2);
  char buffer[16384];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r != static_cast<std::size_t>(-1)) continue;
    // The buffer was full, not the input bad. iconv has already moved `in` past what it converted,
    // so the next round goes on from there with an empty buffer.
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL (a sequence cut off by the end): one replacement, one byte skipped.
    out += "\xEF\xBF\xBD";
    // Skipping one byte guarantees progress; without it the same bad byte would fail for ever.
    ++in;
    --in_left;
    // Puts the converter back in its initial state, so a broken sequence does not colour the bytes
    // after it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  // A null input flushes whatever the converter still holds back at the end of the body.
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  iconv_close(cd);
  return true;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = param.substr(0, eq);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (lower(name) == "charset") {
        std::string_view value = param.substr(eq + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    // `next` counts from just after the current semicolon. In "a;b;charset=x", `at` is 1 and
    // `next` is 1, so `at` becomes 3, the second semicolon.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

std::string decode_text(std::string_view body, std::string_view charset, bool sniff_bom) {
  std::string label = lower(charset);
  if (sniff_bom) {
    if (body.starts_with("\xEF\xBB\xBF")) {
      body.remove_prefix(3);
      label = "utf-8";
    } else if (body.starts_with("\xFF\xFE")) {
      body.remove_prefix(2);
      label = "utf-16le";
    } else if (body.starts_with("\xFE\xFF")) {
      body.remove_prefix(2);
      label = "utf-16be";
    }
  }
  if (!is_utf8_label(label)) {
    std::string out;
    if (iconv_decode(body, label, out)) return base::lossy_utf8(out);
  }
  return base::lossy_utf8(body);
}

}  // namespace quarn::servers
