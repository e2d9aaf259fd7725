// The one strict JSON record reader and the compact record writer that every record family uses.
//
// A record is a plain struct that declares its fields once, in a RecordTable specialisation; the
// reader walks the text in one pass and fills the struct directly (no document tree), the writer
// emits the fields in declared order. The reading rules are deliberately strict and identical for
// every record:
//   - a record is a JSON object, or a JSON array of its field values in declared order;
//   - keys are compared byte for byte after unescaping; unknown keys are skipped (their values
//     still have to be well-formed JSON) and may repeat; a record key given twice is an error;
//   - the first required field missing, in table order, is named in the error;
//   - null means absent for optional fields and is rejected everywhere else;
//   - each read has a nesting budget of 128 levels (skipped values do not count);
//   - errors read "<what went wrong> at line L column C" (line from 1, byte column in the line).
//
// Declaring a record:
//   struct GetSessionModesRequest { std::string session_id; std::optional<nlohmann::json> meta; };
//   template <> struct base::json::RecordTable<GetSessionModesRequest> {
//     static constexpr std::string_view name = "GetSessionModesRequest";
//     static constexpr auto fields = std::make_tuple(
//         base::json::field("sessionId", &GetSessionModesRequest::session_id),
//         base::json::field("_meta", &GetSessionModesRequest::meta));
//   };
// Descriptor kinds:
//   field(key, &R::m)      std::optional<T> member: optional (missing or null = absent, written only
//                          when present); any other member: required.
//   defaulted(key, &R::m)  missing = the member as R{} leaves it; null rejected. In the array form
//                          it may be left off only at the end.
//   rest(&R::extra)        nlohmann::json object collecting the members outside the table (a
//                          repeated key: the later value wins); written after the declared fields.
//                          A record with a rest field has no array form.
//
// Field value types: std::string, bool, the integer types (range-checked), double, std::vector<T>,
// std::optional<T>, records, nlohmann::json / nlohmann::ordered_json (any value, kept as read),
// RawJson (the exact text of a value), std::map<std::string, T> (a repeated key: the later value
// wins) and std::pair<std::string, std::string> (a two-element array). Further types, such as a
// hand-written tagged union, join by specialising Codec<T>.
//
// The Reader of json_scanner.h is the scanner the record reader runs on; a record family with an
// unusual shape uses it directly instead of writing a second parser. json_writer.h holds the
// writing helpers of the value types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_scanner.h"
#include "base/json_writer.h"

