/*
 * Pins down how JSON text becomes records and back: the exact error messages with their positions,
 * the accepted forms, the escaping and the numbers. A table of rows drives the error cases; later
 * tests check field values, the writer, and the scanner's quicker paths, often with nlohmann's
 * parser or dump as the yardstick. Where two ways through the reader must agree, each gets its own
 * Reader on the same text, and both the outcome and the offset where it stopped are compared. The
 * last part plugs a hand-written codec into the same tables.
 */
#include "base/json_record.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_plain_bytes.h"
#include "base/tests/json_record_fixtures.h"

namespace {

using base::json::RawJson;
using base::json::read_record;
using base::json::write_record;

// Stands for success in the expected column, so that one string comparison covers both accepted
// and refused texts.
constexpr std::string_view kRead = "<read>";

// Reduces a read to a string and drops the record itself: the rows only care whether the text was
// accepted or which message came back. Field values are checked in the separate tests further
// down.
template <class R>
std::string outcome(std::string_view text) {
  auto r = read_record<R>(text);
  if (r) return std::string(kRead);
  return r.error().message;
}

// Gives an empty string when n is zero or less, which nodes() relies on for one and two levels.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// One row: a text, the record it is read as, and the outcome: kRead or the exact error message.
struct ReadCase {
  std::string label;
  // A plain function pointer, so rows for different record types fit in one parameter type; each
  // instance of outcome has this same signature.
  std::string (*read)(std::string_view);
  std::string text;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in its reports, instead
// of a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ReadRules : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRules, GivesTheExactOutcome) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(c.read(c.text), c.expected) << "text: " << c.text;
}

// Short names for the instances of outcome, so that a row reads as label, record, text and
// outcome.
const auto completion = &outcome<fixture::Completion>;
const auto function = &outcome<fixture::Function>;
const auto logprob = &outcome<fixture::TopLogprob>;
const auto list_agents = &outcome<fixture::ListAgentsRequest>;
const auto proxy = &outcome<fixture::SetProxyModelRequest>;
const auto detail = &outcome<fixture::Detail>;
const auto env = &outcome<fixture::Env>;
const auto node = &outcome<fixture::Node>;

// The smallest accepted completion: the four required fields and neither optional. Rows that need
// extra members first write their own opening brace and append kBody.substr(1), which is this text
// without its brace.
const std::string kBody = R"({"id":"c","choices":[],"created":1,"model":"m"})";

// Node nested `levels` deep counting every object and list: the innermost node is {} (one level)
// when `levels` is odd, {"kids":[]} (two levels) when even.
std::string nodes(int levels) {
  // Each outer node adds two levels, its object and its list. For 127 levels there are 63 outer
  // nodes (126 levels) around {}; for 128 there are again 63, but the innermost node {"kids":[]}
  // adds two.
  const int outer = (levels - 1) / 2;
  return repeat(R"({"kids":[)", outer) + (levels % 2 == 1 ? "{}" : R"({"kids":[]})") +
         repeat("]}", outer);
}

// Positions are part of what is pinned. In {"id":"a","id":"a"} the second key ends at column 14
// and the duplicate is reported there, before its value is read; a missing field is reported at
// the closing brace, column 26 for {"choices":[],"created":1}. For nodes(128), each of the 63
// outer openings takes 9 columns and the innermost list opens 9 columns later, at 576. With a
// nine-byte prefix {"_meta": the 127th bracket sits at column 136, and the record's own object
// makes it the 128th level.
INSTANTIATE_TEST_SUITE_P(
    Records, ReadRules,
    testing::Values(
        // Object form, keys and presence.
        ReadCase{"minimal body", completion, kBody, std::string(kRead)},
        ReadCase{"duplicate id with equal values", completion, R"({"id":"a","id":"a"})",
                 "duplicate field `id` at line 1 column 14"},
        ReadCase{"duplicate optional even when null", completion,
                 R"({"service_tier":null,"service_tier":"x"})",
                 "duplicate field `service_tier` at line 1 column 35"},
        ReadCase{"duplicate spelled with escapes", completion, R"({"i\u0064":"x","id":"y"})",
                 "duplicate field `id` at line 1 column 19"},
        ReadCase{"first missing required field in table order", completion,
                 R"({"choices":[],"created":1})", "missing field `id` at line 1 column 26"},
        ReadCase{"missing created named before model", completion,
                 R"({"id":"c","choices":[]})", "missing field `created` at line 1 column 23"},
        ReadCase{"unknown keys skipped and may repeat", completion,
                 R"({"x":1,"Id":{"a":[true,null]},"x":"y",)" + kBody.substr(1), std::string(kRead)},
        ReadCase{"escaped key spelling id counts", completion,
                 R"({"\u0069d":"c","choices":[],"created":1,"model":"m"})", std::string(kRead)},
        ReadCase{"key Id is not id", completion, R"({"Id":"c","choices":[],"created":1,"model":"m"})",
                 "missing field `id` at line 1 column 47"},
        ReadCase{"unknown value 200 deep skipped", completion,
                 R"({"deep":)" + repeat(R"([{"a":)", 200) + "1" + repeat("}]", 200) + "," +
                     kBody.substr(1),
                 std::string(kRead)},
        ReadCase{"unknown value still validated", completion, R"({"x":[1,}],"id":"c"})",
                 "expected value at line 1 column 9"},
        ReadCase{"unknown number out of double range is only skipped", completion,
                 R"({"x":1e400,)" + kBody.substr(1), std::string(kRead)},
        ReadCase{"null and missing optionals are absent", completion,
                 R"({"id":"c","choices":[{"index":0,"function":["a","b"],"finish_reason":null}],"created":1,"model":"m","service_tier":null,"usage":null})",
                 std::string(kRead)},
        ReadCase{"body followed by a line feed", completion, kBody + "\n", std::string(kRead)},
        ReadCase{"body followed by a second object", completion, kBody + " {}",
                 "trailing characters at line 1 column 49"},
        ReadCase{"empty text", completion, "", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"only whitespace", completion, " \r\n\t", "EOF while parsing a value at line 2 column 1"},

        // Kinds of value.
        ReadCase{"record as a string", completion, R"("x")",
                 "invalid type: string \"x\", expected struct Completion at line 1 column 3"},
        ReadCase{"nested record as a string", completion,
                 R"({"usage":"u"})",
                 "invalid type: string \"u\", expected struct Usage at line 1 column 12"},
        ReadCase{"created as a float with exponent", completion, R"({"created":1.7e9})",
                 "invalid type: floating point `1700000000.0`, expected i64 at line 1 column 16"},
        ReadCase{"created above i64", completion, R"({"created":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
        ReadCase{"created at i64 minimum", completion,
                 R"({"id":"c","choices":[],"created":-9223372036854775808,"model":"m"})",
                 std::string(kRead)},
        ReadCase{"index -1", completion, R"({"choices":[{"index":-1}]})",
                 "invalid value: integer `-1`, expected u64 at line 1 column 23"},
        ReadCase{"index beyond u64 is a float", completion, R"({"choices":[{"index":18446744073709551616}]})",
                 "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 41"},
        ReadCase{"bytes element 256", logprob, R"({"token":"t","logprob":0,"bytes":[1,256]})",
                 "invalid value: integer `256`, expected u8 at line 1 column 39"},
        ReadCase{"logprob integer becomes a float", logprob,
                 R"({"token":"t","logprob":-3,"top_logprobs":[]})", std::string(kRead)},
        ReadCase{"logprob as a string", logprob, R"({"logprob":"1"})",
                 "invalid type: string \"1\", expected f64 at line 1 column 14"},
        ReadCase{"arguments as an object", function, R"({"arguments":{"a":1},"name":"f"})",
                 "invalid type: map, expected a string at line 1 column 14"},
        ReadCase{"required string null", completion, R"({"id":null})",
                 "invalid type: null, expected a string at line 1 column 10"},
        ReadCase{"boolean for a string", completion, R"({"model":false})",
                 "invalid type: boolean `false`, expected a string at line 1 column 14"},
        ReadCase{"list as an object", completion, R"({"choices":{}})",
                 "invalid type: map, expected a sequence at line 1 column 12"},
        ReadCase{"misspelled null in an optional", completion, R"({"service_tier":nul})",
                 "expected ident at line 1 column 20"},
        ReadCase{"misspelled true", completion, R"({"x":tru})", "expected ident at line 1 column 9"},

        // Array form.
        ReadCase{"two-element array form", function, R"(["{\"a\":1}","f"])", std::string(kRead)},
        ReadCase{"one-element array form", function, R"(["a"])",
                 "invalid length 1, expected struct Function with 2 elements at line 1 column 5"},
        ReadCase{"three-element array form", function, R"(["a","b","c"])",
                 "trailing characters at line 1 column 10"},
        ReadCase{"trailing comma after the last field", function, R"(["a","b",])",
                 "trailing comma at line 1 column 10"},
        ReadCase{"array form with optional nulls", completion, R"(["c",[],1,"m",null,null])",
                 std::string(kRead)},
        ReadCase{"array form one short", completion, R"(["c",[],1,"m",null])",
                 "invalid length 5, expected struct Completion with 6 elements at line 1 column 19"},
        ReadCase{"one-field record says element", list_agents, "[]",
                 "invalid length 0, expected struct ListAgentsRequest with 1 element at line 1 column 2"},
        ReadCase{"one-field array form", list_agents, "[null]", std::string(kRead)},
        ReadCase{"meta null", list_agents, R"({"_meta":null})", std::string(kRead)},
        ReadCase{"empty object", list_agents, "{}", std::string(kRead)},

        // Defaulted map.
        ReadCase{"models missing", proxy, R"({"schema":"openai","url":"u"})", std::string(kRead)},
        ReadCase{"models null", proxy, R"({"schema":"openai","url":"u","models":null})",
                 "invalid type: null, expected a map at line 1 column 42"},
        ReadCase{"models value not a string", proxy, R"({"models":{"*":1}})",
                 "invalid type: integer `1`, expected a string at line 1 column 16"},
        ReadCase{"url null", proxy, R"({"schema":"openai","url":null})",
                 "invalid type: null, expected a string at line 1 column 29"},
        ReadCase{"array form without the trailing default", proxy, R"([null,"openai","u",null])",
                 std::string(kRead)},
        ReadCase{"array form missing a required field", proxy, R"([null,"openai"])",
                 "invalid length 2, expected struct SetProxyModelRequest with 5 elements at line 1 column 15"},

        // Members outside the table kept.
        ReadCase{"rest record has no array form", detail, R"(["t"])",
                 "invalid type: sequence, expected struct Detail at line 1 column 1"},
        ReadCase{"rest record names missing type", detail, R"({"Type":"t","x":1})",
                 "missing field `type` at line 1 column 18"},
        ReadCase{"rest record duplicate", detail, R"({"index":null,"index":1})",
                 "duplicate field `index` at line 1 column 21"},

        // Pairs and narrow integers.
        ReadCase{"pair list", env, R"({"env":[["A","1"],["B","2"]],"exitCode":-5,"status":200})",
                 std::string(kRead)},
        ReadCase{"pair too short", env, R"({"env":[["A"]]})",
                 "invalid length 1, expected a tuple of size 2 at line 1 column 13"},
        ReadCase{"pair too long", env, R"({"env":[["A","1","x"]]})",
                 "trailing characters at line 1 column 18"},
        ReadCase{"i32 overflow", env, R"({"exitCode":2147483648})",
                 "invalid value: integer `2147483648`, expected i32 at line 1 column 22"},
        ReadCase{"u16 overflow", env, R"({"status":65536})",
                 "invalid value: integer `65536`, expected u16 at line 1 column 15"},

        // Nesting budget: 127 open levels are allowed, the 128th fails.
        ReadCase{"127 levels", node, nodes(127), std::string(kRead)},
        ReadCase{"128 levels", node, nodes(128),
                 "recursion limit exceeded at line 1 column " + std::to_string(9 * 63 + 9)},
        ReadCase{"json value counts its levels", list_agents,
                 R"({"_meta":)" + repeat("[", 126) + repeat("]", 126) + "}", std::string(kRead)},
        ReadCase{"json value over budget", list_agents,
                 R"({"_meta":)" + repeat("[", 127) + repeat("]", 127) + "}",
                 "recursion limit exceeded at line 1 column 136"},
        ReadCase{"rest values count their levels", detail,
                 R"({"type":"t","x":)" + repeat("[", 127) + repeat("]", 127) + "}",
                 "recursion limit exceeded at line 1 column 143"},

        // Malformed JSON.
        ReadCase{"missing colon", completion, R"({"id" "c"})", "expected `:` at line 1 column 7"},
        ReadCase{"missing comma in object", completion, R"({"id":"c" "x":1})",
                 "expected `,` or `}` at line 1 column 11"},
        ReadCase{"missing comma in list", completion, R"({"choices":[{"index":0,"function":["a","b"]} 1]})",
                 "expected `,` or `]` at line 1 column 46"},
        ReadCase{"trailing comma in object", completion, R"({"id":"c",})",
                 "trailing comma at line 1 column 11"},
        ReadCase{"trailing comma in list", completion, R"({"choices":[{"index":0,"function":["a","b"]},]})",
                 "trailing comma at line 1 column 46"},
        ReadCase{"key not a string", completion, "{1:2}", "key must be a string at line 1 column 2"},
        ReadCase{"no value", completion, R"({"id":})", "expected value at line 1 column 7"},
        ReadCase{"invalid escape", completion, R"({"id":"\x"})", "invalid escape at line 1 column 9"},
        ReadCase{"non-hex unicode escape", completion, R"({"id":"\u00g0"})",
                 "invalid escape at line 1 column 12"},
        ReadCase{"lone leading surrogate", completion, R"({"id":"\ud800x"})",
                 "invalid unicode code point at line 1 column 14"},
        ReadCase{"lone trailing surrogate", completion, R"({"id":"\udc00"})",
                 "invalid unicode code point at line 1 column 13"},
        ReadCase{"invalid UTF-8 in a string", completion, "{\"id\":\"a\xff\"}",
                 "invalid unicode code point at line 1 column 9"},
        ReadCase{"control character in a string", completion, "{\"id\":\"a\tb\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        ReadCase{"leading zero", completion, R"({"created":01})", "invalid number at line 1 column 13"},
        ReadCase{"bare minus", completion, R"({"created":-})", "invalid number at line 1 column 13"},
        ReadCase{"fraction without digits", completion, R"({"created":1.})",
                 "invalid number at line 1 column 14"},
        ReadCase{"exponent without digits", completion, R"({"created":1e+})",
                 "invalid number at line 1 column 15"},
        ReadCase{"float beyond double", completion, R"({"created":-1e400})",
                 "number out of range at line 1 column 17"},
        ReadCase{"EOF in an object", completion, R"({"id":"c")",
                 "EOF while parsing an object at line 1 column 9"},
        ReadCase{"EOF in a list", completion, R"({"choices":[)",
                 "EOF while parsing a list at line 1 column 12"},
        ReadCase{"EOF in a string", completion, R"({"id":"c)",
                 "EOF while parsing a string at line 1 column 8"},
        ReadCase{"EOF where a value is due", completion, R"({"id":)",
                 "EOF while parsing a value at line 1 column 6"},
        ReadCase{"line and column after line breaks", completion, "{\n  \"id\": 5\n}",
                 "invalid type: integer `5`, expected a string at line 2 column 9"},

        // Strings are passed over a word of eight bytes at a time: a byte that needs a look is
        // found wherever it sits in a word or in the short tail of the text. The id's text starts
        // at column 7.
        ReadCase{"control character after 7 plain bytes", completion, "{\"id\":\"" + repeat("a", 7) + "\x01\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        ReadCase{"control character after 8 plain bytes", completion, "{\"id\":\"" + repeat("a", 8) + "\x1f" + repeat("z", 8) + "\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        ReadCase{"control character after 17 plain bytes", completion, "{\"id\":\"" + repeat("a", 17) + "\x02" + repeat("z", 8) + "\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
        ReadCase{"control character behind a flagged byte", completion, "{\"id\":\"\\n\x01" + repeat("a", 9) + "\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        ReadCase{"invalid UTF-8 after 8 plain bytes", completion, "{\"id\":\"" + repeat("b", 8) + "\xc0\xaf" + repeat("z", 8) + "\"}",
                 "invalid unicode code point at line 1 column 16"},
        ReadCase{"truncated UTF-8 at the end of a word", completion, "{\"id\":\"" + repeat("b", 7) + "\xe2\x82\"}",
                 "invalid unicode code point at line 1 column 15"},
        ReadCase{"invalid escape after 9 plain bytes", completion, "{\"id\":\"" + repeat("c", 9) + "\\q" + repeat("z", 8) + "\"}",
                 "invalid escape at line 1 column 18"},
        ReadCase{"EOF after 16 plain bytes", completion, "{\"id\":\"" + repeat("d", 16),
                 "EOF while parsing a string at line 1 column 23"},
        ReadCase{"EOF after 5 plain bytes", completion, "{\"id\":\"" + repeat("d", 5),
                 "EOF while parsing a string at line 1 column 12"},
        ReadCase{"bytes beside the special ones are plain", completion,
                 "{\"id\":\" !#[]\x7f~" + repeat("\x21\x5b\x5d\x7f", 4) + "\",\"choices\":[],\"created\":1,\"model\":\"m\"}",
                 std::string(kRead)},
        ReadCase{"UTF-8 across a word boundary", completion,
                 "{\"id\":\"" + repeat("e", 7) + "\xf0\x9f\x98\x80" + repeat("e", 7) + "\xc3\xa9\",\"choices\":[],\"created\":1,\"model\":\"m\"}",
                 std::string(kRead)}),
    [](const testing::TestParamInfo<ReadCase>& param) {
      std::string name;
      // GoogleTest accepts only letters, digits and underscores in a parameter's name and wants
      // each name once, so two labels must differ in more than punctuation or spaces. The cast
      // keeps isalnum defined for negative char values.
      for (char c : param.param.label) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

TEST(JsonRecordRead, FillsFieldsFromEitherForm) {
  // Mixes both forms in one text: the completion and its choice are objects, while function and
  // usage are arrays filled by position.
  auto c = read_record<fixture::Completion>(
      R"({"id":"c1","choices":[{"index":3,"function":["{\"a\": [1]}","f"],"finish_reason":"stop"}],)"
      R"("created":-7,"model":"m","usage":[1,2,3]})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->id, "c1");
  ASSERT_EQ(c->choices.size(), 1u);
  EXPECT_EQ(c->choices[0].index, 3u);
  // Text that holds JSON stays text, character for character.
  EXPECT_EQ(c->choices[0].function.arguments, R"({"a": [1]})");
  EXPECT_EQ(c->choices[0].finish_reason, "stop");
  EXPECT_EQ(c->created, -7);
  ASSERT_TRUE(c->usage);
  // The third element of [1,2,3] belongs to the third field of the Usage table.
  EXPECT_EQ(c->usage->total_tokens, 3u);
  EXPECT_FALSE(c->service_tier);

  // Covers the short escapes and both kinds of unicode escape. The pair d83d, de00 combines to
  // U+1F600, four bytes in UTF-8, while 00e9 becomes the two bytes C3 A9.
  auto escaped = read_record<fixture::Function>(
      R"({"arguments":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","name":"caf\u00e9"})");
  ASSERT_TRUE(escaped) << escaped.error().message;
  EXPECT_EQ(escaped->arguments, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(escaped->name, "caf\xC3\xA9");
}

TEST(JsonRecordRead, DefaultedMapAndLaterDuplicateWins) {
  auto missing = read_record<fixture::SetProxyModelRequest>(R"({"schema":"openai","url":"u","apiKey":null})");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_TRUE(missing->models.empty());
  EXPECT_FALSE(missing->api_key);

  // Array form, so the values go to meta, schema, url, api_key and models in that order. Repeated
  // keys are an error for a record's own fields, but inside a map the later value replaces the
  // earlier one: "*" ends as "second".
  auto twice = read_record<fixture::SetProxyModelRequest>(
      R"([{"quarn/agentInstanceId":"i"},"anthropic","u","k",{"*":"first","*":"second","a":"b"}])");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->models, (std::map<std::string, std::string>{{"*", "second"}, {"a", "b"}}));
  EXPECT_EQ(twice->api_key, "k");
  EXPECT_EQ(twice->meta, (nlohmann::json{{"quarn/agentInstanceId", "i"}}));
}

TEST(JsonRecordRead, RestKeepsOtherMembersWholeAndLastWins) {
  // index is null and so stays absent without falling into extra; x comes twice and the second
  // value replaces the first whole, with no merging; "Type" differs from the declared key by case
  // and is kept as an ordinary extra member.
  auto d = read_record<fixture::Detail>(
      R"({"type":"reasoning.text","x":[1,{"y":-2}],"index":null,"x":{"z":1.5},"Type":"t","big":18446744073709551615})");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->type, "reasoning.text");
  EXPECT_FALSE(d->index);
  EXPECT_EQ(d->extra, nlohmann::json::parse(R"({"x":{"z":1.5},"Type":"t","big":18446744073709551615})"));
  // The comparison above would not notice a change to double, since nlohmann compares an unsigned
  // integer and a float by value. The largest 64-bit integer must keep its integer type, or its
  // last digits would be lost.
  EXPECT_TRUE(d->extra["big"].is_number_unsigned());

  auto only_type = read_record<fixture::Detail>(R"({"type":"t"})");
  ASSERT_TRUE(only_type);
  // With nothing left over, extra is an empty object; a default-constructed nlohmann value would
  // be null, and code that looks for an object would trip on it.
  EXPECT_TRUE(only_type->extra.is_object());
  EXPECT_TRUE(only_type->extra.empty());
}

TEST(JsonRecordRead, RawJsonKeepsTheExactText) {
  // Uneven spaces, a line feed, an escaped letter and the number 1.50e1 would each come out
  // differently from a parse and dump, so equality shows that the text was kept and not rebuilt.
  const std::string params = "{\"a\" : [1, 2 ],\n \"b\":\"\\u00e9\", \"c\": 1.50e1}";
  auto e = read_record<fixture::Envelope>("{\"method\":\"m\",\"params\": " + params + " }");
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_TRUE(e->params);
  // The blanks around the value in the envelope do not belong to it: the text starts at its brace
  // and ends at its closing one.
  EXPECT_EQ(e->params->text, params);

  // Raw values do not build a tree, so they take nothing from the nesting budget.
  const std::string deep = repeat("[", 300) + repeat("]", 300);
  // 300 levels are far beyond the 127 that a tree read allows.
  auto d = read_record<fixture::Envelope>(R"({"method":"m","params":)" + deep + "}");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->params->text, deep);

  auto absent = read_record<fixture::Envelope>(R"({"method":"m","params":null})");
  ASSERT_TRUE(absent);
  // A null takes the optional's own meaning, absent, and is not stored as the raw text null.
  EXPECT_FALSE(absent->params);
}

TEST(JsonRecordRead, NarrowIntegersAndPairs) {
  // The integers sit exactly on their limits, the lowest 32-bit value and the highest 16-bit one.
  // One step further is refused in the rows above (65536 for status). The repeated name A must
  // survive as two pairs.
  auto e = read_record<fixture::Env>(
      R"({"env":[["A","1"],["A","2"]],"exitCode":-2147483648,"status":65535,"data":{"z":1,"a":2}})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"A", "2"}}));
  EXPECT_EQ(e->exit_code, -2147483648);
  EXPECT_EQ(e->status, 65535);
  ASSERT_TRUE(e->data);
  // The z member stays in front of a because the field is an ordered_json; a plain nlohmann::json
  // would sort them.
  EXPECT_EQ(e->data->dump(), R"({"z":1,"a":2})");
}

// --- Writer

TEST(JsonRecordWrite, DeclaredOrderAndAbsentOptionalsLeftOut) {
  fixture::Completion c;
  c.id = "c";
  c.created = -1;
  c.model = "m";
  c.choices.push_back({.index = 18446744073709551615u, .function = {"{}", "f"}, .finish_reason = {}});
  // An absent optional leaves no key at all, not a null: finish_reason, service_tier and usage are
  // missing from the text. The index is the largest unsigned 64-bit value and must not be written
  // as negative or as a float.
  EXPECT_EQ(write_record(c),
            R"({"id":"c","choices":[{"index":18446744073709551615,"function":{"arguments":"{}","name":"f"}}],"created":-1,"model":"m"})");
  c.usage = fixture::Usage{1, 2, 3};
  c.service_tier = "auto";
  // Only the tail from model on is compared, as the front was checked above. usage was set first,
  // yet service_tier comes first: the table gives the order, not the assignments.
  EXPECT_EQ(write_record(c).substr(write_record(c).find(R"(,"model")")),
            R"(,"model":"m","service_tier":"auto","usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3}})");

  EXPECT_EQ(write_record(fixture::ListAgentsRequest{}), "{}");
  // The two-argument form appends, so the x already in the string must stay. Inside a tree a null
  // is a value and is written, unlike an absent optional; the keys come sorted because
  // nlohmann::json stores them so.
  std::string appended = "x";
  write_record(fixture::ListAgentsRequest{nlohmann::json{{"b", 1}, {"a", nullptr}}}, appended);
  EXPECT_EQ(appended, R"(x{"_meta":{"a":null,"b":1}})");
}

TEST(JsonRecordWrite, EscapesOnlyWhatJsonRequires) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Only quotes, backslashes and control characters below 0x20 are escaped; the slash and 0x7F go
  // out as they are. The row with a NUL gives its length, since the string would otherwise end
  // there. Some literals are split because a hex escape would swallow a following letter such as
  // b. A cut-off sequence like E2 82 counts as one invalid part and becomes one U+FFFD, the bytes
  // EF BF BD.
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 e\xCC\x81", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 e\xCC\x81\""},
      // Bytes that are not UTF-8 cannot go out as they are: one U+FFFD per maximal invalid part.
      {"a\xFF" "b\xE2\x82" "c", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\""},
      // Plain bytes go out a word of eight at a time; what follows a word is still looked at.
      {"12345678\"", R"("12345678\"")"},
      {"1234567\n89abcdefgh\\", R"("1234567\n89abcdefgh\\")"},
      {"123456789\xE2\x82" "abcdefgh\x01", "\"123456789\xEF\xBF\xBD" "abcdefgh\\u0001\""},
      {"12345678\xC3\xA9\x7f 12345678", "\"12345678\xC3\xA9\x7f 12345678\""},
  };
  for (const Row& row : rows) {
    std::string out;
    // write_string appends to its target and adds the surrounding quotes itself, so each row
    // starts with an empty string.
    base::json::write_string(row.in, out);
    EXPECT_EQ(out, row.out);
  }
}

