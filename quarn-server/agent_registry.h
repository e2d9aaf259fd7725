// What start-up prepares for the agents before the hub runs: the environment every child agent
// gets, the search for the agent archives that the desktop program ships, and the five known
// agents, built and registered in the shared state in a fixed order. Nothing is installed here.
//
// Runs once on the main thread before any other thread exists. Log target: quarn_server.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "quarn-server/agent_descriptors/agent_descriptor.h"
#include "quarn-server/state.h"
#include "system/system.h"

namespace quarn_server {

// The process's environment as (name, value) pairs, in the order the system lists it. Values are
// carried as the bytes they are, so a child sees exactly what we were given.
EnvPairs process_environment();

// The seven npm and CI defaults, then `inherited` (which overrides them when applied in order),
// then ("CLAUDE_CODE_DEBUG_NETWORK", "true") when `inherited` has that variable with a valid UTF-8
// value. Debug mode alone does not switch Claude Code's network log on: it records request
// headers, keys among them.
EnvPairs build_child_env(bool debug, const EnvPairs& inherited);

// `inherited` asks for Claude Code's network log.
bool network_logging_requested(const EnvPairs& inherited);

// The archive names tried for an agent, in order: "<name>.<ext>", "<name>-win-x64.<ext>",
// "<name>-win32-x64.<ext>", "<name>-linux-x64.<ext>".
std::vector<std::string> bundled_archive_candidates(std::string_view name, std::string_view extension);

// The first candidate that exists in `folder` (a file or a folder), or nothing; logs each check.
std::optional<std::filesystem::path> find_bundled_agent_archive(const std::filesystem::path& folder,
                                                                std::string_view name, std::string_view extension);

struct AgentRegistrationInput {
  bool debug = false;
  bool local_codex = false;
  bool local_opencode = false;
  std::filesystem::path data_dir;
  std::shared_ptr<const quarn_system::NodeRuntime> node_runtime;
  std::optional<std::filesystem::path> bundled_agents_dir;
  EnvPairs child_env;
};

// Builds gemini-cli, claude-code, auggie, opencode and codex and registers them in that order.
// A Node-package agent that cannot be built fails the whole registration (after the two error
// records of a corrupt installation); the caller ends the process with exit code 1.
base::Status register_agents(ServerState& state, const AgentRegistrationInput& input);

}  // namespace quarn_server
