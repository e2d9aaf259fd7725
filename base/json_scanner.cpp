/*
 * Reads JSON text through a cursor, `pos_`, and a nesting budget, `depth_left_`: callers pull
 * scalars, keys and elements one at a time, or have a whole value built as a tree, checked or
 * skipped. Containers follow a fixed cycle: begin, then next_key, expect_colon and a value (or
 * next_element and a value) until the next_ call gives false, then end. Errors take their line and
 * column from `pos_` at the moment of failure, so when a byte is consumed matters as much as
 * whether it is. Checking and skipping first try a quick pass that either accepts or gives up
 * without a reason; the cursor then goes back and a slower pass repeats the value and decides.
 */
#include "base/json_scanner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_plain_bytes.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace base::json {
namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit; callers must test for that before shifting the result
// into a code unit.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point of at most 0x10FFFF that is not a surrogate; parse_escape rules both out
// before calling. The lead byte carries the top bits and each following byte six more: 0x20AC
// becomes 0xE0|0x2, 0x80|0x02, 0x80|0x2C, that is E2 82 AC.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A double shown inside an error message, as the writer writes it (the scanner's doubles are
// finite).
std::string number_text(double v) {
  std::string s;
  write_double(v, s);
  return s;
}

// A string shown inside an error message: quoted, with quotes, backslashes and control
// characters escaped so that the message stays on one line.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The message depends on where the input stops: `[1` ends in a list, `[1,` ends where a value is
// due, and `{"a"` ends in an object.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Picks the reading by the first byte and recurses for nested values, with begin_array and
// begin_object charging the nesting budget, which bounds the recursion. The tree is filled in
// place, so after an error `out` may hold the part read so far.
template <class J>
Status read_json_tree(Reader& r, J& out) {
  const auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error(kEofValue));
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      // The three words share this case: take_null gives false without consuming anything when the
      // byte is not 'n', which leaves `t` or `f` for read_bool.
      auto null = r.take_null();
      if (!null) return std::unexpected(std::move(null.error()));
      if (*null) {
        out = nullptr;
        return {};
      }
      bool b = false;
      if (auto s = r.read_bool(b); !s) return s;
      out = b;
      return {};
    }
    case '"': {
      std::string s;
      if (auto st = r.read_string(s); !st) return st;
      out = std::move(s);
      return {};
    }
    case '[': {
      if (auto s = r.begin_array("any value"); !s) return s;
      // The empty container has to be set first, because get_ptr gives a usable pointer only when
      // the value already holds that kind.
      out = J(nlohmann::detail::value_t::array);
      // Values are read in place, into the element or member they become.
      auto& elements = *out.template get_ptr<typename J::array_t*>();
      bool first = true;
      for (;;) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // Growing the vector may move the earlier elements, but no reference to them is in use by
        // then: the recursive call that filled each one has returned.
        if (auto s = read_json_tree(r, elements.emplace_back()); !s) return s;
      }
      r.end_array();
      return {};
    }
    case '{': {
      if (auto s = r.begin_object("any value"); !s) return s;
      out = J(nlohmann::detail::value_t::object);
      auto& members = *out.template get_ptr<typename J::object_t*>();
      bool first = true;
      std::string_view key;
      std::string scratch;
      for (;;) {
        auto more = r.next_key(first, key, scratch);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // `key` may be a view into `scratch` or the text, and the member needs a string of its
        // own; the copy is then moved into the container.
        std::string k(key);
        if (auto s = r.expect_colon(); !s) return s;
        // A repeated key: the later value replaces the earlier one (every read assigns). The
        // member is made in place, with no temporary value to move and destroy.
        if (auto s = read_json_tree(r, members[std::move(k)]); !s) return s;
      }
      r.end_object();
      return {};
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = r.read_number("any value");
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
          case Number::Kind::unsigned_integer: out = n->u; break;
          case Number::Kind::signed_integer: out = n->i; break;
          case Number::Kind::floating: out = n->f; break;
        }
        return {};
      }
      return std::unexpected(r.peek_error("expected value"));
  }
}