// Keys of a table are written as write_string writes them, also those with bytes to escape.
struct OddKeys {
  // The values differ from one another, so a value written under the wrong key shows up in the
  // text.
  int plain = 1;
  int quoted = 2;
  int accented = 3;
  int control = 4;
  friend bool operator==(const OddKeys&, const OddKeys&) = default;
};

}  // namespace

// The unnamed namespace has to be closed for this: a specialization cannot be declared inside a
// namespace that does not enclose its template. OddKeys stays reachable, since the names of an
// unnamed namespace are visible in the scope around it.
template <>
struct base::json::RecordTable<OddKeys> {
  static constexpr std::string_view name = "OddKeys";
  static constexpr auto fields =
      std::make_tuple(field("plain", &OddKeys::plain), field("qu\"o\\te", &OddKeys::quoted),
                      field("caf\xC3\xA9", &OddKeys::accented), field("tab\there", &OddKeys::control));
};

namespace {

TEST(JsonRecordWrite, KeysAsWriteStringWritesThem) {
  const std::string written = write_record(OddKeys{});
  EXPECT_EQ(written, "{\"plain\":1,\"qu\\\"o\\\\te\":2,\"caf\xC3\xA9\":3,\"tab\\there\":4}");
  // Parsing undoes the escapes, so this checks that the keys mean what was declared, apart from
  // how they are spelled. Both sides are sorted by nlohmann, which makes the order irrelevant.
  EXPECT_EQ(nlohmann::json::parse(written).dump(), nlohmann::json({{"plain", 1}, {"qu\"o\\te", 2}, {"caf\xC3\xA9", 3}, {"tab\there", 4}}).dump());
  // The reader has to decode each written key before it can match the table. The fields are
  // required, so a key that was not recognised would be reported as missing instead of leaving its
  // default.
  auto again = read_record<OddKeys>(written);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, OddKeys{});
}

