/*
 * Does the record reading and writing steps that do not depend on the record type, called from the
 * templates. Undeclared members go through reset_rest, then read_rest_member once per key, and
 * leave through write_rest_members.
 */
#include "base/json_record.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace base::json {
namespace detail {

Status read_raw(Reader& r, RawJson& out) {
  auto raw = r.skip_value();
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Copies the text, so the result does not depend on the input's lifetime.
  out.text.assign(*raw);
  return {};
}

void reset_rest(nlohmann::json& rest) { rest = nlohmann::json::object(); }

Status read_rest_member(Reader& r, nlohmann::json& rest, std::string_view key) {
  std::string k(key);  // the key view may point into scratch that the value read reuses
  if (auto s = r.expect_colon(); !s) return s;
  nlohmann::json value;
  if (auto s = r.read_json(value); !s) return s;
  rest[std::move(k)] = std::move(value);
  return {};
}

void write_rest_members(const nlohmann::json& rest, const std::string_view* declared,
                        std::size_t declared_count, std::string& out, bool& first) {
  // A default-constructed json is null, not an object, and adds no members.
  if (!rest.is_object()) return;
  for (const auto& [k, v] : rest.items()) {
    if (std::find(declared, declared + declared_count, k) != declared + declared_count) continue;
    // `first` is the caller's flag: after `{"a":1` it is false, so a comma comes first.
    if (!first) out.push_back(',');
    first = false;
    write_string(k, out);
    out.push_back(':');
    write_json(v, out);
  }
}

std::string record_expectation(std::string_view name) { return fmt::format("struct {}", name); }

Error missing_field(const Reader& r, std::string_view key) {
  return r.error(fmt::format("missing field `{}`", key));
}

Error duplicate_field(const Reader& r, std::string_view key) {
  return r.error(fmt::format("duplicate field `{}`", key));
}

// `n` counts the elements read before the array ended: the pair `["x"]` gives "invalid length 1,
// expected a tuple of size 2".
Error invalid_length(const Reader& r, std::size_t n, std::string_view what) {
  return r.error(fmt::format("invalid length {}, expected {}", n, what));
}

}  // namespace detail
}  // namespace base::json
