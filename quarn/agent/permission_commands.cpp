/*
 * Hands the user's choice to the permission request waiting for it and logs how that went. The
 * command is a thin coroutine over the synchronous function, which takes the store as a parameter
 * and so also works with one other than the process-wide store.
 */
#include "quarn/agent/permission_commands.h"

#include "quarn/agent/service_bridge.h"
#include "quarn/framework/log.h"
#include "quarn/service/pending_permissions.h"

namespace quarn::agent {

namespace log = framework::log;

base::Result<void> respond_to_permission(service::PendingPermissions& pending, const std::string& agent_id,
                                         const std::string& session_id, const std::string& tool_call_id,
                                         const std::string& option_id) {
  log::info(kLibTarget, "🔐 [Tarvel] Permission response received for {}/{}: tool_call_id={}, option_id={}", agent_id,
            session_id, tool_call_id, option_id);
  if (auto s = pending.respond(session_id, tool_call_id, option_id); !s) {
    const std::string& text = s.error().message;
    // The branches go by the store's error text and choose just the log line and its level. A text
    // reworded in the store would land in the last branch, while the caller's error stays the
    // same.
    if (text == "Permission request receiver was dropped") {
      log::error(kLibTarget, "🔐 [Tarvel] Failed to send permission response: receiver dropped");
    } else if (text.starts_with("No pending permission request found")) {
      log::warn(kLibTarget, "🔐 [Tarvel] No pending permission request found for tool_call_id: {}", tool_call_id);
    } else {
      log::warn(kLibTarget, "🔐 [Tarvel] {}", text);
    }
    // `text` refers into this error, so the move has to follow its last use.
    return base::fail(std::move(s.error()));
  }
  log::info(kLibTarget, "🔐 [Tarvel] Permission response sent");
  log::info(kLibTarget, "🔧 [Permission] Processed permission response {}/{}: {} -> {}", agent_id, session_id,
            tool_call_id, option_id);
  return {};
}

// Strings come by value because an awaitable starts when it is awaited, by which time the caller's
// arguments may be gone.
boost::asio::awaitable<base::Result<void>> agent_permission_respond(std::string agent_id, std::string session_id,
                                                                    std::string tool_call_id, std::string option_id) {
  co_return respond_to_permission(service::PendingPermissions::global(), agent_id, session_id, tool_call_id,
                                  option_id);
}

}  // namespace quarn::agent