TEST(JsonRecordWrite, DoublesReadBackExactly) {
  // Picked for the edges of the format: both zeros, the smallest subnormal 5e-324, the smallest
  // normal value, and numbers with long decimal forms. The last literal is 2^53 + 1, which no
  // double can hold; it is rounded before the test begins, and the rounded value is what must come
  // back.
  const double values[] = {0.0, -0.0, 0.1, 1.0, -3.0, 1e300, 5e-324, 123456789.125, 1.7e9,
                           2.2250738585072014e-308, 9007199254740993.0};
  for (double v : values) {
    fixture::TopLogprob t{"t", v, {}};
    const std::string text = write_record(t);
    auto back = read_record<fixture::TopLogprob>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    // Needed beside the comparison below, because -0.0 == 0.0 is true and a lost minus sign would
    // go unnoticed.
    EXPECT_EQ(std::signbit(back->logprob), std::signbit(v)) << text;
    EXPECT_EQ(back->logprob, v) << text;
  }
  std::string out;
  base::json::write_double(1.0, out);
  // The fraction is kept for a whole number, so the text still reads as a float and not as an
  // integer.
  EXPECT_EQ(out, "1.0");
  out.clear();
  // JSON has no spelling for infinity, so null is written. A record's double field does not accept
  // that null back.
  base::json::write_double(std::numeric_limits<double>::infinity(), out);
  EXPECT_EQ(out, "null");
}

