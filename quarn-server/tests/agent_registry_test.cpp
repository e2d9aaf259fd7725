/*
 * Pins down how a child's environment is put together, which shipped archive is picked, what
 * registration stores for the five agents, and what counts as UTF-8. The registration tests lay
 * out archives and a manifest in a scratch folder, hand the result of input() to register_agents
 * and read the outcome back from ServerState. Descriptors come back behind as_any(), where asking
 * for the wrong concrete type gives a null pointer. Every registration test has its own Scratch
 * and ServerState, so nothing carries over between them.
 */
#include "quarn-server/agent_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quarn-server/agent_descriptors/github_release_binary.h"
#include "quarn-server/agent_descriptors/node_package.h"
#include "quarn-server/env_flags.h"
#include "quarn-server/tests/test_support.h"

namespace quarn_server {
namespace {

using namespace quarn_server::testing;

// The order is part of the expectation: the ChildEnv table compares whole lists, so swapping two
// pairs fails it even though the same variables are set.
const EnvPairs kFixed = {
    {"npm_config_loglevel", "silent"}, {"npm_config_update_notifier", "false"}, {"npm_config_fund", "false"},
    {"npm_config_audit", "false"},     {"npm_config_progress", "false"},        {"NO_UPDATE_NOTIFIER", "1"},
    {"CI", "true"},
};

// Takes `a` by value, so kFixed itself is never changed. Repeated names are kept, not merged: the
// seven fixed pairs and two inherited ones give nine, even when both sides set CI.
EnvPairs concat(EnvPairs a, const EnvPairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ChildEnv, TableWithTheNetworkLogOnlyWhenAskedForNotByDebugMode) {
  // CI repeats a fixed name with another value. The expected list holds both, "true" as the
  // seventh pair and "false" as the eighth, so a builder that merged names would fail.
  const EnvPairs inherited = {{"CI", "false"}, {"PATH", "/bin"}};
  struct Case {
    const char* name;
    bool debug;
    EnvPairs inherited;
    EnvPairs expected;
  };
  // Being set is what counts for the network variable: an empty value and "0" both append a second
  // entry with "true" at the end. The one exception is a value that is not UTF-8, such as the lone
  // byte 0xFF, which is passed on but appends nothing.
  const Case cases[] = {
      {"defaults first, inherited after", false, inherited, concat(kFixed, inherited)},
      {"debug mode alone leaves network logging off", true, inherited, concat(kFixed, inherited)},
      {"the inherited variable adds network logging last, in debug mode too", true,
       {{"PATH", "/bin"}, {"CLAUDE_CODE_DEBUG_NETWORK", ""}},
       concat(kFixed, {{"PATH", "/bin"}, {"CLAUDE_CODE_DEBUG_NETWORK", ""}, {"CLAUDE_CODE_DEBUG_NETWORK", "true"}})},
      {"any value of the variable turns it on", false, {{"CLAUDE_CODE_DEBUG_NETWORK", "0"}},
       concat(kFixed, {{"CLAUDE_CODE_DEBUG_NETWORK", "0"}, {"CLAUDE_CODE_DEBUG_NETWORK", "true"}})},
      {"a value that is not UTF-8 does not", false, {{"CLAUDE_CODE_DEBUG_NETWORK", "\xff"}},
       concat(kFixed, {{"CLAUDE_CODE_DEBUG_NETWORK", "\xff"}})},
      {"empty environment", false, {}, kFixed},
  };
  for (const auto& c : cases) EXPECT_EQ(build_child_env(c.debug, c.inherited), c.expected) << c.name;
}

// The steps share one folder and build on each other: every file stays for the later expectations,
// so their order matters.
TEST(BundledArchives, CandidateOrder) {
  Scratch s;
  EXPECT_EQ(find_bundled_agent_archive(s.root(), "claude-code", "zip"), std::nullopt);
  s.write("claude-code-win32-x64.zip", "");
  EXPECT_EQ(find_bundled_agent_archive(s.root(), "claude-code", "zip"), s.root() / "claude-code-win32-x64.zip");
  // The linux archive is added while the win32 one is still there, and the answer does not change:
  // the place in the candidate list decides, not the newest file.
  s.write("claude-code-linux-x64.zip", "");
  EXPECT_EQ(find_bundled_agent_archive(s.root(), "claude-code", "zip"), s.root() / "claude-code-win32-x64.zip");
  fs::create_directories(s.root() / "claude-code.zip");  // a folder counts too
  EXPECT_EQ(find_bundled_agent_archive(s.root(), "claude-code", "zip"), s.root() / "claude-code.zip");
  EXPECT_EQ(bundled_archive_candidates("x", "zip"),
            (std::vector<std::string>{"x.zip", "x-win-x64.zip", "x-win32-x64.zip", "x-linux-x64.zip"}));
}

// The two local flags differ on purpose of the checks: codex must come out in local mode and
// opencode not, so mixing them up shows. A `bundled` of nullopt means there is no shipped folder.
AgentRegistrationInput input(const Scratch& s, std::optional<fs::path> bundled) {
  return AgentRegistrationInput{
      .debug = false,
      .local_codex = true,
      .local_opencode = false,
      .data_dir = s.root() / ".quarn",
      .node_runtime = std::make_shared<const quarn_system::NodeRuntime>(
          quarn_system::NodeRuntime{"/usr/bin/node", "/usr/bin/npm"}),
      .bundled_agents_dir = std::move(bundled),
      .child_env = {{"CI", "true"}},
  };
}

TEST(RegisterAgents, FiveAgentsWithTheirSettings) {
  Scratch s;
  s.write("shipped/claude-code.zip", "");
  s.write("shipped/auggie.zip", "");
  // Only claude-code has a version here. auggie.zip has none, yet registration succeeds, because
  // auggie does not take up a shipped archive at all.
  s.write("shipped/manifest.json", R"({"agents":[{"name":"claude-code","version":"1.2.3"}]})");
  ServerState state(false, s.root() / ".quarn", 1);
  ASSERT_TRUE(register_agents(state, input(s, s.root() / "shipped")).has_value());

  auto ids = state.state_list_agent_ids();
  std::vector<std::string> names;
  for (const auto& id : ids) names.push_back(id.str());
  // Sorted so that the test does not depend on the order in which the state lists its agents.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auggie", "claude-code", "codex", "gemini-cli", "opencode"}));

  auto claude = state.state_find_descriptor(AgentId("claude-code"))->as_any().get<NodePackageDescriptor>();
  // Must be an ASSERT: the lines below dereference the pointer, and an EXPECT would carry on with
  // null.
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->shipped_version(), "1.2.3");
  EXPECT_EQ(claude->config().install_dir, s.root() / ".quarn/agents/claude-code");
  auto auggie = state.state_find_descriptor(AgentId("auggie"))->as_any().get<NodePackageDescriptor>();
  EXPECT_FALSE(auggie->config().shipped_archive.has_value());  // whatever the folder holds
  EXPECT_EQ(auggie->config().args, std::vector<std::string>{"--acp"});
  auto gemini = state.state_find_descriptor(AgentId("gemini-cli"))->as_any().get<NodePackageDescriptor>();
  EXPECT_FALSE(gemini->config().shipped_archive.has_value());