namespace base::json {

// Exact text of one JSON value as it stood in the input, surrounding whitespace excluded. A
// protocol layer reads an envelope this way and relays "params" or "result" byte for byte without
// building a tree. Written verbatim (an empty text is written as null).
struct RawJson {
  // A class rather than an aggregate on purpose: g++ 12 copies an aggregate temporary written
  // inside a co_await expression into the coroutine frame bit by bit, corrupting a short string.
  RawJson() = default;
  explicit RawJson(std::string json_text) : text(std::move(json_text)) {}
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// ---------------------------------------------------------------------------------------------
// Records

template <class R>
struct RecordTable;  // specialised once per record; the primary stays undefined

template <class R, class T>
struct FieldDesc {
  std::string_view key;
  T R::*member;
};
template <class R, class T>
struct DefaultedDesc {
  std::string_view key;
  T R::*member;
};
template <class R>
struct RestDesc {
  nlohmann::json R::*member;
};

template <class R, class T>
constexpr FieldDesc<R, T> field(std::string_view key, T R::*member) noexcept {
  return {key, member};
}
template <class R, class T>
constexpr DefaultedDesc<R, T> defaulted(std::string_view key, T R::*member) noexcept {
  return {key, member};
}
template <class R>
constexpr RestDesc<R> rest(nlohmann::json R::*member) noexcept {
  return {member};
}

template <class T>
concept Record = requires {
  RecordTable<T>::name;
  RecordTable<T>::fields;
};

// How a value type is read and written: static Status read(Reader&, T&) and
// static void write(const T&, std::string&). Specialise it to add a type.
template <class T>
struct Codec;

template <class T>
Status read_value(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
template <class T>
void write_value(const T& value, std::string& out) {
  Codec<T>::write(value, out);
}

template <class R>
Result<R> read_record(std::string_view text);
template <class R>
void write_record(const R& record, std::string& out);
template <class R>
std::string write_record(const R& record);

// ---------------------------------------------------------------------------------------------
// Codecs

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

Status read_raw(Reader& r, RawJson& out);
// The rest member of a record: made an empty object before the read, filled member by member.
void reset_rest(nlohmann::json& rest);
Status read_rest_member(Reader& r, nlohmann::json& rest, std::string_view key);
// Members whose key the table declares are left out: the declared field owns that key, and a
// second member under it would make the text unreadable as this record.
void write_rest_members(const nlohmann::json& rest, const std::string_view* declared,
                        std::size_t declared_count, std::string& out, bool& first);
std::string record_expectation(std::string_view name);
Error missing_field(const Reader& r, std::string_view key);
Error duplicate_field(const Reader& r, std::string_view key);
Error invalid_length(const Reader& r, std::size_t n, std::string_view what);

}  // namespace detail

template <>
struct Codec<std::string> {
  static Status read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(const std::string& v, std::string& out) { write_string(v, out); }
};

template <>
struct Codec<bool> {
  static Status read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(bool v, std::string& out) { out.append(v ? "true" : "false"); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static Status read(Reader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      auto s = r.read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (s) out = static_cast<T>(v);
      return s;
    } else {
      std::int64_t v = 0;
      auto s = r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                             detail::integer_name<T>());
      if (s) out = static_cast<T>(v);
      return s;
    }
  }
  static void write(T v, std::string& out) {
    if constexpr (std::is_unsigned_v<T>) {
      detail::write_unsigned(v, out);
    } else {
      detail::write_signed(v, out);
    }
  }
};

template <>
struct Codec<double> {
  static Status read(Reader& r, double& out) { return r.read_double(out); }
  static void write(double v, std::string& out) { write_double(v, out); }
};

template <>
struct Codec<RawJson> {
  static Status read(Reader& r, RawJson& out) { return detail::read_raw(r, out); }
  static void write(const RawJson& v, std::string& out) {
    out.append(v.text.empty() ? std::string_view("null") : std::string_view(v.text));
  }
};

template <>
struct Codec<nlohmann::json> {
  static Status read(Reader& r, nlohmann::json& out) { return r.read_json(out); }
  static void write(const nlohmann::json& v, std::string& out) { write_json(v, out); }
};

template <>
struct Codec<nlohmann::ordered_json> {
  static Status read(Reader& r, nlohmann::ordered_json& out) { return r.read_json(out); }
  static void write(const nlohmann::ordered_json& v, std::string& out) { write_json(v, out); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Reader& r, std::optional<T>& out) {
    auto null = r.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    return read_value(r, out.emplace());
  }
  static void write(const std::optional<T>& v, std::string& out) {
    if (v) {
      write_value(*v, out);
    } else {
      out.append("null");
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Reader& r, std::vector<T>& out) {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    out.clear();
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto s = read_value(r, out.emplace_back()); !s) return s;
    }
    r.end_array();
    return {};
  }
  static void write(const std::vector<T>& v, std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.push_back(',');
      write_value(v[i], out);
    }
    out.push_back(']');
  }
};

// A name/value pair travels as a two-element array: ["name","value"].
template <>
struct Codec<std::pair<std::string, std::string>> {
  static Status read(Reader& r, std::pair<std::string, std::string>& out) {
    static constexpr std::string_view what = "a tuple of size 2";
    if (auto s = r.begin_array(what); !s) return s;
    bool first = true;
    for (std::string* part : {&out.first, &out.second}) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        r.end_array();
        return std::unexpected(detail::invalid_length(r, part == &out.first ? 0 : 1, what));
      }
      if (auto s = r.read_string(*part); !s) return s;
    }
    return r.end_fixed_array();
  }
  static void write(const std::pair<std::string, std::string>& v, std::string& out) {
    out.push_back('[');
    write_string(v.first, out);
    out.push_back(',');
    write_string(v.second, out);
    out.push_back(']');
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(Reader& r, std::map<std::string, T>& out) {
    if (auto s = r.begin_object("a map"); !s) return s;
    out.clear();
    bool first = true;
    std::string_view key;
    std::string scratch;
    for (;;) {
      auto more = r.next_key(first, key, scratch);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::string k(key);
      if (auto s = r.expect_colon(); !s) return s;
      T value{};
      if (auto s = read_value(r, value); !s) return s;
      out.insert_or_assign(std::move(k), std::move(value));
    }
    r.end_object();
    return {};
  }
  static void write(const std::map<std::string, T>& v, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_string(k, out);
      out.push_back(':');
      write_value(value, out);
    }
    out.push_back('}');
  }
};