TEST(JsonRecordWrite, RestRawPairsAndOrderedJson) {
  // Declared fields come first in table order and the extra members follow. They come out as a,
  // then z, because nlohmann::json holds them sorted.
  fixture::Detail d{"t", 4, nlohmann::json{{"z", 1}, {"a", {1, 2}}}};
  EXPECT_EQ(write_record(d), R"({"type":"t","index":4,"a":[1,2],"z":1})");
  // A declared key put into the rest by hand would be a duplicate member: the field owns the key.
  d.extra["type"] = "other";
  // index is put into the rest and also cleared as a field. It must vanish from the text: a key
  // the table declares is not written from extra, even when its own optional is absent.
  d.extra["index"] = 9;
  d.index.reset();
  const std::string text = write_record(d);
  EXPECT_EQ(text, R"({"type":"t","a":[1,2],"z":1})");
  // Had type been written from both places, this read would stop at a duplicate field.
  ASSERT_TRUE(read_record<fixture::Detail>(text));

  fixture::Envelope e{"m", RawJson{"{ \"keep\" : [1,2] }"}};
  // The raw text is copied as it stands, inner blanks included.
  EXPECT_EQ(write_record(e), R"({"method":"m","params":{ "keep" : [1,2] }})");

  fixture::Env v;
  v.env = {{"A", "1"}, {"A", "2"}};
  v.exit_code = -5;
  v.status = 200;
  v.data = nlohmann::ordered_json::parse(R"({"z":1,"a":2})");
  // Each pair becomes an array of two strings, so the repeated name A causes no duplicate key.
  EXPECT_EQ(write_record(v), R"({"env":[["A","1"],["A","2"]],"exitCode":-5,"status":200,"data":{"z":1,"a":2}})");
}

