/*
 * Handles what the agent side sends to the client. Session updates go to the page, then to the
 * recorder and, for tool calls, to the tracker. Permission requests are registered, shown to the
 * page and suspended until an answer or a cancellation arrives. File requests are passed to the
 * file access object, and terminal requests are refused. Extension notifications are read into
 * records and emitted as window events; when one reports the end of an agent instance, its routes
 * and waiting permission requests are dropped as well.
 */
#include "quarn/service/client_role.h"

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "acp/rpc_error.h"
#include "base/json_writer.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "quarn/framework/log.h"
#include "quarn/service/event_records.h"
#include "quarn/service/pending_permissions.h"
#include "quarn/service/routing.h"
#include "quarn/service/service_host.h"

namespace quarn::service {

namespace log = framework::log;
using nlohmann::json;

namespace {

base::Error method_not_found() { return base::Error(acp::kMethodNotFound, "Method not found"); }

// Gives an empty string when the value is no object or the member is missing or not a string, so
// callers cannot tell these cases from an empty text.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last eight characters of a tool call id, enough to tell calls apart in the log.
std::string short_id(const std::string& id) { return id.size() <= 8 ? id : id.substr(id.size() - 8); }

// The protocol's tool kind in lower case without separator ("switch_mode" -> "switchmode").
std::string kind_text(const json& update) {
  std::string kind = text_member(update, "kind");
  // A missing, empty or non-string kind ends here, so the tracker gets a usable name in each of
  // these cases.
  if (kind.empty()) return "other";
  std::string out;
  for (const char c : kind) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Bad entries are skipped one by one, so the result may be shorter than the array. It is empty
// when "locations" is missing or not an array.
std::vector<ToolCallLocation> locations_of(const json& update) {
  std::vector<ToolCallLocation> out;
  const auto it = update.find("locations");
  if (it == update.end() || !it->is_array()) return out;
  for (const auto& loc : *it) {
    if (!loc.is_object()) continue;
    const auto path = loc.find("path");
    if (path == loc.end() || !path->is_string()) continue;
    ToolCallLocation l{base::lossy_utf8(path->get<std::string>()), std::nullopt};
    if (const auto line = loc.find("line"); line != loc.end() && line->is_number_unsigned() &&
                                            line->get<std::uint64_t>() <= UINT32_MAX) {
      l.line = static_cast<std::uint32_t>(line->get<std::uint64_t>());
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Whether the service's debug lines are written: their previews and debug forms are built only then.
bool debugging() { return log::enabled(log::Level::Debug, kServiceTarget); }

// The chunk's longest beginning of at most 100 bytes that ends on a character boundary.
std::string chunk_preview(const std::string& chunk) {
  if (chunk.size() <= 100) return chunk;
  std::size_t cut = 0;
  // Advances by whole characters. With 99 ASCII bytes followed by a three-byte character, `cut`
  // reaches 99, and 99 + 3 exceeds 100, so the preview is those 99 bytes plus the dots. The dots
  // come on top of the limit.
  while (cut < chunk.size()) {
    const auto seq = base::utf8::sequence_at(chunk, cut);
    if (cut + seq.length > 100) break;
    cut += seq.length;
  }
  return chunk.substr(0, cut) + "...";
}

template <class R>
base::Result<R> read_params(const acp::RawJson& params) {
  // Empty text is not valid JSON, so it is read as an empty object; the record's own fields then
  // decide whether that is enough.
  return base::json::read_record<R>(params.text.empty() ? std::string_view("{}") : std::string_view(params.text));
}

// The "agentInstanceId" of agent_instance_update params that cannot be read as the whole record:
// the object's member, or the first element of the array form (the reader takes a record's fields
// in order from an array), when it is a text; nothing otherwise, nor for text that is not JSON.
std::optional<std::string> instance_id_of(const acp::RawJson& params) {
  // With exceptions turned off, bad text yields a discarded value. That is neither object nor
  // array, so `id` stays null.
  const auto value = json::parse(params.text, nullptr, false);
  const json* id = nullptr;
  if (value.is_object()) {
    if (const auto it = value.find("agentInstanceId"); it != value.end()) id = &*it;
  } else if (value.is_array() && !value.empty()) {
    // For the array form, `["inst-1", {}]` gives "inst-1".
    id = &value.front();
  }
  if (id == nullptr || !id->is_string()) return std::nullopt;
  // Copies the text out, since `id` points into `value`, which ends with this function.
  return id->get<std::string>();
}

// Runs detached, so it takes the tracker and the id by value: the coroutine keeps both alive
// itself. Nobody waits for its result, which is why a failure is only logged.
boost::asio::awaitable<void> process_completed_tool_call(std::shared_ptr<ToolCallTracker> tracker,
                                                         std::string tool_call_id) {
  // Made in a statement of its own: g++ 12 destroys the status string temporary twice when it is
  // written inside the co_await expression.
  auto processing = tracker->process_tool_call_update(std::move(tool_call_id), "completed");
  auto done = co_await std::move(processing);
  if (done) {
    log::info(kServiceTarget, "[Service] ✅ ACP file watcher processing succeeded");
  } else {
    log::error(kServiceTarget, "[Service] ❌ ACP file watcher processing failed: {}", done.error().message);
  }
}

}  // namespace

// The file access object gets the same routing maps as the client, so both resolve sessions from
// one shared state.
TarvelClient::TarvelClient(boost::asio::any_io_executor executor, base::BlockingPool& pool, ServiceHost& host,
                           std::shared_ptr<RoutingMaps> routing, PendingPermissions& permissions)
    : executor_(executor), host_(host), routing_(routing), permissions_(permissions),
      files_(executor, pool, host, routing) {}

// The steps run in the order page, recorder, tracker, and none of them can turn the result into an
// error: each path returns success. Recorder and tracker may be null and are checked before use.
boost::asio::awaitable<base::Status> TarvelClient::session_update(acp::SessionNotification notification) {
  // An update for a session without a known agent is still delivered, under the fallback agent
  // name.
  const auto agent_id = routing_->agent_id_or(notification.session_id, kUnknownSessionAgent);
  // The notification goes to the page as it came: its update is text already, written out here
  // without a tree.
  std::string payload;
  // The 64 bytes leave room for the fixed keys and punctuation. The sum is only an estimate that
  // saves regrowth; escaping may make the text longer, and the string then grows as usual.
  payload.reserve(notification.update.text().size() + notification.session_id.size() + agent_id.size() + 64);
  payload.append("{\"agentId\":");
  // The writer adds the quotes itself, so the finished text has the form
  // {"agentId":"a1","response":{...}}.
  base::json::write_string(agent_id, payload);
  payload.append(",\"response\":");
  base::json::write_record(notification, payload);
  payload.push_back('}');
  if (auto s = host_.emit_json_text(kAgentSessionUpdateEvent, std::move(payload)); s) {
    log::info(kServiceTarget, "[QUARN] ✅ agent-session-update event emitted successfully");
  } else {
    // The history and the change tracking do not depend on the window having seen the update.
    log::error(kServiceTarget, "[QUARN] ❌ Failed to emit agent-session-update event: {}", s.error().message);
  }

  if (auto recorder = host_.session_recorder()) {
    recorder->record_session_update(agent_id, notification, notification.session_id);
  }

  // The kind is available without parsing, so the tree below is built only for the two tool call
  // kinds and not for the text pieces of an answer.
  const std::string_view kind = notification.update.kind();
  if (kind != "tool_call" && kind != "tool_call_update") co_return base::Status{};
  const json update = notification.update.tree();
  const auto tool_call_id = text_member(update, "toolCallId");
  auto tracker = host_.tool_call_tracker();
  if (kind == "tool_call") {
    auto locations = locations_of(update);
    // A call announced without usable locations is not cached.
    if (!locations.empty() && tracker) {
      const auto kind_name = kind_text(update);
      log::info(kServiceTarget, "[Service] 📝 Caching tool_call for ACP file watcher: id={}, kind={}, locations={}",
                short_id(tool_call_id), kind_name, locations.size());
      tracker->cache_tool_call(tool_call_id, kind_name, std::move(locations), notification.session_id);
    }
  } else {
    // The cache keeps the locations the call was announced with; an update's own go nowhere.
    if (text_member(update, "status") == "completed") {
      log::info(kServiceTarget, "[Service] ✅ Tool call completed, processing in ACP file watcher: id={}",
                short_id(tool_call_id));
      // Spawned separately so that the session update returns without waiting for the tracker's
      // work on the files.
      if (tracker) boost::asio::co_spawn(executor_, process_completed_tool_call(tracker, tool_call_id), boost::asio::detached);
    }
  }
  co_return base::Status{};
}

// Registers the request, emits its event and suspends until the registry delivers an option id or
// the wait fails. Both endings become a normal response, "selected" or "cancelled"; the error side
// of the result is not used here.
boost::asio::awaitable<base::Result<acp::RequestPermissionResponse>> TarvelClient::request_permission(
    acp::RequestPermissionRequest request) {
  const auto tool_call_id = text_member(request.tool_call, "toolCallId");
  const auto agent_id = routing_->agent_id_or(request.session_id, kUnknownSessionAgent);
  std::string instance_id;
  // The same kind of id is passed to cancel_instance when an agent process ends, which ties this
  // request to its instance. Without the meta entry it stays empty.
  if (request.meta) instance_id = text_member(*request.meta, "quarn/agentInstanceId");

  std::vector<std::string> option_ids;
  json options = json::array();
  for (const auto& option : request.options) {
    // The plain ids go to the registry, while the full options go to the page, both in the
    // request's order.
    option_ids.push_back(option.option_id);
    // The record writer produces text, whereas the payload is a tree, so each option is written
    // and parsed back.
    options.push_back(json::parse(base::json::write_record(option), nullptr, false));
  }
  // The two ends of a one-shot channel: `reply` moves into the registry, and `answer` stays here
  // to be awaited.
  auto [reply, answer] = base::OneShot<std::string>::create(executor_);
  // Registered before the event goes out, so that an immediate answer finds its request.
  const auto ticket = permissions_.insert(instance_id, request.session_id, tool_call_id, std::move(option_ids),
                                          std::move(reply));
  // Removes the registration on each way out: after an answer, after a failed emit, and also when
  // the suspended coroutine is destroyed. Otherwise the registry would keep a request that nobody
  // awaits.
  struct Unregister {
    PendingPermissions& permissions;
    std::uint64_t ticket;
    ~Unregister() { permissions.remove(ticket); }
  } unregister{permissions_, ticket};

  log::info(kServiceTarget, "[QUARN] Emitting permission-request for session {} tool_call {} ({} options)",
            request.session_id, tool_call_id, request.options.size());
  json payload{{"agentId", agent_id},
               {"sessionId", request.session_id},
               {"toolCallId", tool_call_id},
               {"toolCall", request.tool_call},
               {"options", std::move(options)}};
  acp::RequestPermissionResponse response;
  if (auto s = host_.emit(kAgentPermissionRequestEvent, payload); !s) {
    // Nobody can answer a request the window never saw.
    log::error(kServiceTarget, "[QUARN] ❌ Failed to emit agent-permission-request event: {}", s.error().message);
    response.outcome.outcome = "cancelled";
    co_return response;
  }
  // This coroutine sets no time limit of its own. If an agent process ends while the user is still
  // deciding, cancel_instance is what is meant to end the wait.
  auto chosen = co_await answer.receive();
  if (chosen) {
    log::info(kServiceTarget, "[QUARN] 🔐 Permission approved for tool_call {}", tool_call_id);
    response.outcome.outcome = "selected";
    response.outcome.option_id = std::move(*chosen);
  } else {
    response.outcome.outcome = "cancelled";
  }
  co_return response;
}

boost::asio::awaitable<base::Result<acp::ReadTextFileResponse>> TarvelClient::read_text_file(
    acp::ReadTextFileRequest request) {
  co_return co_await files_.read_text_file(std::move(request));
}

boost::asio::awaitable<base::Result<acp::WriteTextFileResponse>> TarvelClient::write_text_file(
    acp::WriteTextFileRequest request) {
  co_return co_await files_.write_text_file(std::move(request));
}

// Generates methods that ignore their request and answer with the method-not-found error. Each use
// supplies the method name, which also goes into the log line, and its request and response types.
#define QUARN_REFUSED_TERMINAL_METHOD(Method, Request, Response)                                             \
  boost::asio::awaitable<base::Result<acp::Response>> TarvelClient::Method(acp::Request) {                     \
    log::error(kServiceTarget, "[QUARN] " #Method " called on tarvel client - this should not happen!");       \
    co_return base::fail(method_not_found());                                                                   \
  }
QUARN_REFUSED_TERMINAL_METHOD(create_terminal, CreateTerminalRequest, CreateTerminalResponse)
QUARN_REFUSED_TERMINAL_METHOD(terminal_output, TerminalOutputRequest, TerminalOutputResponse)
QUARN_REFUSED_TERMINAL_METHOD(release_terminal, ReleaseTerminalRequest, ReleaseTerminalResponse)
QUARN_REFUSED_TERMINAL_METHOD(wait_for_terminal_exit, WaitForTerminalExitRequest, WaitForTerminalExitResponse)
QUARN_REFUSED_TERMINAL_METHOD(kill_terminal_command, KillTerminalCommandRequest, KillTerminalCommandResponse)
#undef QUARN_REFUSED_TERMINAL_METHOD

boost::asio::awaitable<base::Result<acp::RawJson>> TarvelClient::ext_method(std::string, acp::RawJson) {
  // An extension request has a caller waiting for a result, so it gets an error, unlike an unknown
  // extension notification, which is logged and accepted.
  co_return base::fail(method_not_found());
}

// The coroutine owns both values, and the handler runs without suspending, so passing them on by
// reference is sound.
boost::asio::awaitable<base::Status> TarvelClient::ext_notification(std::string name, acp::RawJson params) {
  co_return handle_ext_notification(name, params);
}

// Picks a branch by the exact method name. The event branches read the params into a record and
// emit it; unreadable params return an invalid-params error, but a failed emit is only logged and
// still returns success. The agent instance branch differs: it returns success even for unreadable
// params.
base::Status TarvelClient::handle_ext_notification(const std::string& method, const acp::RawJson& params) {
  log::info(kServiceTarget, "[QUARN] 📥 Received ext_notification: method={}", method);
  // Keeps the reader's message and wraps it in the protocol's error for invalid params.
  const auto invalid = [](const base::Error& e) { return base::fail(acp::invalid_params(e.message)); };

  if (method == "_quarn/terminal_output") {
    log::info(kServiceTarget, "[QUARN] Processing _quarn/terminal_output notification");
    log::debug(kServiceTarget, "[QUARN] Raw params: {}", params.text);
    auto event = read_params<TerminalOutputEvent>(params);
    if (!event) {
      log::error(kServiceTarget, "[QUARN] ❌ Failed to parse terminal_output notification params: {}",
                 event.error().message);
      // Repeated at error level because the debug line above may be switched off when the failure
      // happens.
      log::error(kServiceTarget, "[QUARN] Raw params that failed to parse: {}", params.text);
      return invalid(event.error());
    }
    // The logged chunk length counts bytes, not characters.
    log::info(kServiceTarget, "[QUARN] 📦 Parsed terminal output notification: terminal_id={}, chunk_len={}, incremental={}",
              event->terminal_id, event->chunk.size(), event->is_incremental);
    // Guards the arguments too: they would otherwise be built for each chunk, even with debug
    // output off.
    if (debugging()) {
      log::debug(kServiceTarget, "[QUARN] Terminal content [{}]: {}", event->terminal_id, chunk_preview(event->chunk));
      log::debug(kServiceTarget, "[QUARN] 🚀 About to emit 'terminal-output' event: {}", debug_form(*event));
    }
    if (auto s = host_.emit("terminal-output", to_json(*event)); s) {
      log::info(kServiceTarget, "[QUARN] ✅ 'terminal-output' event emitted successfully for terminal {}", event->terminal_id);
    } else {
      log::error(kServiceTarget, "[QUARN] ❌ Failed to emit terminal-output event for terminal {}: {}", event->terminal_id,
                 s.error().message);
    }
    return {};
  }

  if (method == "_quarn/terminal_exit") {
    log::info(kServiceTarget, "[QUARN] Processing _quarn/terminal_exit notification");
    log::debug(kServiceTarget, "[QUARN] Raw params: {}", params.text);
    auto event = read_params<TerminalExitEvent>(params);
    if (!event) {
      log::error(kServiceTarget, "[QUARN] ❌ Failed to parse terminal_exit notification params: {}", event.error().message);
      log::error(kServiceTarget, "[QUARN] Raw params that failed to parse: {}", params.text);
      return invalid(event.error());
    }
    // The exit code and the signal are both optional, so each is logged through a form that can
    // also show a missing value.
    log::info(kServiceTarget, "[QUARN] 📦 Parsed terminal exit notification: terminal_id={}, exit_code={}, signal={}",
              event->terminal_id, optional_debug(event->exit_code), optional_debug(event->signal));
    if (debugging()) log::debug(kServiceTarget, "[QUARN] 🚀 About to emit 'terminal-exit' event: {}", debug_form(*event));
    if (auto s = host_.emit("terminal-exit", to_json(*event)); s) {
      log::info(kServiceTarget, "[QUARN] ✅ 'terminal-exit' event emitted successfully for terminal {}", event->terminal_id);
    } else {
      log::error(kServiceTarget, "[QUARN] ❌ Failed to emit terminal-exit event for terminal {}: {}", event->terminal_id,
                 s.error().message);
    }
    return {};
  }

  if (method == "_quarn/model_proxy_event") {
    // The params hold the event inside a wrapper record. Only the inner event goes to the page.
    auto notification = read_params<ModelProxyEventNotification>(params);
    if (!notification) {
      log::error(kServiceTarget, "[QUARN] Failed to parse model_proxy_event notification: {}",
                 notification.error().message);
      return invalid(notification.error());
    }
    // Refers into `notification`, which lives until the end of this branch.
    const auto& event = notification->event;
    log::info(kServiceTarget, "[QUARN] Model proxy event notification: type={}, id={}", event.event_type, event.id);
    if (debugging())
      log::debug(kServiceTarget, "[QUARN] 🚀 About to emit 'model-proxy-event' event: {}", debug_form(event));
    if (auto s = host_.emit("model-proxy-event", to_json(event)); s) {
      log::info(kServiceTarget, "[QUARN] ✓ 'model-proxy-event' event emitted successfully for event type {}",
                event.event_type);
    } else {
      log::error(kServiceTarget, "[QUARN] ✗ Failed to emit model-proxy-event event: {}", s.error().message);
    }
    return {};
  }

  if (method == "quarn/claude_session_init") {
    log::info(kServiceTarget, "[QUARN] Processing quarn/claude_session_init notification");
    // Written before parsing and at info level, so the failure path below does not need to repeat
    // the params.
    log::info(kServiceTarget, "[QUARN] Raw params: {}", params.text);
    auto event = read_params<ClaudeSessionInitEvent>(params);
    if (!event) {
      log::error(kServiceTarget, "[QUARN] ❌ Failed to parse claude_session_init notification: {}", event.error().message);
      return invalid(event.error());
    }
    log::info(kServiceTarget,
              "[QUARN] 📦 Claude session init:\n  session_id: {}\n  claude_session_id: {}\n  cwd: {}\n  model: {}\n  "
              "claude_code_version: {}",
              event->session_id, event->claude_session_id, optional_debug(event->cwd), optional_debug(event->model),
              optional_debug(event->claude_code_version));
    if (auto s = host_.emit("claude-session-init", to_json(*event)); s) {
      log::info(kServiceTarget, "[QUARN] ✅ Successfully emitted 'claude-session-init' event for session {}",
                event->session_id);
    } else {
      log::error(kServiceTarget, "[QUARN] ❌ Failed to emit claude-session-init event: {}", s.error().message);
    }
    return {};
  }

  if (method == "quarn/agent_instance_update") {
    // Whatever its params: a debug line of them, a warning when they cannot be read, and success.
    log::debug(kServiceTarget, "[QUARN] agent_instance_update params: {}", params.text);
    auto event = read_params<AgentInstanceUpdateEvent>(params);
    if (!event) {
      // The sidecar sends it only when the instance's process has ended: of params that cannot be
      // read whole, the instance id, where it can be read, still ends the instance's routes and
      // requests. The page is not told (its event needs the whole record); it learns of the end
      // when it next asks for the instance.
      const auto id = instance_id_of(params);
      log::warn(kServiceTarget, "[QUARN] ⚠️ Unreadable agent_instance_update notification (instance {}): {}",
                optional_debug(id), event.error().message);
      // Without a readable id there is nothing to look up, so routes and requests stay as they
      // are.
      if (id) {
        routing_->forget_instance(*id);
        permissions_.cancel_instance(*id);
      }
      return {};
    }
    log::warn(kServiceTarget, "[QUARN] Agent instance {} update: {} (exit code {})", event->agent_instance_id,
              event->update.agent_instance_update, optional_debug(event->update.exit_code));
    // The agent process ended on its own: its sessions have no instance any more, and its
    // permission requests can no longer be answered. The page tells the user and starts a new
    // instance for the worker's next prompt.
    routing_->forget_instance(event->agent_instance_id);
    // Routes and requests are dropped before the page is told, so a page that reacts to the event
    // does not meet the old instance's state. The cleanup also holds when the emit fails.
    permissions_.cancel_instance(event->agent_instance_id);
    if (auto s = host_.emit("agent-instance-update", to_json(*event)); !s) {
      log::error(kServiceTarget, "[QUARN] ❌ Failed to emit agent-instance-update event: {}", s.error().message);
    }
    return {};
  }

  // An unknown name is no error for the sender. The warning carries only the name; the params
  // appear at debug level.
  log::warn(kServiceTarget, "[QUARN] ⚠️ Received unknown ext_notification method: {}", method);
  log::debug(kServiceTarget, "[QUARN] Unknown notification params: {}", params.text);
  return {};
}

}  // namespace quarn::service
