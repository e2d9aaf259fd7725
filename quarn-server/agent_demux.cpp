/*
 * Routes the desktop program's agent requests to the agent instance that each names in its
 * `_meta`. Apart from initialize, a request handler resolves that instance, awaits the matching
 * `instance_*` call, returns an error as it came, and stamps a successful answer with the instance
 * id. Creating or loading a session also records its folder, its instance and any modes in the
 * shared ServerState before the answer is returned. Mode and model changes share one path that can
 * authenticate and try again.
 */
#include "quarn-server/agent_demux.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "acp-ext/meta.h"
#include "acp/rpc_error.h"
#include "quarn-server/instance.h"
#include "quarn-server/logging.h"
#include "quarn-server/mcp_probe.h"

namespace quarn_server {

namespace asio = boost::asio;

namespace {

base::Error instance_not_found(const acp_ext::AgentInstanceId& id) {
  return acp_ext::internal_error(fmt::format("agent instance {} not found", id));
}

// Firing in the destructor covers every way out of a handler, early error returns and exceptions
// included, so a waiter on the signal is not left behind. Each copy would fire as well, so build
// it in place. The signal must not be null.
struct FireWhenDone {
  std::shared_ptr<CancelSignal> signal;
  ~FireWhenDone() { signal->fire(); }
};

// The shared pointer keeps the instance alive across the awaits even if the state drops it
// meanwhile. The id is kept beside it because the request that carried it is moved away before the
// answer is stamped.
struct Addressed {
  acp_ext::AgentInstanceId id;
  std::shared_ptr<AgentInstance> instance;
};

// The instance named in `_meta`, or the error to answer with.
base::Result<Addressed> addressed_instance(const ServerState& state, const std::optional<nlohmann::json>& meta) {
  auto key = acp_ext::read_meta_agent_instance_id(meta);
  if (!key) return base::fail(std::move(key.error()));
  auto instance = state.state_get_instance(key->agent_instance_id);
  if (!instance) return base::fail(instance_not_found(key->agent_instance_id));
  // The id is moved out only now: the lookup and the error text above still need it.
  return Addressed{std::move(key->agent_instance_id), std::move(instance)};
}

// A mode or model change, with one replay of the instance's remembered authentication when the
// child refuses it with "Authentication required".
template <class Response, class Request, class Forward>
asio::awaitable<base::Result<Response>> change_with_replay(const ServerState& state, Request request, Forward forward) {
  // `state` is held by reference across the awaits below, so it must outlive this coroutine.
  auto target = addressed_instance(state, request.meta);
  if (!target) co_return base::fail(std::move(target.error()));
  // Every call below that copies its arguments is made in a statement of its own: g++ 12 may
  // leak (or destroy twice) an argument copied into a coroutine call inside co_await.
  auto first = forward(target->instance, request);
  auto answer = co_await std::move(first);
  // Any other error skips the replay and goes back unchanged at the check below.
  if (!answer && answer.error().code == acp::kAuthRequired) {
    auto remembered = state.state_get_auth_method(target->id);
    // With nothing remembered the caller gets the child's own refusal, so it can still tell that
    // authentication is needed.
    if (!remembered) co_return answer;
    auto authenticating = instance_authenticate(target->instance, *remembered);
    auto authenticated = co_await std::move(authenticating);
    // A failed authentication replaces the first refusal as the error reported.
    if (!authenticated) co_return base::fail(std::move(authenticated.error()));
    // The first call took a copy so that the request was still whole here; this is its last use,
    // so it is moved. There is no loop: a second refusal is final.
    auto again = forward(target->instance, std::move(request));
    answer = co_await std::move(again);
  }
  if (!answer) co_return answer;
  answer->meta = acp_ext::meta_with_agent_instance_id(target->id);
  co_return answer;
}

}  // namespace

asio::awaitable<base::Result<acp::InitializeResponse>> AgentDemux::initialize(acp::InitializeRequest request) {
  auto log = target_logger("quarn_server");
  const std::string shown = base::json::write_record(request);
  // Only an exact match is accepted; neither a lower nor a higher version is negotiated.
  if (request.protocol_version != acp::kProtocolVersion) {
    SPDLOG_LOGGER_ERROR(log, "Received ACP 'initialize' with unsupported protocol version ProtocolVersion({}): {}",
                        request.protocol_version, shown);
    co_return base::fail(acp_ext::internal_error(
        fmt::format("unsupported protocol version (got ProtocolVersion({}) != wanted ProtocolVersion({}))",
                    request.protocol_version, acp::kProtocolVersion)));
  }
  SPDLOG_LOGGER_INFO(log, "Received ACP 'initialize': {}", shown);
  acp::InitializeResponse response;
  // The other response fields keep their defaults.
  response.protocol_version = acp::kProtocolVersion;
  co_return response;
}

asio::awaitable<base::Result<acp::AuthenticateResponse>> AgentDemux::authenticate(acp::AuthenticateRequest request) {
  auto target = addressed_instance(s_.state, request.meta);
  if (!target) co_return base::fail(std::move(target.error()));
  auto authenticating = instance_authenticate(target->instance, std::move(request));
  auto answer = co_await std::move(authenticating);
  if (!answer) co_return answer;
  answer->meta = acp_ext::meta_with_agent_instance_id(target->id);
  co_return answer;
}

asio::awaitable<base::Result<acp::NewSessionResponse>> AgentDemux::new_session(acp::NewSessionRequest request) {
  auto target = addressed_instance(s_.state, request.meta);
  if (!target) co_return base::fail(std::move(target.error()));
  auto env = acp_ext::read_meta_env(request.meta);
  // Without a readable env an empty one is used, and the answer's `_meta` is still built from it.
  acp_ext::MetaEnv session_env = env ? std::move(*env) : acp_ext::MetaEnv{};
  SPDLOG_LOGGER_INFO(target_logger("quarn_server"), "[quarn-acp] 📥 new_session: Creating session for agent instance: {}",
                     target->id);
  // Only the MCP servers that answer reach the child; the rest would fail it later, one by one.
  auto probed = co_await probe_new_session_mcp_servers(std::move(request.mcp_servers));
  request.mcp_servers = std::move(probed);
  // Copied because the request is moved into the call below, while the folder is recorded only
  // after success.
  const std::string cwd = request.cwd;
  // Fired as this handler ends, just before the protocol layer writes its answer on the same
  // turn of the hub thread: the child's notifications about the new session come after it.
  auto answered = std::make_shared<CancelSignal>();
  FireWhenDone release_child{answered};
  auto creating = instance_new_session(target->instance, std::move(request), answered);
  auto answer = co_await std::move(creating);
  if (!answer) co_return answer;
  nlohmann::json meta = acp_ext::meta_with_agent_instance_id(target->id);
  // `update` overwrites equal top-level keys, so on a clash the env part would win over the
  // instance id part.
  meta.update(acp_ext::meta_with_env(std::move(session_env)));
  answer->meta = std::move(meta);
  if (answer->modes) {
    // The state gets its own immutable copy, and the answer keeps its modes. An answer without
    // modes writes no entry.
    s_.state.state_set_session_modes(answer->session_id, std::make_shared<const acp::SessionModeState>(*answer->modes));
  }
  s_.state.state_set_session_cwd(answer->session_id, cwd);
  // Recorded before the return, and so before `release_child` fires: by the time the child's
  // notifications are let through, the session already maps to its instance.
  s_.state.state_map_session(answer->session_id, target->id);
  SPDLOG_LOGGER_INFO(target_logger("quarn_server"), "[quarn-acp] 📋 Mapped session {} to agent instance {}",
                     answer->session_id, target->id);
  co_return answer;
}

asio::awaitable<base::Result<acp::LoadSessionResponse>> AgentDemux::load_session(acp::LoadSessionRequest request) {
  auto target = addressed_instance(s_.state, request.meta);
  if (!target) co_return base::fail(std::move(target.error()));
  // The session id is taken from the request, not from the answer as in new_session, and must be
  // copied before the request is moved.
  const std::string session_id = request.session_id;
  const std::string cwd = request.cwd;
  auto answered = std::make_shared<CancelSignal>();
  // Also fires when loading fails, through the early return below.
  FireWhenDone release_child{answered};
  auto loading = instance_load_session(target->instance, std::move(request), answered);
  auto answer = co_await std::move(loading);
  if (!answer) co_return answer;
  answer->meta = acp_ext::meta_with_agent_instance_id(target->id);
  // A loaded session is served like a new one: its modes and working folder are known too.
  if (answer->modes) {
    s_.state.state_set_session_modes(session_id, std::make_shared<const acp::SessionModeState>(*answer->modes));
  }
  s_.state.state_set_session_cwd(session_id, cwd);
  s_.state.state_map_session(session_id, target->id);
  SPDLOG_LOGGER_INFO(target_logger("quarn_server"), "[quarn-acp] 📋 Mapped loaded session {} to agent instance {}",
                     session_id, target->id);
  co_return answer;
}

asio::awaitable<base::Result<acp::PromptResponse>> AgentDemux::prompt(acp::PromptRequest request) {
  auto target = addressed_instance(s_.state, request.meta);
  if (!target) co_return base::fail(std::move(target.error()));
  auto prompting = instance_prompt(target->instance, std::move(request));
  auto answer = co_await std::move(prompting);
  if (!answer) co_return answer;
  answer->meta = acp_ext::meta_with_agent_instance_id(target->id);
  co_return answer;
}

// Does not use `addressed_instance`, because here a missing instance counts as success: there is
// nothing left to cancel. A `_meta` from which no instance id can be read is still an error.
asio::awaitable<base::Status> AgentDemux::cancel(acp::CancelNotification notification) {
  auto key = acp_ext::read_meta_agent_instance_id(notification.meta);
  if (!key) co_return base::fail(std::move(key.error()));
  auto instance = s_.state.state_get_instance(key->agent_instance_id);
  if (!instance) {
    SPDLOG_LOGGER_DEBUG(target_logger("quarn_server"), "[AgentDemux::cancel] Instance {} already destroyed, cancel is moot",
                        key->agent_instance_id);
    co_return base::Status{};
  }
  co_return co_await instance_cancel(std::move(instance), std::move(notification));
}

asio::awaitable<base::Result<acp::SetSessionModeResponse>> AgentDemux::set_session_mode(acp::SetSessionModeRequest request) {
  // The response type is spelled out because it cannot be deduced from the arguments. The lambda
  // captures nothing, so it can be called twice, each time with a request of its own.
  co_return co_await change_with_replay<acp::SetSessionModeResponse>(
      s_.state, std::move(request), [](std::shared_ptr<AgentInstance> instance, acp::SetSessionModeRequest r) {
        return instance_set_session_mode(std::move(instance), std::move(r));
      });
}

asio::awaitable<base::Result<acp::SetSessionModelResponse>> AgentDemux::set_session_model(
    acp::SetSessionModelRequest request) {
  // Follows the same path as set_session_mode, including the single replay after authentication.
  co_return co_await change_with_replay<acp::SetSessionModelResponse>(
      s_.state, std::move(request), [](std::shared_ptr<AgentInstance> instance, acp::SetSessionModelRequest r) {
        return instance_set_session_model(std::move(instance), std::move(r));
      });
}

asio::awaitable<base::Status> AgentDemux::ext_notification(std::string, base::json::RawJson) {
  co_return base::Status{};  // nothing the desktop program notifies changes the sidecar
}

}  // namespace quarn_server