// Trees are written as nlohmann's compact dump (ensure_ascii off, invalid UTF-8 replaced) writes
// them, byte for byte.
TEST(JsonRecordWrite, TreesAsNlohmannDumpsThem) {
  using nlohmann::json;
  using nlohmann::ordered_json;
  // The arguments ask for compact output without indentation, non-ASCII text left as it is, and
  // U+FFFD in place of invalid UTF-8; the default handler would throw on such bytes.
  const auto dumped = [](const auto& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  // Covers each kind of value that a tree can hold, with the extremes of the integer and floating
  // types. Beside cut-off sequences, the invalid text includes an encoded surrogate (ED A0 80) and
  // a code point above U+10FFFF (F4 90 80 80). Binary values have no JSON form of their own;
  // nlohmann dumps them as an object, and the writer has to follow that too.
  std::vector<json> trees = {
      json(),
      json(true),
      json(false),
      json(0),
      json(-9223372036854775807LL - 1),
      json(18446744073709551615ULL),
      json(1.5),
      json(-0.0),
      json(1.0),
      json(1e300),
      json(5e-324),
      json(123456789012345680.0),
      json(std::numeric_limits<double>::infinity()),
      json("plain"),
      json(std::string("\x00\x1f\x7f\"\\/\b\f\n\r\t", 12)),
      json("caf\xC3\xA9 \xF0\x9F\x98\x80"),
      json("a\xFF" "b\xE2\x82" "c\xED\xA0\x80" "d\xF4\x90\x80\x80"),
      json("12345678\xC0"),
      json::array(),
      json::object(),
      json::parse(R"({"b":[1,-2,3.25,null,{"":{}}],"a":{"x\ny":"\u0001","z":[[]]}})"),
      json::binary({1, 2, 3}),
  };
  json odd_key = json::object();
  // Keys need the same care as values: one holds a byte that must be replaced, another a control
  // character right behind eight plain bytes, where the first word ends.
  odd_key["ok"] = 1;
  odd_key["bad\xFFkey"] = "v";
  odd_key["12345678\x01"] = json::array({"\xE2\x82", 2.5});
  trees.push_back(odd_key);
  for (const auto& t : trees) {
    // The starting text shows that write_json appends and does not clear what the caller had
    // gathered.
    std::string out = "prefix";
    base::json::write_json(t, out);
    EXPECT_EQ(out, "prefix" + dumped(t));
  }
  ordered_json ordered = ordered_json::parse(R"({"z":1,"a":{"y":[true],"b":"\u00e9"},"m":0.1})");
  // The same replacement is checked for the ordered tree type, in a key and in a value, while its
  // members stay in order of insertion.
  ordered["bad\xC3"] = "x\xFF";
  std::string out;
  base::json::write_json(ordered, out);
  EXPECT_EQ(out, dumped(ordered));
}

TEST(JsonRecordRead, TreesKeepTheLaterOfRepeatedKeys) {
  // Unlike a record's own fields, keys inside a tree may repeat. The later value replaces the
  // earlier one whole: a changes from 1 to {"c":3}.
  auto plain = read_record<fixture::ListAgentsRequest>(R"({"_meta":{"a":1,"b":[2],"a":{"c":3}}})");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->meta->dump(), R"({"a":{"c":3},"b":[2]})");
  auto ordered = read_record<fixture::Env>(R"({"env":[],"exitCode":0,"status":0,"data":{"z":1,"a":2,"z":[3]}})");
  ASSERT_TRUE(ordered) << ordered.error().message;
  // In the ordered tree the repeated z takes the later value [3] but keeps its first position,
  // ahead of a.
  EXPECT_EQ(ordered->data->dump(), R"({"z":[3],"a":2})");
}

