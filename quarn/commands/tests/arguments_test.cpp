// The argument kinds, one table of bodies per kind: what each accepts, what absent and null mean,
// and the failure detail of everything else. Kinds that no landed command uses yet are covered
// here so that the commands that bring them find them working.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/commands/arguments.h"

namespace commands {
namespace {

using nlohmann::json;

struct Case {
  json body;            // the call's body (an object with the key "k", or anything else)
  std::string outcome;  // "ok <JSON of the value>", "none", or "error <detail>"
};

// Flattens the three possible results of extract into one string, so that a table row can state a
// value, an absence or a failure alike and a mismatch prints readably.
template <class T>
std::string outcome_of(framework::Invocation& call) {
  auto value = extract<T>(call, "cmd", "k");
  if (!value) return "error " + value.error().message;
  // Only an optional is tested for emptiness. Without the constexpr condition a bool holding false
  // would read as "none", while the flag table expects "ok false".
  if constexpr (detail::IsOptional<T>::value) {
    if (!*value) return "none";
  }
  std::string out;
  base::json::write_value(*value, out);
  return "ok " + out;
}

// Runs each row on its own call, then adds a case that must hold for every kind passed here: a
// bytes payload is an error.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    framework::Invocation call{"cmd", c.body, std::nullopt, "main", nullptr, nullptr, {}};
    EXPECT_EQ(outcome_of<T>(call), c.outcome) << c.body.dump();
  }
  // The body is an empty object, for which an optional kind would answer "none", so the expected
  // error shows that the payload is looked at before the key.
  framework::Invocation bytes{"cmd", json::object(), std::vector<std::uint8_t>{1}, "main", nullptr, nullptr, {}};
  EXPECT_EQ(outcome_of<T>(bytes),
            "error command cmd expected a value for key k but the IPC call used a bytes payload");
}

const std::string kMissing = "error command cmd missing required key k";

TEST(ArgumentKinds, Text) {
  // Bodies that are no object, among them the bare string "k", are reported as a missing key, not
  // as a type error; a null under the key is a type error for a required text.
  check<std::string>({{{{"k", "a"}}, R"(ok "a")"},
                      {{{"k", ""}}, R"(ok "")"},
                      {json::object(), kMissing},
                      {{{"K", "a"}}, kMissing},  // keys are case-sensitive
                      {json::array({"a"}), kMissing},
                      {json("k"), kMissing},
                      {json(nullptr), kMissing},
                      {{{"k", nullptr}}, "error invalid type: null, expected a string"},
                      {{{"k", 5}}, "error invalid type: integer `5`, expected a string"},
                      {{{"k", true}}, "error invalid type: boolean `true`, expected a string"},
                      {{{"k", json::array()}}, "error invalid type: sequence, expected a string"}});
  check<std::optional<std::string>>({{{{"k", "a"}}, R"(ok "a")"},
                                     {json::object(), "none"},
                                     {{{"k", nullptr}}, "none"},
                                     {{{"k", 5}}, "error invalid type: integer `5`, expected a string"}});
  // A null is not taken for an empty list. A bad element fails the whole list, and the text speaks
  // of the element: the 1 in ["a",1] was expected to be a string.
  check<std::vector<std::string>>({{{{"k", {"a", "b"}}}, R"(ok ["a","b"])"},
                                   {{{"k", json::array()}}, "ok []"},
                                   {json::object(), kMissing},
                                   {{{"k", nullptr}}, "error invalid type: null, expected a sequence"},
                                   {{{"k", {"a", 1}}}, "error invalid type: integer `1`, expected a string"}});
}

TEST(ArgumentKinds, JsonValues) {
  check<json>({{{{"k", nullptr}}, "ok null"},  // null is a value here, kept as it is
               {{{"k", {{"b", {1, 2}}}}}, R"(ok {"b":[1,2]})"},
               {json::object(), kMissing}});
  check<std::optional<json>>({{{{"k", nullptr}}, "none"}, {json::object(), "none"}, {{{"k", 3}}, "ok 3"}});
  // nlohmann reads the braces {1, "x", nullptr} as an array and {{"a", 1}} as an object, which is
  // why the last row is refused as a map.
  check<std::vector<json>>({{{{"k", {1, "x", nullptr}}}, R"(ok [1,"x",null])"},
                            {json::object(), kMissing},
                            {{{"k", nullptr}}, "error invalid type: null, expected a sequence"},
                            {{{"k", {{"a", 1}}}}, "error invalid type: map, expected a sequence"}});
}

