/*
 * Answers session requests as coroutines on one pattern: the params are read first, params that do
 * not parse end the request with an error, and the reply then comes from the hub's state, from
 * session files or from an agent instance. Work on session files passes through off_hub with
 * copies of the request's values, while hub.state is used only outside those jobs, on the caller's
 * executor. Session ids are resolved through the state: to a Claude Code transcript for removal,
 * to an agent instance for forwarding.
 */
#include "quarn-server/session_methods.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-ext/ext_records.h"
#include "acp-ext/meta.h"
#include "acp/records_agent.h"
#include "base/text.h"
#include "quarn-server/agent_demux.h"
#include "quarn-server/instance.h"
#include "quarn-server/logging.h"
#include "quarn-server/sessions/claude.h"
#include "quarn-server/sessions/common.h"
#include "quarn-server/sessions/mod.h"

namespace quarn_server {

namespace asio = boost::asio;
using base::json::RawJson;

namespace {

// Empty text is not JSON, so it is read as null instead. In forward_session_method, for example,
// absent params then parse, turn out not to be an object, and are answered "missing sessionId"
// rather than "invalid params".
std::string_view params_text(const RawJson& params) { return params.text.empty() ? std::string_view("null") : params.text; }

// Runs fn() on the shared pool and resumes on the caller's executor with its result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_hub(HubServices& hub, F fn) {
  using R = std::invoke_result_t<F&>;
  // The pool coroutine owns fn and its captures, so fn must hold by value what it needs. An
  // exception thrown by fn comes out of the co_await below, in the handler.
  auto work = asio::co_spawn(hub.shared, [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
                             asio::use_awaitable);
  // The job starts only here, since an awaitable made with use_awaitable is lazy.
  co_return co_await std::move(work);
}

// An absent value gives None and an empty one Some(""), so the log tells them apart.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

RawJson listing_reply(std::vector<acp_ext::SessionListEntry> entries) {
  acp_ext::SessionListResponse response;
  response.sessions = std::move(entries);
  return RawJson{base::json::write_record(response)};
}

// The Claude Code session behind a protocol session: the one the agent announced, else, for a
// session of the claude-code agent (whose adapter names its transcript by the protocol session id
// and announces nothing), the session id itself with the session's working folder.
std::optional<ClaudeSession> claude_session_of(const ServerState& state, const std::string& session_id) {
  if (auto announced = state.state_get_claude_session(session_id)) return announced;
  const auto instance = state.state_session_instance(session_id);
  if (!instance) return std::nullopt;
  const auto agent = state.state_get_instance_agent(*instance);
  // Only for claude-code may the protocol session id stand in for the transcript's name; other
  // agents' unannounced sessions have no match.
  if (!agent || agent->str() != "claude-code") return std::nullopt;
  const auto cwd = state.state_get_session_cwd(session_id);
  if (!cwd) return std::nullopt;
  // Session "s1" working in /work/app gives {"s1", "/work/app"}, from which removal finds s1.jsonl
  // in the project folder -work-app.
  return ClaudeSession{session_id, cwd->string()};
}

}  // namespace

// Reads only what the state holds and does not ask the agent. A session without stored modes gets
// a normal reply with `modes` left unset. Unlike the other handlers here, this one reports
// unreadable params as an internal error, not as invalid params.
asio::awaitable<base::Result<RawJson>> get_session_modes(HubServices& hub, const RawJson& params) {
  auto request = base::json::read_record<acp_ext::GetSessionModesRequest>(params_text(params));
  if (!request) co_return base::fail(acp_ext::internal_error("failed to parse get_session_modes request"));
  acp_ext::GetSessionModesResponse response;
  if (const auto modes = hub.state.state_get_session_modes(request->session_id)) {
    response.modes = RawJson{base::json::write_record(*modes)};
  }
  co_return RawJson{base::json::write_record(response)};
}

asio::awaitable<base::Result<RawJson>> list_sessions_all(HubServices& hub, const RawJson& params) {
  // The record is read only to check the params; none of its fields is used.
  if (!base::json::read_record<acp_ext::ListSessionsAllRequest>(params_text(params))) {
    co_return base::fail(acp_ext::invalid_params("invalid params"));
  }
  auto listing = off_hub(hub, [] { return sessions::list_sessions_all(sessions::user_home()); });
  auto found = co_await std::move(listing);
  co_return listing_reply(std::move(found));
}

asio::awaitable<base::Result<RawJson>> list_sessions_for_project(HubServices& hub, const RawJson& params) {
  auto log = target_logger("quarn_server");
  auto request = base::json::read_record<acp_ext::ListSessionsForProjectRequest>(params_text(params));
  if (!request) {
    SPDLOG_LOGGER_ERROR(log, "❌ [Agent] Failed to parse params: {}", request.error().message);
    co_return base::fail(acp_ext::invalid_params("invalid params"));
  }
  SPDLOG_LOGGER_INFO(log, "🎯 [Agent] Parsed project_path: {}, agent_type: {}", request->project_path,
                     debug_optional(request->agent_type));
  auto listing = off_hub(hub, [project = request->project_path, agent = request->agent_type] {
    return sessions::list_sessions_for_project(sessions::user_home(), project, agent);
  });
  // A listing leaves out what it cannot read, so it has no failure to report.
  auto found = co_await std::move(listing);
  SPDLOG_LOGGER_INFO(log, "✅ [Agent] Found {} sessions, building response", found.size());
  // Checked once up front, so that no characters are counted for lines the logger would drop.
  if (log->should_log(spdlog::level::info)) {
    // Names and lengths only: what the user wrote stays out of the log.
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& entry = found[i];
      const std::string first =
          entry.first_message ? fmt::format("Some({} chars)", base::count_chars(*entry.first_message)) : "None";
      SPDLOG_LOGGER_INFO(log, "📋 [Agent] Session {}: file={}, first_message={}", i, entry.file_name, first);
    }
  }
  co_return listing_reply(std::move(found));
}