// check_json refuses what read_json refuses, with the same error, and stops where it stops.
TEST(JsonCheck, RefusesWhatATreeReadRefuses) {
  std::string deep_ok;
  std::string deep_over;
  for (int i = 0; i < 127; ++i) deep_ok += "[";
  for (int i = 0; i < 127; ++i) deep_ok += "]";
  // One more pair of brackets than deep_ok: 128 levels against 127, on either side of the nesting
  // budget.
  deep_over = "[" + deep_ok + "]";
  const std::string texts[] = {
      R"({"a":[1,-2,3.5e2,"s\n\u00e9",true,false,null,{}],"a":{}})",
      deep_ok, deep_over, "1e400", "-1e400", "1e-400", "18446744073709551616", R"("\ud800")", R"("\udc00x")",
      "\"\xff\"", R"({"a":1,})", "[1,]", "[1 2]", R"({"a" 1})", R"({1:2})", "nul", "tru", "-", "01", "1.", "",
      R"({"a":)", "[", R"("abc)", "\"\x01\"", " 7 ", "{}x"};
  for (const std::string& text : texts) {
    // A Reader carries its position, so the check further down needs a fresh one on the same text.
    base::json::Reader tree_reader(text);
    nlohmann::json tree;
    const auto by_tree = tree_reader.read_json(tree);
    base::json::Reader checker(text);
    const auto checked = checker.check_json();
    // This must stop the test when the two disagree, because error() may only be asked of a failed
    // result.
    ASSERT_EQ(checked.has_value(), by_tree.has_value()) << text;
    if (by_tree) {
      // Comparing offsets matters for texts with something behind the value, such as {}x: both
      // readers must stop at the same byte and leave the remainder alone.
      EXPECT_EQ(checker.offset(), tree_reader.offset()) << text;
    } else {
      EXPECT_EQ(checked.error().message, by_tree.error().message) << text;
    }
  }
}