  auto codex = state.state_find_descriptor(AgentId("codex"))->as_any();
  EXPECT_EQ(codex.get<NodePackageDescriptor>(), nullptr);
  ASSERT_NE(codex.get<GithubReleaseBinaryDescriptor>(), nullptr);
  EXPECT_TRUE(codex.get<GithubReleaseBinaryDescriptor>()->config().local_mode);
  auto opencode = state.state_find_descriptor(AgentId("opencode"))->as_any().get<GithubReleaseBinaryDescriptor>();
  EXPECT_FALSE(opencode->config().local_mode);
  EXPECT_EQ(opencode->config().args, std::vector<std::string>{"acp"});
  // Exactly the one pair from input(): registration passes child_env on as given and adds no
  // defaults of its own.
  EXPECT_EQ(opencode->config().env, (EnvPairs{{"CI", "true"}}));
}

TEST(RegisterAgents, BrokenManifestStopsStartUp) {
  Scratch s;
  // The archive is what makes the manifest matter. In the test above gemini-cli has no manifest
  // entry either, but without an archive it registers fine.
  s.write("shipped/gemini-cli.zip", "");
  s.write("shipped/manifest.json", R"({"agents":{}})");
  ServerState state(false, s.root() / ".quarn", 1);
  auto result = register_agents(state, input(s, s.root() / "shipped"));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("Version not found in manifest for agent 'gemini-cli'"), std::string::npos);
  // A failed registration leaves no agent behind, not even those that need nothing from the
  // manifest.
  EXPECT_TRUE(state.state_list_agent_ids().empty());
}

TEST(RegisterAgents, NoShippedFolderStillRegistersAll) {
  Scratch s;
  ServerState state(false, s.root() / ".quarn", 1);
  ASSERT_TRUE(register_agents(state, input(s, std::nullopt)).has_value());
  EXPECT_EQ(state.state_list_agent_ids().size(), 5u);
  EXPECT_FALSE(fs::exists(s.root() / ".quarn"));  // nothing is installed or created
}

TEST(EnvFlags, Utf8Validity) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The refused sequences are near misses: E2 82 lacks its third byte, C0 AF spells U+002F in two
  // bytes where one is enough, ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000, one
  // past the last code point.
  const Case cases[] = {
      {"empty", "", true},          {"ascii", "0", true},
      {"two bytes", "\xC3\xA9", true}, {"four bytes", "\xF0\x9F\x98\x80", true},
      {"stray continuation", "\x80", false}, {"truncated", "\xE2\x82", false},
      {"overlong", "\xC0\xAF", false},  {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

}  // namespace
}  // namespace quarn_server