TEST(ArgumentKinds, FlagAndCounts) {
  check<bool>({{{{"k", false}}, "ok false"},
               {{{"k", "true"}}, R"(error invalid type: string "true", expected a boolean)"},
               {{{"k", nullptr}}, "error invalid type: null, expected a boolean"},
               {json::object(), kMissing}});
  // 65535 is the last value that fits; 65536 and -1 are integers out of range and give "invalid
  // value", while 2.0 gives "invalid type" although it is a whole number.
  check<std::uint16_t>({{{{"k", 0}}, "ok 0"},
                        {{{"k", 65535}}, "ok 65535"},
                        {{{"k", 65536}}, "error invalid value: integer `65536`, expected u16"},
                        {{{"k", -1}}, "error invalid value: integer `-1`, expected u16"},
                        {{{"k", 2.0}}, "error invalid type: floating point `2.0`, expected u16"},
                        {{{"k", nullptr}}, "error invalid type: null, expected u16"},
                        {json::object(), kMissing}});
  check<std::optional<std::uint16_t>>({{json::object(), "none"},
                                       {{{"k", nullptr}}, "none"},
                                       {{{"k", 80}}, "ok 80"},
                                       {{{"k", 70000}}, "error invalid value: integer `70000`, expected u16"}});
  check<std::optional<std::uint64_t>>({{json::object(), "none"},
                                       {{{"k", nullptr}}, "none"},
                                       {{{"k", 18446744073709551615ULL}}, "ok 18446744073709551615"},
                                       {{{"k", 2.5}}, "error invalid type: floating point `2.5`, expected u64"},
                                       {{{"k", -1}}, "error invalid value: integer `-1`, expected u64"}});
}

// A record argument (a query, a list of content blocks) goes through the strict record reader.
struct Query {
  // The initial 0 does not make the field optional: a record without limit is refused.
  std::uint32_t limit = 0;
  std::optional<std::string> branch;
};

}  // namespace
}  // namespace commands

// Specialises a template of another namespace, so commands is closed around it, and it must stand
// before the first use of Query as an argument below.
template <>
struct base::json::RecordTable<commands::Query> {
  static constexpr std::string_view name = "Query";
  static constexpr auto fields = std::make_tuple(base::json::field("limit", &commands::Query::limit),
                                                 base::json::field("branch", &commands::Query::branch));
};

namespace commands {
namespace {

TEST(ArgumentKinds, Records) {
  // The unknown member "other" is ignored and does not appear in the written value, and an object
  // without limit fails even though the argument itself is optional.
  check<std::optional<Query>>({{{{"k", {{"limit", 5}, {"branch", "main"}, {"other", 1}}}}, R"(ok {"limit":5,"branch":"main"})"},
                               {{{"k", nullptr}}, "none"},
                               {json::object(), "none"},
                               {{{"k", {{"branch", "main"}}}}, "error missing field `limit`"}});
  static_assert(kind_of<std::optional<Query>>() == ArgKind::optional_record);
  static_assert(kind_of<Query>() == ArgKind::record);
}

TEST(ArgumentKinds, InjectedKindsReadNothing) {
  framework::Invocation call{"cmd", json::object(), std::vector<std::uint8_t>{1}, "main", nullptr, nullptr, {}};
  // The call carries a bytes payload and no key, which would fail a keyed kind; the handle is just
  // the null pointer the call was built with.
  auto handle = extract<framework::AppHandle>(call, "cmd", "");
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, nullptr);
  static_assert(kind_of<framework::Runtime&>() == ArgKind::runtime);
  static_assert(!reads_key(ArgKind::app_handle) && !reads_key(ArgKind::runtime));
}

}  // namespace
}  // namespace commands
