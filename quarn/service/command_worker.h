// The command worker: one task per service command, which sends the command's one message to the
// sidecar, waits for the answer (three requests under a time limit), keeps the session routes and
// answers the command's reply.
//
// Commands interleave only at their waits, so a prompt that lasts minutes delays no other command;
// messages leave in the order in which the commands arrived, answers complete in the order the
// sidecar gives them.
//
// Thread safety: every task runs on the service thread, the connection's executor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acp/client_side.h"
#include "base/error.h"
#include "quarn/service/service_command.h"

namespace quarn::service {

class PendingPermissions;
class RoutingMaps;

struct CommandLimits {
  std::chrono::milliseconds initialize{std::chrono::seconds(90)};
  std::chrono::milliseconds new_session{std::chrono::seconds(60)};
  std::chrono::milliseconds load_session{std::chrono::seconds(60)};
};

struct WorkerContext {
  acp::ClientSideConnection connection;
  std::shared_ptr<RoutingMaps> routing;
  PendingPermissions& permissions;
  CommandLimits limits;
};

// The text of a failure as the web UI shows it: the message (its code when the message is empty),
// then ": " and the data as JSON indented by two spaces when it carries data.
std::string error_text(const base::Error& error);

// The session environment as log lines show it: its variables' names and their count, never their
// values, which may hold keys ("Some(2 [A, B])", "None", "Some(<not an object>)").
std::string describe_env(const std::optional<nlohmann::json>& env);

// Keeps the well-formed MCP server descriptions (stdio, http, sse) and drops the others, each
// with a warning; `dropped` counts them.
std::vector<nlohmann::json> valid_mcp_servers(const std::vector<nlohmann::json>& servers, std::size_t* dropped = nullptr);

boost::asio::awaitable<void> handle_service_command(ServiceCommand command, std::shared_ptr<WorkerContext> context);

}  // namespace quarn::service
