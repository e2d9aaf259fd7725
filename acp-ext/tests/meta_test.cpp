/*
 * Checks the readers that take an agent instance id, an agent id or an environment out of an
 * optional meta value, the writers that build such values, and the generated instance ids. Readers
 * are fed both object and array shapes, and a failure is recognised by its error data, which tells
 * a missing meta from one of the wrong shape.
 */
#include "acp-ext/meta.h"

#include <gtest/gtest.h>

#include <set>

namespace acp_ext {
namespace {

using nlohmann::json;

// Wraps the parsed value, so the text "null" gives a present JSON null, which is a different input
// from std::nullopt.
std::optional<json> meta(std::string_view text) { return json::parse(text); }

struct ReaderCase {
  const char* name;
  std::optional<json> meta;
  std::string expected_data;  // empty: the read succeeds
};

TEST(MetaReaders, InstanceIdShapes) {
  // The inner quotes belong to the expected value: error data holds JSON text, so a message
  // appears there as a quoted JSON string.
  const std::string invalid = R"("invalid 'meta' field, expected quarn/agentInstanceId")";
  const std::string missing = R"("missing 'meta' field")";
  // Absent and null both count as missing; anything else without a usable id is invalid. The key
  // is case-sensitive, and the array form must hold exactly one element.
  const ReaderCase cases[] = {
      {"absent", std::nullopt, missing},
      {"null", meta("null"), missing},
      {"empty object", meta("{}"), invalid},
      {"number id", meta(R"({"quarn/agentInstanceId": 5})"), invalid},
      {"case differs", meta(R"({"quarn/agentinstanceid": "abc"})"), invalid},
      {"plain string", meta(R"("abc")"), invalid},
      {"two-element array", meta(R"(["abc", "def"])"), invalid},
      {"empty array", meta("[]"), invalid},
      {"extra members", meta(R"({"quarn/agentInstanceId": "abc", "other": 1})"), ""},
      {"positional", meta(R"(["abc"])"), ""},
  };
  for (const auto& c : cases) {
    auto got = read_meta_agent_instance_id(c.meta);
    if (c.expected_data.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->agent_instance_id, std::string_view("abc")) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().code, -32603) << c.name;
      EXPECT_EQ(got.error().message, "Internal error") << c.name;
      EXPECT_EQ(got.error().data, c.expected_data) << c.name;
    }
  }
}

TEST(MetaReaders, AgentIdAndEnv) {
  auto id = read_meta_agent_id(meta(R"(["abc"])"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->agent_id, std::string_view("abc"));
  EXPECT_EQ(read_meta_agent_id(meta(R"(["abc","def"])")).error().data,
            R"("invalid 'meta' field, expected quarn/agentId")");

  auto empty = read_meta_env(meta(R"({"quarn/env": {}})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->env.empty());

  // Values keep their JSON type and aren't turned into strings: 1 stays a number and the object
  // under "B" stays an object.
  auto env = read_meta_env(meta(R"({"quarn/env": {"A": 1, "B": {"x": true}}})"));
  ASSERT_TRUE(env);
  ASSERT_EQ(env->env.size(), 2u);
  EXPECT_EQ(env->env.at("A"), json(1));
  EXPECT_EQ(env->env.at("B"), json::parse(R"({"x": true})"));

  // The key alone isn't enough. Its value must be an object, though an empty one will do, as shown
  // above.
  for (const char* bad : {R"({"quarn/env": null})", R"({"quarn/env": ["A"]})"}) {
    auto got = read_meta_env(meta(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().data, R"("invalid 'meta' field, expected quarn/env")") << bad;
  }
}

TEST(MetaReaders, OneObjectSatisfiesBothReaders) {
  // Each reader skips the key it doesn't know, which lets one meta object carry both.
  auto both = meta(R"({"quarn/agentInstanceId": "i1", "quarn/env": {"K": "v"}})");
  EXPECT_TRUE(read_meta_agent_instance_id(both));
  EXPECT_TRUE(read_meta_env(both));
}

TEST(MetaWriters, SingleMemberObjects) {
  EXPECT_EQ(meta_with_agent_instance_id(AgentInstanceId("abc")).dump(),
            R"({"quarn/agentInstanceId":"abc"})");
  MetaEnv env;
  env.env.emplace("A", json(1));
  EXPECT_EQ(meta_with_env(std::move(env)).dump(), R"({"quarn/env":{"A":1}})");
}

TEST(AgentInstanceIds, ThirtyTwoLowerHexDigitsAndDistinct) {
  // A set drops repeats, so a final size of 1000 means that no two generated ids were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_agent_instance_id();
    ASSERT_EQ(id.str().size(), 32u);
    EXPECT_EQ(id.str().find_first_not_of("0123456789abcdef"), std::string::npos) << id.str();
    seen.insert(id.str());
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(AgentInstanceIds, CopiesShareAndCompareByText) {
  AgentInstanceId a("x1");
  AgentInstanceId b = a;
  // Comparing addresses shows that the copy refers to the same stored string. The id built
  // separately on the next line is equal by its text alone.
  EXPECT_EQ(&a.str(), &b.str());
  EXPECT_EQ(a, AgentInstanceId("x1"));
  EXPECT_EQ(fmt::format("[{}]", a), "[x1]");
}

}  // namespace
}  // namespace acp_ext