// skip_value and check_json pass over a value in one quick loop where they can and go step by
// step where they cannot (a fault to name, nesting too deep to track); either way they accept what
// a tree read accepts and stop where it stops, and a check names the fault a tree read names. Each text is tried whole
// and cut short at every byte, and nested 60 to 70 deep (around what the quick loop tracks).
TEST(JsonSkip, PassesOverWhatATreeReadReads) {
  const std::string texts[] = {
      R"( { "a" : [ 1 , -0.5e+3 , 2E-2 , 0 , -0 , "s\n\"\/\b\f\r\t\u00e9\ud83d\ude00" , true , false , null , { } , [ ] ] , "" : {"b":[[]]} } )",
      "[\"\xC3\xA9\xF0\x9F\x98\x80\x7f\",{\"k\\u0061\":[{}]}]",
      R"("\ud800")", R"("\ud800\u0041")", R"("\udc00")", R"("\ud83dx")", R"("\u12G4")", R"("\x")", "\"\xff\"",
      "\"\xC3\"", "\"\x01\"", R"({"a":1,})", R"([1,])", R"([1 2])", R"({"a" 1})", R"({"a":1 "b":2})", R"({1:2})",
      R"({"a":1]})", R"([1}])", "nul", "nulx", "tru", "fals", "-", "-a", "01", "1.", "1.e3", "1e", "1e+", ".5", "+1",
      "", "   ", "x", "{}x", "[]]", "18446744073709551616", "1e400", "-1e400", "1e-400", "123456789012345678901234"};
  std::vector<std::string> cases;
  for (const std::string& text : texts) {
    // The bound is inclusive: cut 0 gives the empty text and the last cut the whole one. The
    // prefixes in between end inside keys, escapes, numbers and words, which produces many kinds
    // of early end without listing them by hand.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) cases.push_back(text.substr(0, cut));
  }
  for (int depth : {60, 62, 63, 64, 65, 66, 70}) {
    for (const std::string inner : {"1", "[1,]", "{\"a\":[]}"}) {
      std::string nested;
      // Even levels open a list and odd ones an object, so both kinds of bracket have to be
      // remembered. Depth 2 around 1 gives [{"k":1}]. The inner text can add levels of its own:
      // {"a":[]} brings two, so depth 62 reaches 64.
      for (int i = 0; i < depth; ++i) nested += i % 2 == 0 ? "[" : "{\"k\":";
      nested += inner;
      // Closes in reverse order, choosing the bracket by the same parity that opened it.
      for (int i = depth - 1; i >= 0; --i) nested += i % 2 == 0 ? "]" : "}";
      cases.push_back(nested);
    }
  }
  for (const std::string& text : cases) {
    base::json::Reader tree_reader(text);
    nlohmann::json tree;
    const auto by_tree = tree_reader.read_json(tree);
    // Told apart by how the message begins, because the rest holds a position that changes from
    // text to text.
    const bool out_of_range = !by_tree && by_tree.error().message.starts_with("number out of range");

    base::json::Reader skipper(text);
    const auto skipped = skipper.skip_value();
    base::json::Reader checker(text);
    const auto checked = checker.check_json();
    // A skip does not convert numbers, so a number out of range is one it passes over.
    if (out_of_range) {
      // For such a number the tree read fails while the skip succeeds, so the general comparison
      // in the other branch cannot be used.
      EXPECT_TRUE(skipped) << text;
    } else {
      ASSERT_EQ(skipped.has_value(), by_tree.has_value()) << text;
    }
    // A check does look at the range of numbers, so it has no exception: 1e400 must fail here just
    // as it does for the tree.
    ASSERT_EQ(checked.has_value(), by_tree.has_value()) << text;
    if (by_tree) {
      EXPECT_EQ(skipper.offset(), tree_reader.offset()) << text;
      // The returned view begins at the value itself and ends at the offset. For the first text,
      // which opens with a blank, it starts at byte 1. A successful tree read guarantees that
      // there is a non-blank byte to find.
      EXPECT_EQ(*skipped, std::string_view(text).substr(text.find_first_not_of(" "), skipper.offset() - text.find_first_not_of(" "))) << text;
      EXPECT_EQ(checker.offset(), tree_reader.offset()) << text;
    } else {
      // A skip names faults in words of its own (a fault is always named by the step-by-step
      // path, so the quick loop cannot change them); a check names them as a tree read does.
      if (!out_of_range) {
        // Only the presence of a message is required. The range case is left out because the skip
        // succeeded there and has no error to ask for.
        EXPECT_FALSE(skipped.error().message.empty()) << text;
      }
      // The full message is compared, position included, so the check must find the same fault at
      // the same place as the tree read.
      EXPECT_EQ(checked.error().message, by_tree.error().message) << text;
    }
  }
  // Nesting: a skip has no budget, a check the tree read's.
  for (int depth : {127, 128, 300}) {
    const std::string nested = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    base::json::Reader skipper(nested);
    // 300 levels pass as well as 127, since skipping does not count against the nesting budget.
    EXPECT_TRUE(skipper.skip_value()) << depth;
    EXPECT_EQ(skipper.offset(), nested.size()) << depth;
    base::json::Reader checker(nested);
    nlohmann::json tree;
    base::json::Reader tree_reader(nested);
    // Only agreement is asserted, so this holds on both sides of the limit and would follow a
    // change of the budget.
    EXPECT_EQ(checker.check_json().has_value(), tree_reader.read_json(tree).has_value()) << depth;
  }
}

TEST(JsonMembers, AreFoundInTheTextAsATreeFindsThem) {
  struct Row {
    std::string object;
    std::string key;
    std::optional<std::string> member;  // its exact text
    std::optional<std::string> string;  // string_value of it
  };
  // The rows separate four results: a string member gives both its exact text and its decoded
  // value; a member of another kind, null included, gives text but no string; a key that occurs
  // only in a nested object is not found; and a text that is not an object has no members at all.
  // With a repeated key the later one is returned, and a key spelled with escapes matches its
  // decoded form.
  const Row rows[] = {
      {R"({"type":"text","text":"x"})", "text", R"("x")", "x"},
      {R"( { "a" : [ 1 , 2 ] , "b" : 3 } )", "a", "[ 1 , 2 ]", std::nullopt},
      {R"({"a":1,"a":"later"})", "a", R"("later")", "later"},
      {R"({"\u0061":"escaped key"})", "a", R"("escaped key")", "escaped key"},
      {R"({"a":"\u00e9\n\"q\""})", "a", R"("\u00e9\n\"q\"")", "\u00e9\n\"q\""},
      {R"({"b":{"a":1}})", "a", std::nullopt, std::nullopt},
      {R"({"a":null})", "a", "null", std::nullopt},
      {R"([{"a":1}])", "a", std::nullopt, std::nullopt},
      {R"("a")", "a", std::nullopt, std::nullopt},
      {"{}", "a", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto member = base::json::find_member(row.object, row.key);
    EXPECT_EQ(member, row.member) << row.object;
    // string_value is asked only about a member that was found; otherwise the absent string of the
    // row is what must match.
    EXPECT_EQ(member ? base::json::string_value(*member) : std::nullopt, row.string) << row.object;
    // As a tree reads it.
    const auto tree = nlohmann::json::parse(row.object);
    const bool in_tree = tree.is_object() && tree.contains(row.key);
    EXPECT_EQ(member.has_value(), in_tree) << row.object;
    if (in_tree) {
      // nlohmann's parser keeps the later of two equal keys, so this comparison also confirms
      // which of the two a's was returned.
      EXPECT_EQ(nlohmann::json::parse(*member), tree[row.key]) << row.object;
    }
  }
}

// Every byte value at every place of a word and of the tail behind it, alone and behind a second
// special byte: the scan stops at the first byte that is not plain, and only there.
TEST(JsonPlainBytes, ScanStopsAtTheFirstByteThatNeedsALook) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    // Plain means ASCII from 0x20 to 0x7F apart from the quote and the backslash. 0x7F is
    // included, as JSON does not ask for it to be escaped.
    const bool plain = b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    // Twelve bytes are one word of eight and a tail of four: positions 0 to 7 try the word, 8 to
    // 11 the tail.
    for (std::size_t at = 0; at < 12; ++at) {
      // -1 stands for no second byte; the other three are a control character, a quote and a
      // non-ASCII byte, each of which stops the scan.
      for (const int later : {-1, 0x00, int{'"'}, 0xFF}) {
        std::string text(12, 'a');
        text[at] = static_cast<char>(b);
        // A plain byte lets the scan run on to the end or to the second byte behind it. With a
        // letter at 3 and a quote at 4 the result is 4; with 0x01 at 3 it is 3, whatever follows.
        // At position 11 there is no room for a second byte.
        std::size_t expected = plain ? text.size() : at;
        if (later >= 0 && at + 1 < text.size()) {
          text[at + 1] = static_cast<char>(later);
          if (plain) expected = at + 1;
        }
        EXPECT_EQ(base::json::detail::skip_plain_bytes(text.data(), text.size(), 0), expected)
            << "byte " << b << " at " << at << " then " << later;
      }
    }
  }
}

