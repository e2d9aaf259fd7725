/*
 * Builds the set of agents the server can start and hands them to the server state. The process
 * environment is copied into name/value pairs, child settings are put around it, and the result
 * goes into each agent's descriptor. For two of the node-package agents a shipped archive is
 * looked up first, since its path is part of the descriptor's configuration. Registration comes
 * last, once every descriptor exists.
 */
#include "quarn-server/agent_registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "quarn-server/agent_descriptors/github_release_binary.h"
#include "quarn-server/agent_descriptors/node_package.h"
#include "quarn-server/env_flags.h"
#include "quarn-server/logging.h"

extern char** environ;

namespace quarn_server {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = target_logger("quarn_server");
  return logger;
}

}  // namespace

// Splits at the first '=' only, so "A=b=c" gives the pair "A" and "b=c", and "A=" gives "A" with
// an empty value. Names and values are copied, so later changes to the environment don't reach the
// result.
EnvPairs process_environment() {
  EnvPairs out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* eq = std::strchr(text, '=');
    // An entry without '=' has no value to pass on and is left out.
    if (eq == nullptr) continue;
    out.emplace_back(std::string(text, eq), std::string(eq + 1));
  }
  return out;
}

// The value itself isn't interpreted: "0" counts as a request just as "1" does, and only a value
// that isn't valid UTF-8 is ignored.
bool network_logging_requested(const EnvPairs& inherited) {
  return std::any_of(inherited.begin(), inherited.end(), [](const auto& entry) {
    return entry.first == "CLAUDE_CODE_DEBUG_NETWORK" && is_valid_utf8(entry.second);
  });
}

EnvPairs build_child_env(bool debug, const EnvPairs& inherited) {
  EnvPairs env = {
      {"npm_config_loglevel", "silent"}, {"npm_config_update_notifier", "false"},
      {"npm_config_fund", "false"},      {"npm_config_audit", "false"},
      {"npm_config_progress", "false"},  {"NO_UPDATE_NOTIFIER", "1"},
      {"CI", "true"},
  };
  // Inherited pairs follow the defaults without removing them, so a name set in both places, such
  // as CI, is in the list twice, with the inherited value later. Keep this order for code that
  // resolves duplicates by position.
  env.insert(env.end(), inherited.begin(), inherited.end());
  // The network log holds request headers, keys among them: only our own environment asks for
  // it, never the debug mode that the desktop program always sets.
  if (network_logging_requested(inherited)) {
    // Appended after the inherited pair, which stays in the list: an inherited "0" is followed by
    // "true".
    env.emplace_back("CLAUDE_CODE_DEBUG_NETWORK", "true");
    SPDLOG_LOGGER_INFO(log(), "Enabled Claude Code CLI network logging -> ~/.quarn/logs/claude-code-network.log");
  } else if (debug) {
    SPDLOG_LOGGER_INFO(log(), "Claude Code CLI network logging stays off (set CLAUDE_CODE_DEBUG_NETWORK to turn it on)");
  }
  return env;
}

// The order is the order of preference. For "gemini-cli" and "zip" the plain gemini-cli.zip comes
// first and gemini-cli-linux-x64.zip last.
std::vector<std::string> bundled_archive_candidates(std::string_view name, std::string_view extension) {
  return {
      fmt::format("{}.{}", name, extension),
      fmt::format("{}-win-x64.{}", name, extension),
      fmt::format("{}-win32-x64.{}", name, extension),
      fmt::format("{}-linux-x64.{}", name, extension),
  };
}

