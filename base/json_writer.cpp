#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base::json {
namespace {

// The double as the shortest text that reads back to it; ".0" keeps integral values recognisable
// as floating point.
std::string format_double(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s.append(".0");
  return s;
}

template <class J>
void dump_json(const J& value, std::string& out) {
  out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes that go out unchanged
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.substr(run, i - run)); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto seq = utf8::sequence_at(text, i);
      if (!seq.valid) {
        // Not UTF-8: one replacement character per maximal invalid subpart, as lossy_utf8 does.
        flush();
        out.append("\xEF\xBF\xBD");
        run = i + seq.length;
      }
      i += seq.length;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  flush();
  out.push_back('"');
}

void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  out.append(format_double(value));
}

void write_json(const nlohmann::json& value, std::string& out) { dump_json(value, out); }
void write_json(const nlohmann::ordered_json& value, std::string& out) { dump_json(value, out); }

namespace detail {

void write_unsigned(std::uint64_t value, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void write_signed(std::int64_t value, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

}  // namespace detail
}  // namespace base::json
