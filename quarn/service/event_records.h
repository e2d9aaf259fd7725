// The records of the sidecar's extension notifications that become web-UI events: terminal output
// and exit, model-proxy traffic, the Claude Code adapter's session start and the end of an agent
// process that exited on its own.
//
// Each record declares its fields once for the strict record reader (base/json_record.h): exact
// keys, unknown keys skipped, a repeated key or a missing required one refused, null as absent,
// strict number ranges, and the array form in declaration order. to_json() gives the payload of
// the web-UI event.
//
// Plain data: no thread affinity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace quarn::service {

// A piece of an agent terminal's output.
struct TerminalOutputEvent {
  std::string terminal_id;               // "terminalId"
  std::string chunk;                     // output text
  bool is_incremental = false;           // "isIncremental": false for the last piece after the exit
  std::optional<std::uint64_t> timestamp;  // ms since the Unix epoch
  // The chunk is the terminal's whole text, which changed other than by growing: it replaces
  // what was sent before instead of continuing it.
  bool replace = false;
};

// An agent terminal has exited.
struct TerminalExitEvent {
  std::string terminal_id;                 // "terminalId"
  std::optional<std::uint32_t> exit_code;  // "exitCode"
  std::optional<std::string> signal;       // the signal that ended it
  std::optional<std::uint64_t> timestamp;  // ms since the Unix epoch
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request or response seen by a model proxy.
struct ModelProxyEvent {
  std::string event_type;                // "type": request, response, upstream_request, upstream_response
  std::uint64_t id = 0;                  // the proxy's running request number
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::uint16_t> status;
  std::optional<HeaderList> headers;     // [name, value] pairs in order
  std::optional<std::string> error;
};

struct ModelProxyEventNotification {
  ModelProxyEvent event;
  std::optional<nlohmann::json> meta;  // "_meta": read and dropped
};

// The Claude Code adapter started a session of its own for a protocol session.
struct ClaudeSessionInitEvent {
  std::string session_id;                         // "sessionId": the protocol session
  std::string claude_session_id;                  // "claudeSessionId": Claude Code's own id
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> claude_code_version;  // "claudeCodeVersion"
};

// What happened to an agent instance; the one kind is "exit", the agent process ended on its own.
struct AgentInstanceUpdate {
  std::string agent_instance_update;    // "agentInstanceUpdate": "exit"
  std::optional<std::int32_t> exit_code;  // "exitCode": 128 + the signal for a signal's death
};

// An agent instance's process ended without having been destroyed: its sessions are gone.
struct AgentInstanceUpdateEvent {
  std::string agent_instance_id;       // "agentInstanceId"
  AgentInstanceUpdate update;
  std::optional<nlohmann::json> meta;  // "_meta": read and dropped
};

// The debug form of a record, for the log: its name, then each field by its name with its value,
// in declaration order; texts quoted and escaped, an empty optional "None", a present one
// "Some(<value>)".
std::string debug_form(const TerminalOutputEvent& e);
std::string debug_form(const TerminalExitEvent& e);
std::string debug_form(const ModelProxyEvent& e);

// The optional's debug form alone.
inline std::string optional_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}
template <class T>
std::string optional_debug(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

nlohmann::json to_json(const TerminalOutputEvent& e);
nlohmann::json to_json(const TerminalExitEvent& e);
nlohmann::json to_json(const ModelProxyEvent& e);
nlohmann::json to_json(const ClaudeSessionInitEvent& e);
nlohmann::json to_json(const AgentInstanceUpdateEvent& e);

}  // namespace quarn::service

namespace base::json {

template <>
struct RecordTable<quarn::service::TerminalOutputEvent> {
  using R = quarn::service::TerminalOutputEvent;
  static constexpr std::string_view name = "TerminalOutputEvent";
  static constexpr auto fields = std::make_tuple(field("terminalId", &R::terminal_id), field("chunk", &R::chunk),
                                                 field("isIncremental", &R::is_incremental),
                                                 field("timestamp", &R::timestamp), defaulted("replace", &R::replace));
};

template <>
struct RecordTable<quarn::service::TerminalExitEvent> {
  using R = quarn::service::TerminalExitEvent;
  static constexpr std::string_view name = "TerminalExitEvent";
  static constexpr auto fields = std::make_tuple(field("terminalId", &R::terminal_id), field("exitCode", &R::exit_code),
                                                 field("signal", &R::signal), field("timestamp", &R::timestamp));
};

template <>
struct RecordTable<quarn::service::ModelProxyEvent> {
  using R = quarn::service::ModelProxyEvent;
  static constexpr std::string_view name = "ModelProxyEvent";
  static constexpr auto fields =
      std::make_tuple(field("type", &R::event_type), field("id", &R::id), field("method", &R::method),
                      field("path", &R::path), field("status", &R::status), field("headers", &R::headers),
                      field("error", &R::error));
};

template <>
struct RecordTable<quarn::service::ModelProxyEventNotification> {
  using R = quarn::service::ModelProxyEventNotification;
  static constexpr std::string_view name = "ModelProxyEventNotification";
  static constexpr auto fields = std::make_tuple(field("event", &R::event), field("_meta", &R::meta));
};

template <>
struct RecordTable<quarn::service::ClaudeSessionInitEvent> {
  using R = quarn::service::ClaudeSessionInitEvent;
  static constexpr std::string_view name = "ClaudeSessionInitEvent";
  static constexpr auto fields =
      std::make_tuple(field("sessionId", &R::session_id), field("claudeSessionId", &R::claude_session_id),
                      field("cwd", &R::cwd), field("model", &R::model),
                      field("claudeCodeVersion", &R::claude_code_version));
};

template <>
struct RecordTable<quarn::service::AgentInstanceUpdate> {
  using R = quarn::service::AgentInstanceUpdate;
  static constexpr std::string_view name = "AgentInstanceUpdate";
  static constexpr auto fields =
      std::make_tuple(field("agentInstanceUpdate", &R::agent_instance_update), field("exitCode", &R::exit_code));
};

template <>
struct RecordTable<quarn::service::AgentInstanceUpdateEvent> {
  using R = quarn::service::AgentInstanceUpdateEvent;
  static constexpr std::string_view name = "AgentInstanceUpdateNotification";
  static constexpr auto fields = std::make_tuple(field("agentInstanceId", &R::agent_instance_id),
                                                 field("update", &R::update), field("_meta", &R::meta));
};

}  // namespace base::json