std::optional<fs::path> find_bundled_agent_archive(const fs::path& folder, std::string_view name,
                                                   std::string_view extension) {
  auto candidates = bundled_archive_candidates(name, extension);
  SPDLOG_LOGGER_INFO(log(), "Searching for bundled {} archive in: {}", name, folder.string());
  for (const auto& candidate : candidates) {
    fs::path path = folder / candidate;
    std::error_code ec;
    // A path that can't be examined counts as absent, so the search goes on to the next name
    // instead of throwing.
    bool present = fs::exists(path, ec) && !ec;
    SPDLOG_LOGGER_INFO(log(), "  Checking: {} (exists: {})", path.string(), present);
    if (present) {
      SPDLOG_LOGGER_INFO(log(), "Found bundled {} archive at: {}", name, path.string());
      return path;
    }
  }
  std::vector<std::string> quoted;
  for (const auto& c : candidates) quoted.push_back(fmt::format("\"{}\"", c));
  SPDLOG_LOGGER_WARN(log(), "No bundled {} archive found (tried: [{}])", name, fmt::join(quoted, ", "));
  return std::nullopt;
}

base::Status register_agents(ServerState& state, const AgentRegistrationInput& input) {
  // Both stay empty when no bundled folder is given, and the descriptors are then built without an
  // archive.
  std::optional<fs::path> gemini_archive, claude_archive;
  if (input.bundled_agents_dir) {
    gemini_archive = find_bundled_agent_archive(*input.bundled_agents_dir, "gemini-cli", "zip");
    claude_archive = find_bundled_agent_archive(*input.bundled_agents_dir, "claude-code", "zip");
  }
  auto notice = [&](std::string_view id, const std::optional<fs::path>& archive) {
    if (archive) {
      SPDLOG_LOGGER_INFO(log(), "Found bundled {} archive at {}", id, archive->string());
    } else {
      SPDLOG_LOGGER_INFO(log(), "No bundled {} archive found in {}, will use npm install if needed", id,
                         input.bundled_agents_dir ? input.bundled_agents_dir->string() : "bundled-agents directory");
    }
  };
  notice("gemini-cli", gemini_archive);
  notice("claude-code", claude_archive);

  const fs::path agents = input.data_dir / "agents";
  struct NodeAgent {
    const char* id;
    const char* package;
    const char* entrypoint;
    std::vector<std::string> args;
    std::optional<fs::path> archive;
  };
  const NodeAgent node_agents[] = {
      {"gemini-cli", "@google/gemini-cli", "node_modules/@google/gemini-cli/bundle/gemini.js", {"--experimental-acp"},
       gemini_archive},
      {"claude-code", "@zed-industries/claude-code-acp", "node_modules/@zed-industries/claude-code-acp/dist/index.js",
       {}, claude_archive},
      {"auggie", "@augmentcode/auggie", "node_modules/@augmentcode/auggie/augment.mjs", {"--acp"}, std::nullopt},
  };
  // Descriptors are collected here first, so a failure partway returns before any agent has been
  // registered and leaves the state untouched.
  std::vector<std::shared_ptr<AgentDescriptor>> built;
  for (const auto& agent : node_agents) {
    // Each agent gets its own folder under the data directory, for example agents/auggie. An error
    // can come from here because the factory reads the shipped version from the manifest beside
    // the archive.
    auto descriptor = new_node_package_descriptor(NodePackageConfig{
        .id = agent.id,
        .package = agent.package,
        .entrypoint = agent.entrypoint,
        .args = agent.args,
        .env = input.child_env,
        .node_runtime = input.node_runtime,
        .install_dir = agents / agent.id,
        .shipped_archive = agent.archive,
    });
    if (!descriptor) {
      SPDLOG_LOGGER_ERROR(log(), "Failed to initialize {} agent: {}", agent.id, descriptor.error().message);
      SPDLOG_LOGGER_ERROR(log(), "This may indicate a corrupt installation. Exiting.");
      return base::fail(std::move(descriptor.error()));
    }
    built.push_back(std::move(*descriptor));
  }
  built.push_back(build_opencode_descriptor(input.child_env, input.data_dir, input.local_opencode));
  built.push_back(build_codex_descriptor(input.child_env, input.data_dir, input.local_codex));

  for (auto& descriptor : built) {
    SPDLOG_LOGGER_INFO(log(), "Registered agent: {}", descriptor->id());
    // The id is taken before the move, because the descriptor pointer is given away in the next
    // call.
    AgentId id(descriptor->id());
    state.state_register_descriptor(id, std::move(descriptor));
  }
  return {};
}

}  // namespace quarn_server
