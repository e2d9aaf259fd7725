/*
 * Brings the sidecar up step by step and then hands it to the hub. Flags, data folder and start
 * time come first because logging needs them; the Node.js lookup, the server state and the
 * registration of agents follow, and can report through the log. A step that cannot be done
 * without ends the start with an exit code instead of a context.
 */
#include "quarn-server/sidecar.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "quarn-server/acp_hub.h"
#include "quarn-server/agent_descriptors/node_package.h"
#include "quarn-server/agent_registry.h"
#include "quarn-server/env_flags.h"
#include "quarn-server/logging.h"
#include "quarn-server/state.h"
#include "system/system.h"

namespace quarn_server {
namespace {

// Exit code for a failure before logging is installed; later failures in start_sidecar return 1.
constexpr int kUnrecoverable = 101;

void log_node_help(spdlog::logger& log, std::string_view error) {
  SPDLOG_LOGGER_ERROR(&log, "Failed to initialize Node.js runtime: {}", error);
  SPDLOG_LOGGER_ERROR(&log, "Please ensure Node.js and npm are installed.");
  SPDLOG_LOGGER_ERROR(&log, "Checked locations:");
  SPDLOG_LOGGER_ERROR(&log, "  - System PATH");
  SPDLOG_LOGGER_ERROR(&log, "  - NVM directory (~/.nvm or $NVM_DIR)");
  SPDLOG_LOGGER_ERROR(&log, "");
  SPDLOG_LOGGER_ERROR(&log, "To fix this:");
  SPDLOG_LOGGER_ERROR(&log, "  1. Install Node.js from https://nodejs.org/");
  SPDLOG_LOGGER_ERROR(&log, "  2. Or install via NVM: https://github.com/nvm-sh/nvm");
  SPDLOG_LOGGER_ERROR(&log, "  3. If using NVM, ensure you have a default version set:");
  SPDLOG_LOGGER_ERROR(&log, "     nvm install --lts");
  SPDLOG_LOGGER_ERROR(&log, "     nvm alias default node");
}

}  // namespace

// Gives either the context for run_acp_hub or the process's exit code, so a caller must check
// which one it holds.
std::variant<HubContext, int> start_sidecar() {
  const SidecarFlags flags = read_sidecar_flags();
  const std::filesystem::path data_dir = quarn_system::home_dir() / ".quarn";
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the cast to unsigned below, where -1 second would turn into
  // 18446744073709551615. There is no log yet, so the message goes to stderr.
  if (since_epoch.count() < 0) {
    std::fputs("the system clock is before 1970; cannot name this run's logs\n", stderr);
    return kUnrecoverable;
  }
  const auto start_time = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  if (auto logging = install_sidecar_logging(flags.debug, data_dir, start_time); !logging) {
    std::fprintf(stderr, "failed to set up logging: %s\n", logging.error().message.c_str());
    return kUnrecoverable;
  }
  auto log = target_logger("quarn_server");
  SPDLOG_LOGGER_INFO(log, "Starting Quarn ACP");
  if (flags.local_codex) {
    SPDLOG_LOGGER_INFO(log, "Using local codex-acp binary (USE_LOCAL_CODEX or QUARN_USE_LOCAL_CODEX env var set)");
  }
  if (flags.local_opencode) {
    SPDLOG_LOGGER_INFO(log, "Using local opencode binary (USE_LOCAL_OPENCODE or QUARN_USE_LOCAL_OPENCODE env var set)");
  }

  auto found = quarn_system::find_node_and_npm();
  // Points into found and is null when the lookup succeeded, so the std::get below cannot throw.
  if (auto* error = std::get_if<quarn_system::NodeRuntimeError>(&found)) {
    log_node_help(*log, quarn_system::to_text(*error));
    return 1;
  }
  // Const and shared, so that holders of the pointer use one runtime that none of them changes
  // through it.
  auto node_runtime = std::make_shared<const quarn_system::NodeRuntime>(std::get<quarn_system::NodeRuntime>(std::move(found)));

  ServerState state = server_state_new(flags.debug, data_dir, start_time);
  AgentRegistrationInput agents{
      .debug = flags.debug,
      .local_codex = flags.local_codex,
      .local_opencode = flags.local_opencode,
      .data_dir = data_dir,
      .node_runtime = node_runtime,
      .bundled_agents_dir = std::nullopt,
      .child_env = build_child_env(flags.debug, process_environment()),
  };
  if (network_logging_requested(process_environment())) {
    // Made owner-only before Claude Code appends to it: it records request headers.
    const auto logs = data_dir / "logs";
    // With an error code the call reports a failure without throwing, and a log file that cannot
    // be made costs only a warning: the start goes on.
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    if (auto made = create_private_file(logs / "claude-code-network.log", false); !made) {
      SPDLOG_LOGGER_WARN(log, "Cannot prepare the Claude Code network log: {}", made.error().message);
    }
  }
  // Fills the field left empty above, and has to come before register_agents, which is given the
  // whole input.
  agents.bundled_agents_dir = resolve_bundled_agents_dir();
  if (!register_agents(state, agents)) return 1;

  // Built only after registration has succeeded, since state is moved away here.
  return HubContext{
      .state = std::move(state),
      .data_dir = data_dir,
      .start_time = start_time,
      .debug = flags.debug,
  };
}

// A failed start's code, 101 or 1, is returned unchanged and the hub is not run.
int run_sidecar() {
  auto started = start_sidecar();
  if (auto* exit_code = std::get_if<int>(&started)) return *exit_code;
  return run_acp_hub(std::get<HubContext>(std::move(started)));
}

}  // namespace quarn_server
