#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_plain_bytes.h"
#include "base/text.h"

namespace base::json {
namespace {

template <class J>
void dump_json(const J& value, std::string& out) {
  out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The string escaped into `out`. A byte that is not UTF-8 becomes U+FFFD when `lossy`; otherwise
// writing stops there, `out` is left as it was, and the result is false.
bool escape_string(std::string_view text, std::string& out, bool lossy) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  const std::size_t n = text.size();
  std::size_t i = detail::skip_plain_bytes(text.data(), n, 0);
  if (i == n) {
    // Nothing to escape (the common case): the text between its quotation marks in one step.
    out.resize(mark + n + 2);
    char* p = out.data() + mark;
    p[0] = '"';
    if (n != 0) std::memcpy(p + 1, text.data(), n);
    p[n + 1] = '"';
    return true;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes that go out unchanged
  const auto flush = [&] { out.append(text.data() + run, i - run); };
  for (;;) {
    i = detail::skip_plain_bytes(text.data(), n, i);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto seq = utf8::sequence_at(text, i);
      if (!seq.valid) {
        if (!lossy) {
          out.resize(mark);
          return false;
        }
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
  return true;
}

// A tree as nlohmann's compact dump writes it (ensure_ascii off, invalid UTF-8 replaced), walked
// here so that a value costs no text of its own. Strings of valid UTF-8 are escaped alike by both;
// the rare rest (floating point numbers, strings that are not UTF-8, binary values) is handed to
// the dump, so the two can never differ.
template <class J>
void write_tree(const J& value, std::string& out) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
      out.append("null");
      return;
    case value_t::boolean:
      out.append(*value.template get_ptr<const typename J::boolean_t*>() ? "true" : "false");
      return;
    case value_t::number_integer:
      detail::write_signed(*value.template get_ptr<const typename J::number_integer_t*>(), out);
      return;
    case value_t::number_unsigned:
      detail::write_unsigned(*value.template get_ptr<const typename J::number_unsigned_t*>(), out);
      return;
    case value_t::string:
      if (!escape_string(*value.template get_ptr<const typename J::string_t*>(), out, false)) dump_json(value, out);
      return;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : *value.template get_ptr<const typename J::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        write_tree(element, out);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : *value.template get_ptr<const typename J::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!escape_string(key, out, false)) dump_json(J(key), out);
        out.push_back(':');
        write_tree(member, out);
      }
      out.push_back('}');
      return;
    }
    case value_t::number_float:
    case value_t::binary:
    case value_t::discarded:
      dump_json(value, out);
      return;
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out) { escape_string(text, out, true); }

void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest text that reads back to the same double; ".0" keeps integral values
  // recognisable as floating point.
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  if (std::string_view(out).substr(start).find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

void write_json(const nlohmann::json& value, std::string& out) { write_tree(value, out); }
void write_json(const nlohmann::ordered_json& value, std::string& out) { write_tree(value, out); }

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
