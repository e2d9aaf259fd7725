/*
 * Checks the server's state object, above all that clones made with clone_server_state work on the
 * same maps as the original, from one thread or from several. The remaining cases fix how entries
 * behave: a second set replaces the first, keys match exactly, a removal hands out its value once,
 * and a mode change replaces the stored record instead of editing it. Every test builds its own
 * state with made-up ids and paths, so the tests need no order among themselves.
 */
#include "quarn-server/state.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include "quarn-server/agent_descriptors/github_release_binary.h"
#include "quarn-server/instance.h"

namespace quarn_server {
namespace {

TEST(ServerState, CopiesShareEveryMap) {
  ServerState state(true, "/home/u/.quarn", 42);
  // The clone is taken before the first write. A clone that merely copied the maps would therefore
  // still be empty below, and each lookup through it would fail.
  ServerState early = clone_server_state(state);
  const AgentInstanceId instance("0123456789abcdef0123456789abcdef");
  // Written through the original, read through the copy: one entry in each of the ten maps.
  auto descriptor = build_opencode_descriptor({}, "/home/u/.quarn", true);
  state.state_register_descriptor(AgentId("opencode"), descriptor);
  auto handle = std::make_shared<AgentInstance>();
  state.state_insert_instance(instance, handle);
  state.state_set_instance_agent(instance, AgentId("codex"));
  state.state_map_session("s1", instance);
  state.state_set_claude_session("s1", "c1", "/p");
  auto modes = std::make_shared<const acp::SessionModeState>();
  state.state_set_session_modes("s1", modes);
  state.state_set_session_cwd("s1", "/p");
  auto capabilities = std::make_shared<const acp::AgentCapabilities>();
  state.state_set_instance_info(instance, InstanceInfo{capabilities, nullptr});
  auto auth = std::make_shared<const acp::AuthenticateRequest>();
  state.state_set_auth_method(instance, auth);
  state.state_track_tool_call_terminal("t1", {"call", "s1", instance});

  // Comparing shared pointers checks identity: the clone must return the very same descriptor
  // object, not an equal copy of it. The same holds for the handle, modes, capabilities and auth
  // request below.
  EXPECT_EQ(early.state_find_descriptor(AgentId("opencode")), descriptor);
  EXPECT_EQ(early.state_get_instance(instance), handle);
  EXPECT_EQ(early.state_get_instance_agent(instance), AgentId("codex"));
  EXPECT_EQ(early.state_session_instance("s1"), instance);
  EXPECT_EQ(early.state_get_claude_session("s1"), (ClaudeSession{"c1", "/p"}));
  EXPECT_EQ(early.state_get_session_modes("s1"), modes);
  EXPECT_EQ(early.state_get_session_cwd("s1"), std::filesystem::path("/p"));
  auto info = early.state_get_instance_info(instance);
  // A fatal check, because the next use dereferences the optional.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->capabilities, capabilities);
  EXPECT_EQ(early.state_get_auth_method(instance), auth);
  EXPECT_EQ(early.state_get_terminal_tool_call("t1"), (TerminalToolCall{"call", "s1", instance}));
  EXPECT_EQ(early.data_dir(), std::filesystem::path("/home/u/.quarn"));
  EXPECT_EQ(early.start_time(), 42u);
  EXPECT_TRUE(early.debug());

  // Removals through the copy reach the original.
  EXPECT_EQ(early.state_remove_instance(instance), handle);
  EXPECT_EQ(state.state_get_instance(instance), nullptr);
  EXPECT_TRUE(early.state_remove_claude_session("s1"));
  EXPECT_EQ(state.state_get_claude_session("s1"), std::nullopt);
}

// Session "s" is mapped to "a" and then to "b", and only "b" may remain. Looking up "S" finds
// nothing, so session keys are case-sensitive, and an unknown key gives nullopt rather than a
// default instance.
TEST(ServerState, SetReplacesAndKeysAreExact) {
  ServerState state(false, "/d", 0);
  state.state_map_session("s", AgentInstanceId("a"));
  state.state_map_session("s", AgentInstanceId("b"));
  EXPECT_EQ(state.state_session_instance("s"), AgentInstanceId("b"));
  EXPECT_EQ(state.state_session_instance("S"), std::nullopt);
  EXPECT_EQ(state.state_session_instance("never"), std::nullopt);
  // Mapping sessions must not create agent entries as a side effect: ids are listed only for
  // registered descriptors.
  EXPECT_TRUE(state.state_list_agent_ids().empty());
}

// Each map hashes with a seed of its own: the same keys, set in the same order, are listed in
// orders that differ from state to state, so that nothing can rely on one.
TEST(ServerState, MapsListTheirKeysInAnOrderOfTheirOwn) {
  const std::vector<std::string> names = {"gemini-cli", "claude-code", "auggie", "opencode", "codex", "a", "b", "c"};
  std::set<std::vector<std::string>> orders;
  // Sixteen states are filled identically and the set keeps one copy of each distinct order. If
  // all the states listed their keys alike, it would end up holding a single element.
  for (int n = 0; n < 16; ++n) {
    ServerState state(false, "/d", 0);
    // The descriptor may be null here since only the keys are listed.
    for (const auto& name : names) state.state_register_descriptor(AgentId(name), nullptr);
    std::vector<std::string> order;
    for (const auto& id : state.state_list_agent_ids()) order.push_back(id.str());
    // Compared as sets first, so that a difference between two orders can't come from a missing or
    // extra name.
    ASSERT_EQ(std::set<std::string>(order.begin(), order.end()), std::set<std::string>(names.begin(), names.end()));
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);
}

// Removing a claude session returns the stored value the first time and nullopt after that.
// Removing an instance leaves its agent id in place, because the two live in separate maps.
TEST(ServerState, RemovalsYieldOnce) {
  ServerState state(false, "/d", 0);
  const AgentInstanceId id("i");
  state.state_insert_instance(id, nullptr);
  state.state_set_instance_agent(id, AgentId("gemini-cli"));
  state.state_remove_instance(id);
  EXPECT_EQ(state.state_remove_instance(id), nullptr);
  // The agent is still known after the instance is gone; code that needs both cleared has to do
  // more than remove the instance.
  EXPECT_EQ(state.state_get_instance_agent(id), AgentId("gemini-cli"));

  state.state_set_claude_session("s", "c", "/w");
  EXPECT_EQ(state.state_remove_claude_session("s"), (ClaudeSession{"c", "/w"}));
  EXPECT_EQ(state.state_remove_claude_session("s"), std::nullopt);
  EXPECT_EQ(state.state_get_claude_session("s"), std::nullopt);
}

TEST(ServerState, CurrentModeChangesOnlyStoredModes) {
  ServerState state(false, "/d", 0);
  // The change function gets the stored record as const and returns a new one, so it has to copy,
  // edit the copy and hand it back. Moving the pointer turns it into a pointer to const.
  auto to_code = [](const acp::SessionModeState& stored) {
    auto changed = std::make_shared<acp::SessionModeState>(stored);
    changed->current_mode_id = "code";
    return std::shared_ptr<const acp::SessionModeState>(std::move(changed));
  };
  // A session without modes gets none from a mode change.
  state.state_set_current_mode("none", to_code);
  EXPECT_EQ(state.state_get_session_modes("none"), nullptr);

  acp::SessionModeState modes;
  modes.current_mode_id = "ask";
  acp::SessionMode ask;
  ask.id = "ask";
  ask.name = "Ask";
  modes.available_modes.push_back(ask);
  // This pointer is kept past the mode change so that the last check can look at the old record.
  auto stored = std::make_shared<const acp::SessionModeState>(modes);
  state.state_set_session_modes("s", stored);
  state.state_set_current_mode("s", to_code);
  const auto now = state.state_get_session_modes("s");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->current_mode_id, "code");
  // The mode change must carry over the rest of the record; here the one available mode survives.
  ASSERT_EQ(now->available_modes.size(), 1u);
  EXPECT_EQ(now->available_modes[0].id, "ask");
  // A new record: whoever still holds the old one sees it unchanged.
  EXPECT_EQ(stored->current_mode_id, "ask");
}

TEST(ServerState, TerminalToolCallStays) {
  ServerState state(false, "/d", 0);
  TerminalToolCall call{"tc", "s", AgentInstanceId("i")};
  state.state_track_tool_call_terminal("term", call);
  EXPECT_EQ(state.state_get_terminal_tool_call("term"), call);
  // The second read must give the same answer: looking up a terminal's tool call does not use it
  // up.
  EXPECT_EQ(state.state_get_terminal_tool_call("term"), call);
}

TEST(ServerState, ConcurrentWritersThroughCopies) {
  ServerState state(false, "/d", 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The capture is evaluated on the main thread, so each writer owns its clone before it starts.
    // They share only what lies behind the clones, which is where the locking has to work.
    writers.emplace_back([copy = clone_server_state(state), t]() mutable {
      // The keys of the writers don't overlap: writer 0 uses 0 to 499, writer 1 uses 1000 to 1499,
      // and so on. An absent key later therefore means a lost write, not an overwritten one.
      for (int i = 0; i < 500; ++i) copy.state_set_session_cwd(std::to_string(t * 1000 + i), "/w");
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t) {
    // Samples six keys of each writer (0, 99, 198, 297, 396 and 495, plus its offset) through the
    // original state.
    for (int i = 0; i < 500; i += 99) EXPECT_TRUE(state.state_get_session_cwd(std::to_string(t * 1000 + i)).has_value());
  }
}

}  // namespace
}  // namespace quarn_server