// Strings of every length up to past two words, with each kind of escape or multi-byte character
// at each position, read as nlohmann's parser reads them.
TEST(JsonRecordRead, StringsAsNlohmannParsesThem) {
  const std::string specials[] = {R"(\n)", R"(\")", R"(\\)", R"(\/)", R"(\u00e9)", R"(\ud83d\ude00)", "\xC3\xA9",
                                  "\xF0\x9F\x98\x80", "\x7f"};
  // Up to 20 plain bytes surround each special, which puts it at each place of the first two words
  // and beyond. That makes 231 combinations of length and position, times 9 specials: 2079
  // strings.
  for (std::size_t length = 0; length <= 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        // The bytes before the special are p and those behind it q, so text lost or moved around
        // it is visible. Length 3 with position 1 gives p, the special, then qq.
        const std::string text = "\"" + std::string(at, 'p') + special + std::string(length - at, 'q') + "\"";
        base::json::Reader r(text);
        // Holds old text on purpose: read_string has to replace the content, and appending would
        // leave stale in front.
        std::string value = "stale";
        const auto read = r.read_string(value);
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(value, nlohmann::json::parse(text).get<std::string>()) << text;
        // The reader must end just behind the closing quote, not on it.
        EXPECT_EQ(r.offset(), text.size()) << text;
      }
    }
  }
}

TEST(JsonRecordWrite, RoundTrips) {
  // The map carries a quote in a key and a line feed in a value, so both directions of escaping
  // are needed, and the absent api_key must come back absent.
  fixture::SetProxyModelRequest p{nlohmann::json{{"quarn/agentInstanceId", "0f"}}, "openai",
                                  "http://h/v1", std::nullopt, {{"*", "gpt"}, {"x\"y", "\n"}}};
  auto back = read_record<fixture::SetProxyModelRequest>(write_record(p));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);

  // A root with two children, the first of which has one child of its own; comparing whole trees
  // also checks that each level keeps its number of children.
  fixture::Node n{{fixture::Node{{fixture::Node{}}}, fixture::Node{}}};
  auto node_back = read_record<fixture::Node>(write_record(n));
  ASSERT_TRUE(node_back) << node_back.error().message;
  EXPECT_EQ(*node_back, n);
}

// --- A hand-written reader for an unusual shape, on the same scanner

// A tagged union whose tag may come anywhere in the object: the value is kept raw until the tag
// is known, then read as the record of that kind.
struct Shape {
  std::string kind;
  std::uint64_t size = 0;
};

}  // namespace

template <>
struct base::json::Codec<Shape> {
  // Walks the members in the order they come, so kind and size may stand either way round and
  // unknown members are passed over. Each failed step returns at once, leaving out partly filled.
  // Repeated members are not refused here, unlike in a table: the later value replaces the earlier
  // one.
  static base::Status read(Reader& r, Shape& out) {
    // The argument completes the message for a value of another kind: a 3 in this place gives
    // "expected a shape".
    if (auto s = r.begin_object("a shape"); !s) return s;
    bool first = true;
    std::string_view key;
    std::string scratch;
    for (;;) {
      // Three outcomes: an error, false when the object has ended, or true with key set. first and
      // scratch live outside the loop because they are handed back to next_key for each member.
      auto more = r.next_key(first, key, scratch);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // Both answers are taken before the reader moves on to the value, so nothing below depends
      // on what the key view refers to by then.
      const bool is_kind = key == "kind";
      const bool is_size = key == "size";
      if (auto s = r.expect_colon(); !s) return s;
      if (is_kind) {
        if (auto s = r.read_string(out.kind); !s) return s;
      } else if (is_size) {
        if (auto s = read_value(r, out.size); !s) return s;
      } else if (auto skipped = r.skip_value(); !skipped) {
        // Even an unwanted value has to be consumed, or the next call of next_key would start in
        // the middle of it; its syntax is checked on the way.
        return std::unexpected(skipped.error());
      }
    }
    r.end_object();
    // An empty kind is treated like a missing one, so {"kind":""} fails with this same message.
    // size has no such check and stays 0 when it is left out.
    if (out.kind.empty()) return std::unexpected(r.error("missing field `kind`"));
    return {};
  }
  // The order is fixed, kind before size, whatever the order was when the shape was read, and a
  // size of 0 is written as well.
  static void write(const Shape& s, std::string& out) {
    out.append(R"({"kind":)");
    write_string(s.kind, out);
    out.append(R"(,"size":)");
    write_value(s.size, out);
    out.push_back('}');
  }
};

namespace {

// Its table needs nothing special for the list: once Codec<Shape> exists, a vector of shapes is
// read and written like a vector of any table record.
struct Drawing {
  std::vector<Shape> shapes;
};

}  // namespace

template <>
struct base::json::RecordTable<Drawing> {
  static constexpr std::string_view name = "Drawing";
  static constexpr auto fields = std::make_tuple(field("shapes", &Drawing::shapes));
};

namespace {

TEST(JsonRecordCodec, HandWrittenTypesJoinTables) {
  // The tag comes last here, behind the size and an unknown member x that is skipped. Writing the
  // drawing again puts kind first and has dropped x.
  auto d = read_record<Drawing>(R"({"shapes":[{"size":2,"x":[{}],"kind":"box"}]})");
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_EQ(d->shapes.size(), 1u);
  EXPECT_EQ(d->shapes[0].kind, "box");
  EXPECT_EQ(d->shapes[0].size, 2u);
  EXPECT_EQ(write_record(*d), R"({"shapes":[{"kind":"box","size":2}]})");
  // Errors from inside the hand-written reader keep their position in the whole text: column 21 is
  // the 1 of -1.
  EXPECT_EQ(read_record<Drawing>(R"({"shapes":[{"size":-1}]})").error().message,
            "invalid value: integer `-1`, expected u64 at line 1 column 21");
  EXPECT_EQ(read_record<Drawing>(R"({"shapes":[3]})").error().message,
            "invalid type: integer `3`, expected a shape at line 1 column 12");
}

}  // namespace
