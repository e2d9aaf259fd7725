// The JSON scanner under the record reader of json_record.h: one pass over a text, no document
// tree, with the record reader's error texts ("<what went wrong> at line L column C", line from 1,
// byte column in the line) and its nesting budget. A record family with an unusual shape (a tagged
// union, an envelope read in parts) uses the Reader directly instead of writing a second parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_plain_bytes.h"

namespace base::json {

// A parsed JSON number. Integers without fraction or exponent that fit are held exactly: the
// non-negative ones as unsigned, the negative ones as signed; everything else as a double.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Reads JSON from one text, front to back. Not thread-safe; one Reader per read. The first failure
// ends the read: after an error the position is unspecified and the Reader should be dropped.
//
// Container protocol, for a hand-written reader:
//   if (auto s = r.begin_object("struct X"); !s) return s;
//   bool first = true; std::string_view key; std::string scratch;
//   for (;;) {
//     auto more = r.next_key(first, key, scratch);   // handles commas, '}' and their errors
//     if (!more) return std::unexpected(more.error());
//     if (!*more) break;
//     if (auto s = r.expect_colon(); !s) return s;
//     ... read the value ...
//   }
//   r.end_object();
// Arrays go the same way with begin_array / next_element / end_array.
class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view text) noexcept : text_(text) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }

  // "<message> at line L column C" for the place just behind the last byte consumed.
  Error error(std::string_view message) const;
  // The same for the byte that peek() returned (the end of the text when there is none).
  Error peek_error(std::string_view message) const;
  // The same for the place just behind byte offset `end` of the text.
  Error error_at(std::size_t end, std::string_view message) const;

  // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte without
  // consuming it; nullopt at the end of the text. Inline for the common case of a token right
  // here (every byte above the space is one): it is called before every token.
  std::optional<char> peek() noexcept {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return text_[pos_];
    return peek_after_space();
  }
  // Consumes the byte that peek() returned.
  void bump() noexcept { ++pos_; }
  // Succeeds when only whitespace is left; else "trailing characters".
  Status finish();

  // Nesting budget: enter() takes a level before a container is opened ("recursion limit
  // exceeded" when only one is left), leave() gives it back.
  Status enter();
  void leave() noexcept { ++depth_left_; }

  // --- values (each skips leading whitespace) ---

  // Consumes a null and returns true; returns false, consuming nothing, when the value is not
  // null. A value that starts with 'n' but is not null fails with "expected ident".
  Result<bool> take_null();
  Status read_string(std::string& out);
  Status read_bool(bool& out);
  // Integers within [0, max] / [min, max]; `what` names the type in messages ("u64", "i32", ...).
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view what);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view what);
  Status read_double(double& out);
  // Any JSON number.
  Result<Number> read_number(std::string_view what);
  // Validates one value of any shape and depth without keeping it (skipped values do not count
  // against the nesting budget) and returns its exact text.
  Result<std::string_view> skip_value();
  // Any JSON value as a tree; its containers count against the nesting budget. A repeated key in
  // an object: the later value wins.
  Status read_json(nlohmann::json& out);
  Status read_json(nlohmann::ordered_json& out);
  // Reads one value of any shape exactly as read_json does (the same outcome and errors, nesting
  // budget and number range) and keeps nothing: for a value whose text is kept instead of a tree.
  Status check_json();

  // Describes the value at the current position and fails with
  // "invalid type: <found>, expected <expected>" (or with the syntax error met while reading it).
  Error invalid_type(std::string_view expected);

  // --- containers ---

  // '{' (else invalid type naming `expected`), taking a nesting level.
  Status begin_object(std::string_view expected);
  // The next member key of the current object: true with the key (unescaped; a view into the text
  // or into `scratch`, valid until the next call), false when the closing brace is next. Inline for
  // the common case of a plain key right here (behind its comma), as compact JSON writes it.
  Result<bool> next_key(bool& first, std::string_view& key, std::string& scratch) {
    const std::size_t n = text_.size();
    std::size_t at = pos_;
    if (at < n && text_[at] == '}') return false;
    if (!first) {
      if (at >= n || text_[at] != ',') return next_key_in_steps(first, key, scratch);
      ++at;
    }
    if (at < n && text_[at] == '"') {
      const std::size_t end = detail::skip_plain_bytes(text_.data(), n, at + 1);
      if (end < n && text_[end] == '"') {
        first = false;
        key = std::string_view(text_.data() + at + 1, end - at - 1);
        pos_ = end + 1;
        return true;
      }
    }
    return next_key_in_steps(first, key, scratch);
  }
  Status expect_colon() {
    if (pos_ < text_.size() && text_[pos_] == ':') {
      ++pos_;
      return {};
    }
    return expect_colon_in_steps();
  }
  // Consumes the closing brace after next_key returned false, giving the level back.
  void end_object() noexcept;

  // '[' (else invalid type naming `expected`), taking a nesting level.
  Status begin_array(std::string_view expected);
  // true when another element follows (positioned at it), false when the closing bracket is next.
  Result<bool> next_element(bool& first);
  // Consumes the closing bracket after next_element returned false, giving the level back.
  void end_array() noexcept;
  // Closes an array of a fixed number of elements after the last one was read: the closing bracket,
  // else "trailing comma" or "trailing characters".
  Status end_fixed_array();

  // The string at the current position (peek() returned '"'): a view into the text when it has no
  // escapes, else into `scratch`. Inline for the common case of plain bytes up to the closing
  // quotation mark, seen without the registers and frame that escapes and UTF-8 need.
  Result<std::string_view> scan_string(std::string& scratch) {
    const std::size_t start = pos_ + 1;
    const std::size_t end = detail::skip_plain_bytes(text_.data(), text_.size(), start);
    if (end < text_.size() && text_[end] == '"') {
      pos_ = end + 1;
      return std::string_view(text_.data() + start, end - start);
    }
    return scan_string_from(start, end, scratch);
  }

 private:
  std::optional<char> peek_after_space() noexcept;
  Result<bool> next_key_in_steps(bool& first, std::string_view& key, std::string& scratch);
  Status expect_colon_in_steps();
  // Passes over the value at the current position (peek() has returned its first byte) in one
  // tight loop and returns true, positioned behind it, when it is well-formed, with the same
  // extent as skip_value() finds. Anything it is not sure of (a fault, nesting deeper than it
  // tracks) returns false with the position unspecified, and the caller goes the general way from
  // the start of the value, which then finds the fault and names it. `check` adds what
  // check_json() also refuses: nesting beyond the budget left, numbers out of range.
  bool skim_value(bool check);
  Result<std::string_view> skip_value_in_steps();
  Result<std::string_view> scan_string_from(std::size_t start, std::size_t from, std::string& scratch);
  Result<Number> parse_number(bool convert);
  Status parse_ident(std::string_view rest);
  Status parse_escape(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kDepthBudget;
};

// Reading parts of a value's text, as a consumer of a value kept as text (see RawJson) does. The
// text is one that reads as JSON; what does not read is treated as absent.
//
// The exact text of member `key` of the object `object` (the later one when the key repeats, as in a
// tree); nullopt when `object` is not an object or has no such member.
std::optional<std::string_view> find_member(std::string_view object, std::string_view key);
// The string a value text holds, unescaped; nullopt when the value is not a string.
std::optional<std::string> string_value(std::string_view value);

}  // namespace base::json
