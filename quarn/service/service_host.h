// What the agent service needs of the desktop program around it, as one narrow interface: emitting
// web-UI events, the resource folder, and the two optional consumers of session updates (the
// session history and the file change tracking). The program's implementation sits on the
// framework's application handle (app_service_host.h); tests give one of their own, so the service
// runs and is tested without a window.
//
// Thread safety: every member may be called from any thread; the service calls them from its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace acp {
struct SessionNotification;
}

namespace quarn::service {

// One location of a tool call: a path with an optional line.
struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line;
  friend bool operator==(const ToolCallLocation&, const ToolCallLocation&) = default;
};

// The file change tracking as the client role feeds it with tool calls. Registered in the
// framework's managed state by the tracking itself; absent, tool calls are only shown.
class ToolCallTracker {
 public:
  virtual ~ToolCallTracker() = default;
  // A new tool call that names files; replaces an earlier entry of the id.
  virtual void cache_tool_call(std::string tool_call_id, std::string kind, std::vector<ToolCallLocation> locations,
                               std::string session_id) = 0;
  // The call has reached `status`; backs up or reports its files when it is a completed edit.
  virtual boost::asio::awaitable<base::Status> process_tool_call_update(std::string tool_call_id,
                                                                        std::string status) = 0;
};

// The session history, as the client role records every session update into it.
class SessionUpdateRecorder {
 public:
  virtual ~SessionUpdateRecorder() = default;
  virtual void record_session_update(std::string_view agent_id, const acp::SessionNotification& notification,
                                     std::string_view session_id) = 0;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Delivers a web-UI event to every window.
  virtual base::Status emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The same with the payload given as its JSON text (which must be valid JSON), for a payload
  // that is already text, such as a session update as it came.
  virtual base::Status emit_json_text(std::string_view event, std::string json_text) = 0;
  // The program's resource folder.
  virtual base::Result<std::filesystem::path> resource_dir() const = 0;
  // The optional consumers; null when the program has none (yet).
  virtual std::shared_ptr<SessionUpdateRecorder> session_recorder() = 0;
  virtual std::shared_ptr<ToolCallTracker> tool_call_tracker() = 0;
};

}  // namespace quarn::service