namespace detail {

template <class D>
struct Desc;
template <class R, class T>
struct Desc<FieldDesc<R, T>> {
  static constexpr bool keyed = true;
  static constexpr bool required = !IsOptional<T>::value;
  static constexpr bool may_end_early = false;
};
template <class R, class T>
struct Desc<DefaultedDesc<R, T>> {
  static constexpr bool keyed = true;
  static constexpr bool required = false;
  static constexpr bool may_end_early = true;
};
template <class R>
struct Desc<RestDesc<R>> {
  static constexpr bool keyed = false;
  static constexpr bool required = false;
  static constexpr bool may_end_early = false;
};

template <class R>
using FieldsOf = std::remove_cvref_t<decltype(RecordTable<R>::fields)>;

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<FieldsOf<R>>;

template <class R, std::size_t I>
using DescOf = Desc<std::tuple_element_t<I, FieldsOf<R>>>;

template <class R>
constexpr std::size_t keyed_count = []<std::size_t... I>(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + (DescOf<R, I>::keyed ? 1 : 0));
}(std::make_index_sequence<field_count<R>>{});

template <class R>
constexpr auto declared_keys = [] {
  std::array<std::string_view, keyed_count<R>> keys{};
  std::size_t k = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if constexpr (DescOf<R, I>::keyed) keys[k++] = std::get<I>(RecordTable<R>::fields).key;
        }(),
        ...);
  }(std::make_index_sequence<field_count<R>>{});
  return keys;
}();

// Whether every declared key of R is written as it stands (printable ASCII other than the
// quotation mark and the backslash), as every key of the protocols' tables is.
template <class R>
constexpr bool plain_keys = [] {
  for (std::string_view k : declared_keys<R>) {
    for (char c : k) {
      if (c < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}();

template <class R>
constexpr bool has_rest = []<std::size_t... I>(std::index_sequence<I...>) {
  return (!DescOf<R, I>::keyed || ...);
}(std::make_index_sequence<field_count<R>>{});

// Keys of a table are told apart by their length and first byte nearly always; the full
// comparison is left for the one that matches.
inline bool same_key(std::string_view declared, std::string_view key) noexcept {
  return declared.size() == key.size() && (key.empty() || (declared[0] == key[0] && declared == key));
}

// The value of one field, in either form; an optional field takes null as absent.
template <class R, class D>
Status read_field(Reader& r, R& out, const D& d) {
  return read_value(r, out.*(d.member));
}

template <class R>
Status read_object_form(Reader& r, R& out) {
  constexpr auto& fields = RecordTable<R>::fields;
  constexpr std::size_t n = field_count<R>;
  if (auto s = r.enter(); !s) return s;
  r.bump();
  nlohmann::json* rest = nullptr;
  if constexpr (has_rest<R>) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if constexpr (!DescOf<R, I>::keyed) rest = &(out.*(std::get<I>(fields).member));
          }(),
          ...);
    }(std::make_index_sequence<n>{});
    reset_rest(*rest);
  }
  std::array<bool, n> seen{};
  bool first = true;
  std::string_view key;
  std::string scratch;
  for (;;) {
    auto more = r.next_key(first, key, scratch);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Status st;
    bool matched = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if constexpr (DescOf<R, I>::keyed) {
              const auto& d = std::get<I>(fields);
              if (matched || !same_key(d.key, key)) return;
              matched = true;
              if (seen[I]) {
                st = std::unexpected(duplicate_field(r, key));
                return;
              }
              seen[I] = true;
              st = r.expect_colon();
              if (st) st = read_field(r, out, d);
            }
          }(),
          ...);
    }(std::make_index_sequence<n>{});
    if (!matched) {
      if constexpr (has_rest<R>) {
        st = read_rest_member(r, *rest, key);
      } else {
        st = r.expect_colon();
        if (st) {
          auto skipped = r.skip_value();
          if (!skipped) st = std::unexpected(std::move(skipped.error()));
        }
      }
    }
    if (!st) return st;
  }
  r.end_object();
  Status missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if constexpr (DescOf<R, I>::required) {
            if (missing && !seen[I]) {
              missing = std::unexpected(missing_field(r, std::get<I>(fields).key));
            }
          }
        }(),
        ...);
  }(std::make_index_sequence<n>{});
  return missing;
}