// read_json_tree call for call, with nothing kept: the same outcome, errors, nesting budget and
// number range, without the tree.
Status check_json_value(Reader& r, std::string& scratch) {
  const auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error(kEofValue));
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      auto null = r.take_null();
      if (!null) return std::unexpected(std::move(null.error()));
      if (*null) return {};
      bool b = false;
      return r.read_bool(b);
    }
    case '"': {
      auto s = r.scan_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case '[': {
      if (auto s = r.begin_array("any value"); !s) return s;
      bool first = true;
      for (;;) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = check_json_value(r, scratch); !s) return s;
      }
      r.end_array();
      return {};
    }
    case '{': {
      if (auto s = r.begin_object("any value"); !s) return s;
      bool first = true;
      std::string_view key;
      for (;;) {
        // One scratch buffer serves every level here. A nested value may overwrite the bytes `key`
        // points to, which does no harm because this function does not look at the key after
        // next_key returns.
        auto more = r.next_key(first, key, scratch);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = r.expect_colon(); !s) return s;
        if (auto s = check_json_value(r, scratch); !s) return s;
      }
      r.end_object();
      return {};
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        // The number is converted although the result is dropped, so that a value such as 1e999
        // fails here just as it does when a tree is built.
        auto n = r.read_number("any value");
        if (!n) return std::unexpected(std::move(n.error()));
        return {};
      }
      return std::unexpected(r.peek_error("expected value"));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Positions and errors

Error Reader::error_at(std::size_t end, std::string_view message) const {
  // peek_error passes `pos_ + 1`, which is one past the text when the input has ended, hence the
  // clamp. Lines are counted from the start of the text on each call, a cost paid only when an
  // error is made.
  end = std::min(end, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, end - line_start));
}

// Blames the last byte consumed: with `end` equal to `pos_`, the column is the 1-based column of
// the byte before the cursor. Use it after moving past the offending byte.
Error Reader::error(std::string_view message) const { return error_at(pos_, message); }

// Blames the byte at the cursor, not yet consumed. In `[1 2]` the unexpected 2 is at offset 3, so
// `end` is 4 and the report says column 4.
Error Reader::peek_error(std::string_view message) const { return error_at(pos_ + 1, message); }

// Consumes the white space but not the byte it returns, so `pos_` is left exactly on that byte, or
// at the end of the text when there is none.
std::optional<char> Reader::peek_after_space() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

