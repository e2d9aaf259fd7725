// The compact JSON writer under the record writer of json_record.h: strings, numbers and trees
// appended to an output text, with no white space between tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace base::json {

// A JSON string: quotation mark and backslash escaped; U+0000..U+001F as \b \t \n \f \r or \u00xx
// (lower-case hex); everything else, "/" and non-ASCII included, unchanged. Bytes that are not
// valid UTF-8 are written as U+FFFD so that the output stays valid JSON.
void write_string(std::string_view text, std::string& out);
// Shortest text that reads back to the same double, with ".0" added to integral values; a value
// that is not finite has no JSON form and is written as null.
void write_double(double value, std::string& out);
void write_json(const nlohmann::json& value, std::string& out);
void write_json(const nlohmann::ordered_json& value, std::string& out);

namespace detail {

void write_unsigned(std::uint64_t value, std::string& out);
void write_signed(std::int64_t value, std::string& out);

}  // namespace detail
}  // namespace base::json
