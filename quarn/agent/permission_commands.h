// The web UI's answer to an agent's permission request: `agent_permission_respond` hands the
// chosen option to the request that waits for it (service/pending_permissions.h). It does not go
// through the agent service's command queue.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace quarn::service {
class PendingPermissions;
}

namespace quarn::agent {

// `agent_id` is only logged. Errors: "No pending permission request found for tool_call_id: <id>",
// an option that was not offered (the request keeps waiting), "Permission request receiver was
// dropped".
boost::asio::awaitable<base::Result<void>> agent_permission_respond(std::string agent_id, std::string session_id,
                                                                    std::string tool_call_id, std::string option_id);

// The same against a given store (the command uses the process-wide one).
base::Result<void> respond_to_permission(service::PendingPermissions& pending, const std::string& agent_id,
                                         const std::string& session_id, const std::string& tool_call_id,
                                         const std::string& option_id);

}  // namespace quarn::agent