// To be called after the outermost value: white space may follow it, anything else is an error.
// The value readers themselves do not look at what comes after.
Status Reader::finish() {
  if (peek()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Status Reader::enter() {
  // Runs while the cursor is still on the opening bracket, so the error points at it. A budget of
  // N allows N - 1 open containers, since the last unit is never spent; skim_value computes its
  // limit to match.
  if (depth_left_ <= 1) return std::unexpected(peek_error("recursion limit exceeded"));
  --depth_left_;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Scalars

Status Reader::parse_ident(std::string_view rest) {
  // Matches the rest of a word whose first letter the caller has consumed. `nul` runs out and
  // gives the end-of-input error, `nulx` fails at column 4, and `nullx` passes, leaving the x for
  // whoever reads next.
  for (char expected : rest) {
    if (pos_ == text_.size()) return std::unexpected(error(kEofValue));
    if (text_[pos_] != expected) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// Three outcomes: true when null was consumed, false with the value untouched when something else
// is there, and an error when the value starts with n but is not null. On false the caller can go
// on to read the value as another type.
Result<bool> Reader::take_null() {
  if (peek() != 'n') return false;
  bump();
  if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Status Reader::read_bool(bool& out) {
  const auto c = peek();
  if (c == 't' || c == 'f') {
    bump();
    // Set from the first letter alone, before the rest of the word is matched, so `out` may have
    // changed even when an error is returned.
    out = *c == 't';
    return parse_ident(out ? std::string_view("rue") : std::string_view("alse"));
  }
  return std::unexpected(invalid_type("a boolean"));
}

// Needs the cursor on a minus sign or a digit. The grammar is walked first and moves `pos_` behind
// the number; conversion then works on the offsets kept from that walk. Without `convert` the
// returned Number is a default one and says nothing about the value, and a number too large for a
// double is accepted.
Result<Number> Reader::parse_number(bool convert) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) {
    ++pos_;
    if (pos_ == n) return std::unexpected(error(kEofValue));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  }
  const std::size_t digits_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone before the fraction or exponent: `0`, `0.5` and `0e1` pass,
    // `01` does not.
    if (pos_ < n && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const std::size_t digits_end = pos_;
  bool floating = false;
  if (pos_ < n && text_[pos_] == '.') {
    floating = true;
    ++pos_;
    if (pos_ == n) return std::unexpected(error(kEofValue));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == n) return std::unexpected(error(kEofValue));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  Number num;
  if (!convert) return num;

  if (!floating) {
    std::uint64_t magnitude = 0;
    // Starts behind the sign, since the magnitude is unsigned. A value such as
    // 18446744073709551616, one beyond the largest, leaves an error in `ec` and falls through to
    // the double.
    const auto [ptr, ec] = std::from_chars(text_.data() + digits_start, text_.data() + digits_end,
                                           magnitude);
    (void)ptr;
    if (ec == std::errc{}) {
      if (!negative) {
        num.kind = Number::Kind::unsigned_integer;
        num.u = magnitude;
        return num;
      }
      // The negative range reaches one further than the positive one: the limit is
      // 9223372036854775808. That magnitude has no positive int64 to negate, so the minimum is
      // assigned directly. `-0` also takes this path and becomes a signed 0, which read_unsigned
      // relies on.
      constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude <= limit) {
        num.kind = Number::Kind::signed_integer;
        num.i = magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude);
        return num;
      }
    }
    // Integers beyond the 64-bit ranges are held as the nearest double.
  }
  num.kind = Number::Kind::floating;
  // Starts at `start`, sign included. The grammar above has already narrowed the text to plain
  // JSON numbers, so spellings such as `inf` do not get here.
  const auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, num.f);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike. A tiny magnitude is a plain zero; only a
    // value too large for a double is an error. The decimal exponent of the leading digit tells
    // which: the integer digits (leading zeros of the fraction counted against them) plus the
    // written exponent.
    long long magnitude = 0;
    std::size_t i = digits_start;
    // Leading zeros lower the magnitude: `0.001e-400` counts the point as -1 and two zeros as -2,
    // then adds -400, giving -403, so it reads as zero. For `1e400` the one integer digit and the
    // exponent give 401, an error.
    if (text_[i] == '0') {
      ++i;
      if (i < pos_ && text_[i] == '.') {
        ++i;
        --magnitude;
        while (i < pos_ && text_[i] == '0') {
          ++i;
          --magnitude;
        }
      }
    } else {
      magnitude = static_cast<long long>(digits_end - digits_start);
    }
    const std::size_t e = text_.find_first_of("eE", digits_start);
    // The search runs on past the number and may hit an e further along, such as the one in a
    // later `true`; only a hit before `pos_` belongs to this number.
    if (e != std::string_view::npos && e < pos_) {
      long long exponent = 0;
      std::size_t k = e + 1;
      const bool neg_exp = text_[k] == '-';
      if (text_[k] == '+' || text_[k] == '-') ++k;
      for (; k < pos_; ++k) {
        // Once the exponent reaches a billion, further digits are ignored. It stays below ten
        // billion that way, so an exponent of any length cannot overflow the sum, and its sign
        // still decides the outcome.
        if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (text_[k] - '0');
      }
      magnitude += neg_exp ? -exponent : exponent;
    }
    if (magnitude > 0) return std::unexpected(error("number out of range"));
    // Keeps the sign of the underflowed value, so `-1e-400` becomes -0.0.
    num.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || !std::isfinite(num.f)) {
    return std::unexpected(error("number out of range"));
  }
  return num;
}

Result<Number> Reader::read_number(std::string_view what) {
  const auto c = peek();
  if (c && (*c == '-' || is_digit(*c))) return parse_number(true);
  return std::unexpected(invalid_type(what));
}

namespace {
std::string integer_fault(std::string_view value, std::string_view what) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, what);
}
std::string float_fault(double value, std::string_view what) {
  return fmt::format("invalid type: floating point `{}`, expected {}", number_text(value), what);
}
}  // namespace

Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view what) {
  // Range errors come after the number has been consumed, so they point at its last digit. A
  // number with a fraction or exponent is refused even when whole, as in `1.0` or `1e2`, and so is
  // an integer beyond 64 bits, because parse_number holds it as floating.
  auto n = read_number(what);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::unsigned_integer:
      if (n->u > max) return std::unexpected(error(integer_fault(std::to_string(n->u), what)));
      out = n->u;
      return {};
    case Number::Kind::signed_integer:
      // Only "-0" is both negative in writing and within an unsigned range.
      if (n->i != 0) return std::unexpected(error(integer_fault(std::to_string(n->i), what)));
      out = 0;
      return {};
    case Number::Kind::floating:
      break;
  }
  return std::unexpected(error(float_fault(n->f, what)));
}