// The project id goes to the reader as a finished folder name. The reader's own message, such as
// the one for a missing file, becomes the text of the internal error.
asio::awaitable<base::Result<RawJson>> claude_load_session_history(HubServices& hub, const RawJson& params) {
  auto request = base::json::read_record<acp_ext::ClaudeLoadSessionHistoryRequest>(params_text(params));
  if (!request) co_return base::fail(acp_ext::invalid_params("invalid params"));
  auto loading = off_hub(hub, [session = request->session_id, project = request->project_id] {
    return sessions::claude_load_session_history(sessions::user_home(), session, project);
  });
  auto messages = co_await std::move(loading);
  if (!messages) co_return base::fail(acp_ext::internal_error(messages.error().message));
  acp_ext::SessionHistoryResponse response;
  response.messages = std::move(*messages);
  co_return RawJson{base::json::write_record(response)};
}

// Only unreadable params and a failed deletion are errors. With no Claude session known, the reply
// carries neither an id nor success; with no file found it carries the id alone; after a deletion
// it carries both.
asio::awaitable<base::Result<RawJson>> remove_session(HubServices& hub, const RawJson& params) {
  auto log = target_logger("quarn_server");
  auto request = base::json::read_record<acp_ext::RemoveSessionRequest>(params_text(params));
  if (!request) co_return base::fail(acp_ext::invalid_params("invalid params"));
  const std::string& session_id = request->session_id;
  SPDLOG_LOGGER_INFO(log, "[quarn-acp] 🗑️ Handling quarn/session/remove for ACP session_id: {}", session_id);
  acp_ext::RemoveSessionResponse response;
  const auto claude = claude_session_of(hub.state, session_id);
  if (!claude) {
    SPDLOG_LOGGER_WARN(log, "[quarn-acp] ⚠️ No Claude session mapping found for ACP session: {}", session_id);
    co_return RawJson{base::json::write_record(response)};
  }
  SPDLOG_LOGGER_INFO(log, "[quarn-acp] 🔍 Found Claude session: {} in cwd: {} for ACP session: {}",
                     claude->claude_session_id, claude->cwd, session_id);
  // The job gets its own copy, because the log lines and the reply below still read `claude`.
  auto removing = off_hub(hub, [claude = *claude] {
    return sessions::remove_claude_session_at_path(sessions::user_home(), claude.claude_session_id, claude.cwd);
  });
  auto removed = co_await std::move(removing);
  if (!removed) {
    SPDLOG_LOGGER_ERROR(log, "[quarn-acp] ❌ Failed to remove session file {}: {}", claude->claude_session_id,
                        removed.error().message);
    co_return base::fail(acp_ext::internal_error(removed.error().message));
  }
  response.claude_session_id = claude->claude_session_id;
  if (!*removed) {
    SPDLOG_LOGGER_WARN(log, "[quarn-acp] ⚠️ Claude session file not found: {}", claude->claude_session_id);
    co_return RawJson{base::json::write_record(response)};
  }
  // The mapping is dropped only once the file is deleted. After a failure or a missing file it
  // stays, so a repeated request still resolves to the same transcript.
  hub.state.state_remove_claude_session(session_id);
  SPDLOG_LOGGER_INFO(log, "[quarn-acp] ✅ Session removed successfully: {}", claude->claude_session_id);
  response.success = true;
  co_return RawJson{base::json::write_record(response)};
}