template <class R>
Status read_array_form(Reader& r, R& out) {
  constexpr auto& fields = RecordTable<R>::fields;
  constexpr std::size_t n = field_count<R>;
  if (auto s = r.enter(); !s) return s;
  r.bump();
  bool first = true;
  Status st;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (!st) return;
          auto more = r.next_element(first);
          if (!more) {
            st = std::unexpected(std::move(more.error()));
            return;
          }
          if (!*more) {
            if constexpr (!DescOf<R, I>::may_end_early) {
              r.end_array();
              st = std::unexpected(invalid_length(
                  r, I,
                  record_expectation(RecordTable<R>::name) + " with " + std::to_string(n) +
                      (n == 1 ? " element" : " elements")));
            }
            return;
          }
          st = read_field(r, out, std::get<I>(fields));
        }(),
        ...);
  }(std::make_index_sequence<n>{});
  if (!st) return st;
  return r.end_fixed_array();
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static Status read(Reader& r, R& out) {
    const auto c = r.peek();
    if (c == '{') return detail::read_object_form(r, out);
    if constexpr (!detail::has_rest<R>) {
      if (c == '[') return detail::read_array_form(r, out);
    }
    return std::unexpected(r.invalid_type(detail::record_expectation(RecordTable<R>::name)));
  }

  static void write(const R& record, std::string& out) {
    constexpr auto& fields = RecordTable<R>::fields;
    out.push_back('{');
    bool first = true;
    const auto key = [&](std::string_view k) {
      if constexpr (detail::plain_keys<R>) {
        // `,"key":` in one step: a declared key needs no escaping.
        const std::size_t at = out.size();
        const std::size_t comma = first ? 0 : 1;
        out.resize(at + comma + k.size() + 3);
        char* p = out.data() + at;
        if (comma != 0) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        p[0] = '"';
        p[1] = ':';
        first = false;
      } else {
        if (!first) out.push_back(',');
        first = false;
        write_string(k, out);
        out.push_back(':');
      }
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& d = std::get<I>(fields);
            if constexpr (!detail::DescOf<R, I>::keyed) {
              constexpr auto& keys = detail::declared_keys<R>;
              detail::write_rest_members(record.*(d.member), keys.data(), keys.size(), out, first);
            } else {
              const auto& value = record.*(d.member);
              using V = std::remove_cvref_t<decltype(value)>;
              if constexpr (detail::IsOptional<V>::value &&
                            std::is_same_v<std::tuple_element_t<I, detail::FieldsOf<R>>,
                                           FieldDesc<R, V>>) {
                if (!value) return;
                key(d.key);
                write_value(*value, out);
              } else {
                key(d.key);
                write_value(value, out);
              }
            }
          }(),
          ...);
    }(std::make_index_sequence<detail::field_count<R>>{});
    out.push_back('}');
  }
};

template <class R>
Result<R> read_record(std::string_view text) {
  Reader r(text);
  // Read in place, into the result returned: no move of the record on the way out.
  Result<R> result(std::in_place);
  if (auto s = read_value(r, *result); !s) {
    result = std::unexpected(std::move(s.error()));
  } else if (auto f = r.finish(); !f) {
    result = std::unexpected(std::move(f.error()));
  }
  return result;
}

template <class R>
void write_record(const R& record, std::string& out) {
  write_value(record, out);
}

template <class R>
std::string write_record(const R& record) {
  std::string out;
  write_record(record, out);
  return out;
}

}  // namespace base::json