Status Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                           std::string_view what) {
  auto n = read_number(what);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::unsigned_integer:
      // The range must include zero: a negative `max` would turn into a huge unsigned value in
      // this cast, and `min` is compared only with numbers written with a minus sign.
      if (n->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(error(integer_fault(std::to_string(n->u), what)));
      }
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::Kind::signed_integer:
      if (n->i < min || n->i > max) {
        return std::unexpected(error(integer_fault(std::to_string(n->i), what)));
      }
      out = n->i;
      return {};
    case Number::Kind::floating:
      break;
  }
  return std::unexpected(error(float_fault(n->f, what)));
}

Status Reader::read_double(double& out) {
  // Takes integers as well. Those above 2^53 may be rounded: 9007199254740993 comes out as
  // 9007199254740992.
  auto n = read_number("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::unsigned_integer: out = static_cast<double>(n->u); break;
    case Number::Kind::signed_integer: out = static_cast<double>(n->i); break;
    case Number::Kind::floating: out = n->f; break;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Strings

Status Reader::parse_escape(std::string& out) {
  // At the backslash.
  ++pos_;
  if (pos_ == text_.size()) return std::unexpected(error(kEofString));
  // The escape letter is consumed before it is judged, so the error call in the default case
  // points at the letter itself.
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  const auto hex4 = [&]() -> Result<char32_t> {
    // Too few bytes left counts as the input ending, even if one of them is not a hex digit; the
    // cursor moves to the end so that the error is placed there. `pos_` never exceeds the size
    // here, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return std::unexpected(error(kEofString));
    }
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(text_[pos_]);
      ++pos_;
      if (h < 0) return std::unexpected(error("invalid escape"));
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return v;
  };
  auto first = hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  char32_t cp = *first;
  // A trailing surrogate with no leading one before it stands for no character and has no valid
  // UTF-8 form.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("invalid unicode code point"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by an escaped trailing one.
    if (text_.size() - pos_ < 2) {
      pos_ = text_.size();
      return std::unexpected(error(kEofString));
    }
    if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return std::unexpected(peek_error("invalid unicode code point"));
    }
    pos_ += 2;
    auto second = hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error("invalid unicode code point"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(cp, out);
  return {};
}

[[gnu::noinline]] Result<std::string_view> Reader::scan_string_from(std::size_t start, std::size_t from, std::string& scratch) {
  // [start, from) are plain bytes; `from` needs a look.
  pos_ = from;
  const std::size_t n = text_.size();
  bool escaped = false;
  std::size_t run = start;  // start of the bytes not yet copied into scratch
  while (pos_ < n) {
    pos_ = detail::skip_plain_bytes(text_.data(), n, pos_);
    if (pos_ == n) break;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (!escaped) {
        const std::string_view view = text_.substr(start, pos_ - start);
        ++pos_;
        return view;
      }
      scratch.append(text_.substr(run, pos_ - run));
      ++pos_;
      return std::string_view(scratch);
    }
    if (c == '\\') {
      // `scratch` is cleared only at the first escape, so a string without any leaves it
      // untouched.
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      // Copies the plain run before the escape, then parse_escape appends the decoded character
      // and moves the cursor behind it. For `a\nb` the run `a` is copied, a newline is added,
      // `run` moves to the b, and the closing quotation mark brings in `b`.
      scratch.append(text_.substr(run, pos_ - run));
      if (auto s = parse_escape(scratch); !s) return std::unexpected(std::move(s.error()));
      run = pos_;
      continue;
    }
    if (c < 0x20) {
      return std::unexpected(
          peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // The remaining bytes must form a valid sequence. They are only stepped over, not copied,
    // because they belong to the current run.
    const auto seq = utf8::sequence_at(text_, pos_);
    if (!seq.valid) return std::unexpected(peek_error("invalid unicode code point"));
    pos_ += seq.length;
  }
  return std::unexpected(error(kEofString));
}

Status Reader::read_string(std::string& out) {
  if (peek() != '"') return std::unexpected(invalid_type("a string"));
  // `out` doubles as the scratch buffer. With an escape the view already points at `out`, and
  // nothing is left to copy; without one it points into the text, and the assignment replaces the
  // old contents, for an empty string too.
  auto view = scan_string(out);
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->data() != out.data()) out.assign(*view);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Describing a value of the wrong kind

Error Reader::invalid_type(std::string_view expected) {
  // Reads the value found in order to name it, so the error lands on its last byte: for `"a"`
  // where a boolean is wanted, that is column 3. If the value is itself malformed, that error is
  // returned instead. Of a container only the opening bracket is consumed. The cursor has moved,
  // so the caller cannot try the same value as another type.
  const auto c = peek();
  if (!c) return peek_error(kEofValue);
  std::string found;
  switch (*c) {
    case 'n':
      bump();
      if (auto s = parse_ident("ull"); !s) return std::move(s.error());
      found = "null";
      break;
    case 't':
    case 'f': {
      bump();
      const bool value = *c == 't';
      if (auto s = parse_ident(value ? "rue" : "alse"); !s) return std::move(s.error());
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      std::string scratch;
      auto s = scan_string(scratch);
      if (!s) return std::move(s.error());
      found = "string " + quote_for_message(*s);
      break;
    }
    case '[':
      bump();
      found = "sequence";
      break;
    case '{':
      bump();
      found = "map";
      break;
    default: {
      if (*c != '-' && !is_digit(*c)) return peek_error("expected value");
      auto n = parse_number(true);
      if (!n) return std::move(n.error());
      switch (n->kind) {
        case Number::Kind::unsigned_integer: found = fmt::format("integer `{}`", n->u); break;
        case Number::Kind::signed_integer: found = fmt::format("integer `{}`", n->i); break;
        case Number::Kind::floating:
          found = fmt::format("floating point `{}`", number_text(n->f));
          break;
      }
    }
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------------------------------------
// Containers

Status Reader::begin_object(std::string_view expected) {
  if (peek() != '{') return std::unexpected(invalid_type(expected));
  // enter comes before bump so that a nesting error points at the bracket. Each successful begin
  // must be paired with end_object, which gives the level back.
  if (auto s = enter(); !s) return s;
  bump();
  return {};
}

// `first` must start as true for each object and be kept between calls; it decides whether a comma
// is due. On false the closing brace is still unread, for end_object to consume. On true the
// cursor is behind the key, and `key` stays valid only while `scratch` is unchanged.
Result<bool> Reader::next_key_in_steps(bool& first, std::string_view& key, std::string& scratch) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c == '}') return false;
  if (first) {
    first = false;
    if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  } else if (*c == ',') {
    bump();
    c = peek();
    if (!c) return std::unexpected(peek_error(kEofValue));
    if (*c == '}') return std::unexpected(peek_error("trailing comma"));
    if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  auto k = scan_string(scratch);
  if (!k) return std::unexpected(std::move(k.error()));
  key = *k;
  return true;
}

Status Reader::expect_colon_in_steps() {
  const auto c = peek();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  bump();
  return {};
}

// To be called only when the key reader has given false: the cursor is then on the closing brace,
// and the byte is consumed without being checked.
void Reader::end_object() noexcept {
  bump();
  leave();
}

Status Reader::begin_array(std::string_view expected) {
  if (peek() != '[') return std::unexpected(invalid_type(expected));
  if (auto s = enter(); !s) return s;
  bump();
  return {};
}

Result<bool> Reader::next_element(bool& first) {
  // Reports whether an element follows and leaves the cursor at it; the element is not looked at.
  // So `[,` gives true on the first call, and the value reader then reports the comma.
  auto c = peek();
  if (!c) return std::unexpected(peek_error(kEofList));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  bump();
  c = peek();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

void Reader::end_array() noexcept {
  bump();
  leave();
}

Status Reader::end_fixed_array() {
  // Ends an array whose number of elements the caller knows, after the last one has been read.
  // Where two are wanted, `[1,2]` closes normally, `[1,2,]` reports a trailing comma, and
  // `[1,2,3]` reports trailing characters at the 3.
  const auto c = peek();
  if (!c) return std::unexpected(peek_error(kEofList));
  if (*c == ']') {
    end_array();
    return {};
  }
  if (*c == ',') {
    bump();
    if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// ---------------------------------------------------------------------------------------------
// Skipping and trees

namespace {

// The skimming functions give this instead of an error. It says only that the quick pass gives up;
// the slower pass then reads the value again from its start and finds the message and position.
constexpr std::size_t kNotSure = std::string_view::npos;

// Reads four bytes without a bounds check, so the caller must first make sure that they exist.
bool hex4_at(const char* p, char32_t& v) noexcept {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(p[k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return true;
}

// The string whose opening quotation mark is at `i`: the offset behind its closing one, or
// kNotSure for anything but a well-formed string.
[[gnu::always_inline]] inline std::size_t skim_string(std::string_view whole, std::size_t i) noexcept {
  const char* const text = whole.data();
  const std::size_t n = whole.size();
  // Applies the rules of scan_string_from and parse_escape without decoding anything. The two must
  // agree: whatever this accepts is not looked at again by the slower pass, so a laxer rule here
  // would let a malformed string through.
  ++i;
  for (;;) {
    i = detail::skip_plain_bytes(text, n, i);
    if (i == n) return kNotSure;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (n - i < 2) return kNotSure;
      switch (text[i + 1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          i += 2;
          continue;
        case 'u': break;
        default: return kNotSure;
      }
      char32_t cp = 0;
      // Six bytes make up one such escape: the backslash, the u and four digits. The count is
      // tested first because hex4_at reads without checking.
      if (n - i < 6 || !hex4_at(text + i + 2, cp)) return kNotSure;
      i += 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return kNotSure;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t low = 0;
        if (n - i < 6 || text[i] != '\\' || text[i + 1] != 'u' || !hex4_at(text + i + 2, low)) return kNotSure;
        if (low < 0xDC00 || low > 0xDFFF) return kNotSure;
        i += 6;
      }
      continue;
    }
    if (c < 0x20) return kNotSure;
    const auto seq = utf8::sequence_at(whole, i);
    if (!seq.valid) return kNotSure;
    i += seq.length;
  }
}

// The number at `i`: the offset behind it, or kNotSure. `floating` tells whether it has a
// fraction or an exponent.
[[gnu::always_inline]] inline std::size_t skim_number(const char* text, std::size_t n, std::size_t i,
                                                      bool& floating) noexcept {
  // Follows the same grammar as parse_number and must be kept in step with it. `i` must be inside
  // the text; any byte that cannot start a number also ends up here from skim_value and is turned
  // down.
  floating = false;
  if (text[i] == '-') ++i;
  if (i == n) return kNotSure;
  if (text[i] == '0') {
    ++i;
    if (i < n && is_digit(text[i])) return kNotSure;
  } else if (is_digit(text[i])) {
    while (i < n && is_digit(text[i])) ++i;
  } else {
    return kNotSure;
  }
  if (i < n && text[i] == '.') {
    floating = true;
    ++i;
    if (i == n || !is_digit(text[i])) return kNotSure;
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    floating = true;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n || !is_digit(text[i])) return kNotSure;
    while (i < n && is_digit(text[i])) ++i;
  }
  return i;
}

}  // namespace

// Passes over one value with a local offset and no recursion. On true `pos_` is right behind the
// value; on false it may have been moved by the number check, so callers must put it back. With
// `check` the nesting budget and number range apply as in check_json_value; without it neither
// does.
bool Reader::skim_value(bool check) {
  const char* const text = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  // One bit per open container, the innermost lowest: 1 for an object, 0 for an array.
  std::uint64_t open = 0;
  int depth = 0;
  // 64 is the number of bits in `open`. With `check`, the limit also matches enter: a budget of 4
  // leaves room for three containers. Deeper input is not necessarily wrong, it is left to the
  // slower pass.
  const int max_depth = check ? std::min(64, depth_left_ - 1) : 64;
  const auto skip_space = [&] {
    while (i < n && is_ws(text[i])) ++i;
  };
  const auto word = [&](std::string_view w) {
    if (n - i < w.size() || std::string_view(text + i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  // A member's key and colon, at the key.
  const auto key = [&]() __attribute__((always_inline)) {
    // Expects white space to have been skipped already, and leaves the offset right behind the
    // colon.
    if (i == n || text[i] != '"') return false;
    i = skim_string(text_, i);
    if (i == kNotSure) return false;
    skip_space();
    if (i == n || text[i] != ':') return false;
    ++i;
    return true;
  };

  for (;;) {
    // A value.
    skip_space();
    if (i == n) return false;
    bool scalar = true;
    switch (text[i]) {
      case '"':
        i = skim_string(text_, i);
        if (i == kNotSure) return false;
        break;
      case 'n':
        if (!word("null")) return false;
        break;
      case 't':
        if (!word("true")) return false;
        break;
      case 'f':
        if (!word("false")) return false;
        break;
      case '{':
      case '[': {
        if (depth >= max_depth) return false;
        const bool object = text[i] == '{';
        // Opening shifts the outer containers up and closing shifts them back. Inside `[{` the
        // bits are 01, so the innermost is an object; after its `}` they are 0, the array again.
        open = (open << 1) | (object ? 1U : 0U);
        ++depth;
        ++i;
        skip_space();
        // An empty container is closed at once and counts as a finished value. Otherwise `{}`
        // would be asked for a key and `[]` for an element, and both would be turned down.
        if (i < n && text[i] == (object ? '}' : ']')) {
          ++i;
          open >>= 1;
          --depth;
        } else {
          scalar = false;
        }
        break;
      }
      default: {
        const std::size_t start = i;
        bool floating = false;
        i = skim_number(text, n, i, floating);
        if (i == kNotSure) return false;
        // An integer of up to 19 characters fits 64 bits; anything else is converted as a check
        // converts it, to find a value out of range.
        if (check && (floating || i - start > 19)) {
          // parse_number works from `pos_`, so the cursor is set to the number for this call. The
          // offset `i` is already behind the number and remains the one that counts.
          pos_ = start;
          if (!parse_number(true)) return false;
        }
      }
    }
    if (!scalar) {
      // A container just opened, not empty: its first member or element.
      if ((open & 1) != 0 && !key()) return false;
      continue;
    }
    // Behind a value: close what ends here, up to a comma or the end of the outermost value.
    for (;;) {
      // Tested before white space is skipped, so that the cursor stops at the value's last byte
      // and the slice taken by skip_value has no trailing space.
      if (depth == 0) {
        pos_ = i;
        return true;
      }
      skip_space();
      if (i == n) return false;
      const bool object = (open & 1) != 0;
      if (text[i] == (object ? '}' : ']')) {
        ++i;
        open >>= 1;
        --depth;
        continue;
      }
      if (text[i] != ',') return false;
      ++i;
      // Behind a comma an object needs its next key, while an array goes straight to the next
      // value. A closing bracket there fits neither, so a trailing comma makes the quick pass give
      // up.
      if (object) {
        skip_space();
        if (!key()) return false;
      }
      break;
    }
  }
}

Result<std::string_view> Reader::skip_value() {
  if (peek()) {
    // peek has moved past leading white space, so the returned text starts at the value's first
    // byte.
    const std::size_t start = pos_;
    if (skim_value(false)) return text_.substr(start, pos_ - start);
    pos_ = start;
  }
  return skip_value_in_steps();
}

Result<std::string_view> Reader::skip_value_in_steps() {
  // Iterative, with the open containers on a small stack of their opening bytes, so that depth
  // costs neither native stack nor nesting budget.
  std::string open;
  std::string scratch;
  std::optional<std::size_t> start;
  // The container around the value now being read; `open` holds only those further out. In
  // `[1,[2]]` the outer bracket moves from here to `open` when the inner one is met, and comes
  // back as `current` when the inner one closes.
  std::optional<char> enclosing;
  for (;;) {
    const auto c = peek();
    if (!c) return std::unexpected(peek_error(kEofValue));
    if (!start) start = pos_;
    std::optional<char> frame;
    switch (*c) {
      case 'n':
        bump();
        if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
        break;
      case 't':
        bump();
        if (auto s = parse_ident("rue"); !s) return std::unexpected(std::move(s.error()));
        break;
      case 'f':
        bump();
        if (auto s = parse_ident("alse"); !s) return std::unexpected(std::move(s.error()));
        break;
      case '"':
        if (auto s = scan_string(scratch); !s) return std::unexpected(std::move(s.error()));
        break;
      case '[':
      case '{':
        if (enclosing) open.push_back(*enclosing);
        enclosing.reset();
        bump();
        frame = *c;
        break;
      default:
        if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_error("expected value"));
        // Only the form is checked, so a skipped 1e999 is no error, the same as in the quick pass.
        if (auto s = parse_number(false); !s) return std::unexpected(std::move(s.error()));
    }

    // False right after an opening bracket, where the container may close or its first item may
    // start but no comma may come. In `[,1]` the comma is therefore left to the next round, which
    // reports that a value was expected.
    bool accept_comma = false;
    char current = 0;
    if (frame) {
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!open.empty()) {
      accept_comma = true;
      current = open.back();
      open.pop_back();
    } else {
      return text_.substr(*start, pos_ - *start);
    }

    // Close as many containers as end here; stop at a comma or at the next value.
    for (;;) {
      const auto d = peek();
      if (!d) return std::unexpected(peek_error(current == '[' ? kEofList : kEofObject));
      if (*d == ',' && accept_comma) {
        // A closing bracket is not looked for behind the comma, so `[1,]` fails in the next round
        // with "expected value" at the bracket.
        bump();
        break;
      }
      if ((*d == ']' && current == '[') || (*d == '}' && current == '{')) {
        bump();
        if (open.empty()) return text_.substr(*start, pos_ - *start);
        current = open.back();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(
            peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }

    // For an object the key and colon are consumed here, so that each round of the outer loop
    // begins at a value whatever the container.
    if (current == '{') {
      const auto k = peek();
      if (!k) return std::unexpected(peek_error(kEofObject));
      if (*k != '"') return std::unexpected(peek_error("key must be a string"));
      if (auto s = scan_string(scratch); !s) return std::unexpected(std::move(s.error()));
      const auto colon = peek();
      if (!colon) return std::unexpected(peek_error(kEofObject));
      if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
      bump();
    }
    enclosing = current;
  }
}

Status Reader::read_json(nlohmann::json& out) { return read_json_tree(*this, out); }
Status Reader::read_json(nlohmann::ordered_json& out) { return read_json_tree(*this, out); }

Status Reader::check_json() {
  if (peek()) {
    const std::size_t start = pos_;
    // A failure here is not yet a verdict. The second pass may still accept the value, for example
    // when it is nested deeper than 64 within a larger budget, and otherwise supplies the error.
    if (skim_value(true)) return {};
    pos_ = start;
  }
  std::string scratch;
  return check_json_value(*this, scratch);
}

// ---------------------------------------------------------------------------------------------
// Members of a value text

std::optional<std::string_view> find_member(std::string_view object, std::string_view key) {
  // Gives the raw text of the member's value, quotation marks and escapes included; string_value
  // decodes it. The view points into `object` and lives no longer than that text. Keys are
  // compared after decoding, so an escaped spelling matches too. Malformed text ends the search
  // with whatever was found before it.
  Reader r(object);
  if (r.peek() != '{' || !r.begin_object("a map")) return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  std::string_view k;
  std::string scratch;
  for (;;) {
    auto more = r.next_key(first, k, scratch);
    if (!more || !*more) return found;
    // Compared before the value is read, because `k` may point into `scratch`, which scanning a
    // string value can overwrite.
    const bool wanted = k == key;
    if (!r.expect_colon()) return found;
    // Strings, the common member, are passed over without the general skip's bookkeeping.
    std::string_view value;
    if (r.peek() == '"') {
      const std::size_t begin = r.offset();
      if (!r.scan_string(scratch)) return found;
      value = object.substr(begin, r.offset() - begin);
    } else {
      auto skipped = r.skip_value();
      if (!skipped) return found;
      value = *skipped;
    }
    // The search goes on after a match, so the last of repeated keys wins, as in read_json:
    // `{"a":1,"a":2}` gives `2` for a.
    if (wanted) found = value;
  }
}

// Decodes a string value as found by find_member. Anything else gives nullopt, null included, and
// so does a malformed string. Bytes behind the closing quotation mark are not looked at.
std::optional<std::string> string_value(std::string_view value) {
  Reader r(value);
  std::string out;
  if (r.peek() != '"' || !r.read_string(out)) return std::nullopt;
  return out;
}

}  // namespace base::json