asio::awaitable<base::Result<RawJson>> forward_session_method(HubServices& hub, std::string name, RawJson params) {
  auto log = target_logger("quarn_server");
  // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
  const auto value = nlohmann::json::parse(params_text(params), nullptr, false);
  if (value.is_discarded()) co_return base::fail(acp_ext::invalid_params("invalid params"));
  // For a value that is no object, end() is a mere placeholder; the object test on the next line
  // comes first and settles that case.
  const auto member = value.is_object() ? value.find("sessionId") : value.end();
  if (!value.is_object() || member == value.end() || !member->is_string()) {
    co_return base::fail(acp_ext::invalid_params("missing sessionId"));
  }
  const std::string session_id = member->get<std::string>();
  // Taken before `name` is moved away below, and used for the log texts alone: what is forwarded
  // does not depend on it.
  const bool revert = name == "quarn/session/revertToMessage";
  if (revert) {
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] 🔄 Routing quarn/session/revertToMessage for session {}", session_id);
  } else {
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] 🔧 Routing quarn/session/updateMcpServers for session {}", session_id);
  }
  const auto instance_id = hub.state.state_session_instance(session_id);
  if (!instance_id) {
    SPDLOG_LOGGER_ERROR(log, "[quarn-acp] ❌ No agent instance found for session {}", session_id);
    co_return base::fail(acp_ext::internal_error(fmt::format("no agent instance found for session {}", session_id)));
  }
  // Two lookups are needed, session to instance id and id to instance, and each has its own error,
  // so the caller can tell an unknown session from an id without an instance.
  auto instance = hub.state.state_get_instance(*instance_id);
  if (!instance) {
    SPDLOG_LOGGER_ERROR(log, "[quarn-acp] ❌ Agent instance {} not found", *instance_id);
    co_return base::fail(acp_ext::internal_error(fmt::format("agent instance {} not found", *instance_id)));
  }
  SPDLOG_LOGGER_INFO(log, "[quarn-acp] 📤 Forwarding {} to agent instance {}",
                     revert ? "revertToMessage" : "updateMcpServers", *instance_id);
  // The received text itself is handed on, not the value parsed above, so the parse serves only to
  // find the session.
  auto forwarding = instance_ext_method(std::move(instance), std::move(name), std::move(params));
  co_return co_await std::move(forwarding);
}

}  // namespace quarn_server
