/*
 * Carries the web UI's agent and session commands to the agent service and shapes the replies. A
 * typical command moves its arguments into a service command, awaits `ask`, then passes the answer
 * on, drops its value or converts it to JSON; a service error usually travels back as it came.
 * Some do more: starting an instance records the calling page as its owner, opening a session runs
 * inside a retry loop, and get_session_modes replaces a failure with a fixed answer. Where a
 * command logs its arguments, it does so before moving them away.
 */
#include "quarn/agent/session_commands.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "acp-ext/meta.h"
#include "acp/rpc_error.h"
#include "base/json_record.h"
#include "quarn/agent/instance_owners.h"
#include "quarn/agent/new_session_retry.h"
#include "quarn/agent/service_bridge.h"
#include "quarn/framework/log.h"
#include "quarn/service/command_worker.h"

namespace quarn::agent {

namespace log = framework::log;
namespace svc = quarn::service;
using nlohmann::ordered_json;

namespace {

// The framework's name as the command lines tag it.
constexpr std::string_view kFrameworkTag = "[Tarvel]";

// Turns a reply with a value into plain success for commands whose value the web UI does not get.
// The error is moved through whole, so its code and data survive along with the message.
template <class T>
base::Result<void> drop_value(base::Result<T> result) {
  if (!result) return base::fail(std::move(result.error()));
  return {};
}

// Goes through text: the record is written by its own serializer and parsed again, so the member
// names and left-out members are the serializer's and are not listed a second time here. Parsing
// throws on malformed text, so this counts on write_record giving valid JSON.
template <class R>
Json record_json(const R& record) {
  return Json::parse(base::json::write_record(record));
}

// Log form of an optional text: abc reads Some("abc") with quotes and escapes, and an absent value
// reads None, so an empty string and a missing one look different in the log.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}
// The number form has no quotes: 7 reads Some(7).
std::string debug_optional(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// Finds the instance that is still running behind a sign-in error. With the auth-required code and
// the data {"agent_instance_id":"a1"} it answers "a1"; another code, empty data, or an id that is
// missing, empty or not a string answers nothing, and the caller then treats the error as a plain
// failure.
std::optional<std::string> sign_in_instance_id(const base::Error& error) {
  if (error.code != acp::kAuthRequired || error.data.empty()) return std::nullopt;
  // The last argument turns parse exceptions off. Malformed data becomes a discarded value, which
  // is not an object and so fails the next check.
  const auto data = Json::parse(error.data, nullptr, false);
  if (!data.is_object()) return std::nullopt;
  const auto id = data.find("agent_instance_id");
  if (id == data.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

// ---------------------------------------------------------------------------------------------
// JSON forms

Json list_agents_json(const std::vector<svc::AgentPackageEntry>& agents) {
  // One agent is a two-element array of id and package, not an object, so the order of the two
  // matters to the reader. No agents gives an empty array, not null.
  Json out = Json::array();
  for (const auto& agent : agents) out.push_back(Json::array({agent.id, agent.package}));
  return out;
}

// Uses the serializer's member names, unlike session_mode_list_json, which spells its own for
// another command.
Json session_mode_state_json(const acp::SessionModeState& state) {
  // Only the protocol's own members go to the web UI.
  acp::SessionModeState copy = state;
  // Extras sit at two levels, on the state and on its modes, and both have to be cleared. This
  // happens on a copy, so the caller's state keeps its own.
  copy.extra = Json();
  for (auto& mode : copy.available_modes) mode.extra = Json();
  return record_json(copy);
}

namespace {
// The model counterpart of session_mode_state_json: it clears the extras of the state and of the
// listed models on a copy before writing it.
Json session_model_state_json(const acp::SessionModelState& state) {
  acp::SessionModelState copy = state;
  copy.extra = Json();
  for (auto& model : copy.available_models) model.extra = Json();
  return record_json(copy);
}
}  // namespace

// Modes, models and _meta are left out when the service gave none, so the reader tests for a
// missing member, not for null. The extras of modes and models are stripped on the way, while
// _meta is passed on as it is.
Json new_session_json(const svc::NewSessionResult& result) {
  Json out = Json::object();
  out["sessionId"] = result.session_id;
  if (result.modes) out["modes"] = session_mode_state_json(*result.modes);
  if (result.models) out["models"] = session_model_state_json(*result.models);
  if (result.meta) out["_meta"] = *result.meta;
  return out;
}

// The same shape as new_session_json but without a models member.
Json load_session_json(const svc::LoadSessionResult& result) {
  Json out = Json::object();
  out["sessionId"] = result.session_id;
  if (result.modes) out["modes"] = session_mode_state_json(*result.modes);
  if (result.meta) out["_meta"] = *result.meta;
  return out;
}

// Builds the answer of get_session_modes by hand. The ordered type keeps members in the order they
// are set, here id, name, description, where plain nlohmann JSON would sort them by name.
ordered_json session_mode_list_json(const acp::SessionModeState& state) {
  ordered_json modes = ordered_json::array();
  for (const auto& mode : state.available_modes) {
    ordered_json entry = ordered_json::object();
    entry["id"] = mode.id;
    entry["name"] = mode.name;
    // A mode without a description gets an explicit null, so the member is present in every entry.
    entry["description"] = mode.description ? ordered_json(*mode.description) : ordered_json();
    modes.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["current_mode_id"] = state.current_mode_id;
  out["available_modes"] = std::move(modes);
  return out;
}

// The answer when the service has no modes to offer: a single mode, "ask", which is also the
// current one. It goes through session_mode_list_json, so the web UI sees the same shape as for a
// real answer.
ordered_json fallback_session_modes_json() {
  acp::SessionModeState ask;
  ask.current_mode_id = "ask";
  acp::SessionMode mode;
  mode.id = "ask";
  mode.name = "Ask";
  mode.description = "Request permission before making changes";
  ask.available_modes.push_back(std::move(mode));
  return session_mode_list_json(ask);
}

// ---------------------------------------------------------------------------------------------
// Retries of service_new_session

bool is_non_retryable_error(std::string_view error_text) {
  // The marker may stand anywhere in the text: "agent said: Invalid params (cwd)" stops the
  // retries, while "invalid Params" matches no marker and is tried again. An empty text matches
  // nothing either.
  for (std::string_view marker : kNonRetryableErrorTexts)
    if (error_text.find(marker) != std::string_view::npos) return true;
  return false;
}

// Awaits one attempt at a time, so two requests of the same call do not overlap. With the default
// delay, three failures add two waits, 1000 ms in total, to the time the attempts take themselves.
// The callable and the id are taken by value and live in the coroutine's frame across those waits.
boost::asio::awaitable<base::Result<Json>> run_new_session_attempts(
    std::function<boost::asio::awaitable<base::Result<Json>>()> attempt, std::string instance_id,
    std::chrono::milliseconds delay) {
  std::string last_error;
  for (int n = 1; n <= kMaxNewSessionAttempts; ++n) {
    log::info(kLibTarget, "[QUARN] service_new_session attempt {}/{} for instance={}", n, kMaxNewSessionAttempts,
              instance_id);
    auto result = co_await attempt();
    if (result) {
      if (n > 1)
        log::info(kLibTarget, "[QUARN] service_new_session succeeded on attempt {} for instance={}", n, instance_id);
      co_return result;
    }
    std::string text = std::move(result.error().message);
    log::warn(kLibTarget, "[QUARN] service_new_session attempt {}/{} failed for instance={}: {}", n,
              kMaxNewSessionAttempts, instance_id, text);
    if (is_non_retryable_error(text)) {
      log::info(kLibTarget, "[QUARN] Non-retryable error detected, stopping retries for instance={}", instance_id);
      // The error is built from the text alone: the code and data of the attempt's error do not go
      // with it, so a caller has just the message to go by.
      co_return base::fail(std::move(text));
    }
    last_error = std::move(text);
    // There is no wait after the last attempt, as nothing follows it. The timer runs on the
    // coroutine's own executor, so the wait suspends the coroutine and leaves the thread free.
    if (n < kMaxNewSessionAttempts) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  // Just the last attempt's text is kept: if the attempts fail with "a", "b" and "c", the answer
  // is "Failed after 3 attempts: c". The earlier texts are found in the log.
  co_return base::fail(fmt::format("Failed after {} attempts: {}", kMaxNewSessionAttempts, last_error));
}

// ---------------------------------------------------------------------------------------------
// Agent instances and prompts

Reply<acp::InitializeResponse> service_initialize_agent(AppHandle app, framework::PageCaller caller,
                                                       std::string agent_id) {
  // Named first: g++ 12 corrupts an aggregate temporary built inside a co_await expression.
  auto command1 = svc::InitializeAgent{.agent_id = std::move(agent_id), .reply = {}};
  // `app` is copied into the call, not moved, because the ownership record below still needs it.
  auto result = co_await ask(app, std::move(command1));
  // Members of the sidecar's answer outside the record stay behind.
  if (result) {
    result->extra = Json();
    // An answer whose meta has no instance id is still a success, but no owner is recorded, so the
    // page's end will not destroy that instance.
    if (auto id = acp_ext::read_meta_agent_instance_id(result->meta))
      own_started_instance(app, caller, id->agent_instance_id.str());
  } else if (auto waiting = sign_in_instance_id(result.error())) {
    // The agent asked for a sign-in: its instance runs on, and the page signs it in and chats
    // with it. It is the page's like any instance, so that the page's end ends it.
    own_started_instance(app, caller, *waiting);
  }
  // The sign-in error is returned unchanged as well, so the page can read from its data which
  // instance to sign in.
  co_return result;
}

Reply<void> service_destroy_instance(AppHandle app, std::string agent_instance_id) {
  // The owner is forgotten before the destroy is queued. Otherwise a page that goes while the
  // destroy runs would have the instance swept up and destroyed a second time. The id is still
  // needed here, so it is moved into the command afterwards.
  if (auto owners = app ? app->try_state<InstanceOwners>() : nullptr) owners->forget(agent_instance_id);
  auto command2 = svc::DestroyInstance{.agent_instance_id = std::move(agent_instance_id), .reply = {}};
  co_return drop_value(co_await ask(app, std::move(command2)));
}

Reply<Json> service_get_agent_info(AppHandle app, std::string agent_instance_id) {
  auto command3 = svc::GetAgentInfo{.agent_instance_id = std::move(agent_instance_id), .reply = {}};
  co_return co_await ask(app, std::move(command3));
}

Reply<void> service_set_authenticate_method(AppHandle app, std::string agent_instance_id, std::string method_id) {
  auto command4 = svc::SetAuthenticateMethod{.agent_instance_id = std::move(agent_instance_id),
                                                                    .method_id = std::move(method_id),
                                                                    .reply = {}};
  co_return drop_value(co_await ask(app, std::move(command4)));
}

Reply<void> service_authenticate(AppHandle app, std::string agent_instance_id, std::string method_id) {
  auto command5 = svc::Authenticate{.agent_instance_id = std::move(agent_instance_id),
                                                           .method_id = std::move(method_id),
                                                           .reply = {}};
  co_return drop_value(co_await ask(app, std::move(command5)));
}

// The service's typed list is converted here, so this command cannot pass the result straight
// through as service_get_agent_info does.
Reply<Json> service_list_agents(AppHandle app) {
  auto command6 = svc::ListAgents{.reply = {}};
  auto result = co_await ask(app, std::move(command6));
  if (!result) co_return base::fail(std::move(result.error()));
  co_return list_agents_json(*result);
}

// Returns when the service replies to the prompt, not when it is queued. The reply's value is
// dropped, so the web UI learns from this call just success or the error.
Reply<void> service_prompt(AppHandle app, std::string agent_instance_id, std::string session_id,
                           std::vector<Json> prompt) {
  auto command7 = svc::Prompt{.agent_instance_id = std::move(agent_instance_id),
                                                     .session_id = std::move(session_id),
                                                     .prompt = std::move(prompt),
                                                     .reply = {}};
  co_return drop_value(co_await ask(app, std::move(command7)));
}

// Goes through the same service queue as the prompt it cancels, and success means that the service
// answered the cancel command.
Reply<void> service_cancel(AppHandle app, std::string agent_instance_id, std::string session_id) {
  auto command8 = svc::Cancel{.agent_instance_id = std::move(agent_instance_id),
                                                     .session_id = std::move(session_id),
                                                     .reply = {}};
  co_return drop_value(co_await ask(app, std::move(command8)));
}

// Writes no log line of its own, because the arguments may include an API key. A missing key is
// handed on as missing and is not turned into an empty string.
Reply<void> service_set_proxy_model(AppHandle app, std::string agent_instance_id, std::string schema, std::string url,
                                    std::optional<std::string> api_key, Json models) {
  auto command9 = svc::SetProxyModel{.agent_instance_id = std::move(agent_instance_id),
                                                            .schema = std::move(schema),
                                                            .url = std::move(url),
                                                            .api_key = std::move(api_key),
                                                            .models = std::move(models),
                                                            .reply = {}};
  co_return drop_value(co_await ask(app, std::move(command9)));
}

// ---------------------------------------------------------------------------------------------
// Opening sessions

Reply<Json> service_new_session(AppHandle app, std::string agent_instance_id, std::string agent_id,
                                std::string project_path, std::vector<Json> mcp_servers, std::optional<Json> env) {
  // Names and count only: the values are the agent's keys and settings.
  log::info(kLibTarget, "[QUARN] service_new_session env: {}", svc::describe_env(env));
  // Looked up once and shared by the attempts. If it is null, `ask` fails with "channel closed",
  // which is not one of the non-retryable texts, so even then the command goes through its three
  // attempts and two waits before it fails.
  auto service = service_of(app);
  // Captures by reference, which holds because this coroutine's frame owns the arguments and stays
  // suspended until the attempts end. Started detached, the attempts could outlive what they refer
  // to. For the same reason the arguments are copied into the command and not moved: a second
  // attempt would find them empty.
  auto attempt = [&]() -> boost::asio::awaitable<base::Result<Json>> {
    // Each attempt is a request of its own, with fresh copies of the same values.
    auto command10 = svc::NewSession{.agent_instance_id = agent_instance_id,
                                                        .agent_id = agent_id,
                                                        .project_path = project_path,
                                                        .mcp_servers = mcp_servers,
                                                        .env = env,
                                                        .reply = {}};
    // Made in a statement of its own: g++ 12 may leak a copy passed by value to a coroutine
    // inside co_await.
    auto asking = ask(service, std::move(command10));
    auto result = co_await std::move(asking);
    if (!result) co_return base::fail(std::move(result.error()));
    // Converted inside the attempt, since the retry loop works on JSON results and knows nothing
    // of the service's own types.
    co_return new_session_json(*result);
  };
  // The std::function and the copied id are made outside the co_await expression: g++ 12
  // destroys a temporary argument of a coroutine call inside it twice.
  auto attempts = run_new_session_attempts(attempt, agent_instance_id);
  co_return co_await std::move(attempts);
}

Reply<Json> service_load_session(AppHandle app, std::string agent_instance_id, std::string agent_id,
                                 std::string session_id, std::optional<std::string> claude_session_id,
                                 std::string project_path, std::optional<Json> env) {
  log::info(kLibTarget, "[QUARN] service_load_session: session={} claude_session={} instance={} cwd={}", session_id,
            debug_optional(claude_session_id), agent_instance_id, project_path);
  // A load hands over an empty MCP server list, as the command has no argument for one. The id for
  // the answer comes from the service's result, since the argument is moved away here.
  auto command11 = svc::LoadSession{.agent_instance_id = std::move(agent_instance_id),
                                                   .agent_id = std::move(agent_id),
                                                   .session_id = std::move(session_id),
                                                   .claude_session_id = std::move(claude_session_id),
                                                   .project_path = std::move(project_path),
                                                   .mcp_servers = {},
                                                   .env = std::move(env),
                                                   .reply = {}};
  auto result = co_await ask(app, std::move(command11));
  if (!result) co_return base::fail(std::move(result.error()));
  co_return load_session_json(*result);
}

// ---------------------------------------------------------------------------------------------
// Modes, model and MCP servers

Reply<Json> service_get_session_modes(AppHandle app, std::string session_id) {
  auto command12 = svc::GetSessionModes{.session_id = std::move(session_id), .reply = {}};
  auto result = co_await ask(app, std::move(command12));
  if (!result) co_return base::fail(std::move(result.error()));
  // There are two layers: the outer result tells whether the service answered, the inner optional
  // whether the session has modes. A session without modes is a success with null, not an error.
  if (!*result) co_return Json();
  co_return session_mode_state_json(**result);
}

// Gives a mode list whatever the service does: no service, an error and an empty answer all end in
// the fallback. So success here does not prove that the session exists; service_get_session_modes
// reports those cases apart.
Reply<ordered_json> get_session_modes(AppHandle app, std::string session_id) {
  log::info(kLibTarget, "🔍 {} get_session_modes called for session: {}", kFrameworkTag, session_id);
  // Unlike the service commands, a missing agent service is no fault here: the fallback answers.
  if (auto service = service_of(app)) {
    // The id is copied, not moved, because the log lines after the reply still name the session.
    auto command13 = svc::GetSessionModes{.session_id = session_id, .reply = {}};
    auto asking = ask(service, std::move(command13));
    auto result = co_await std::move(asking);
    if (!result) {
      log::warn(kLibTarget, "⚠️ {} Service get_session_modes error for {}: {} — falling back", kFrameworkTag,
                session_id, result.error().message);
    } else if (!*result) {
      log::info(kLibTarget, "ℹ️ {} Service returned no modes for session {} — falling back", kFrameworkTag,
                session_id);
    } else {
      co_return session_mode_list_json(**result);
    }
  }
  // Reached when no branch above returned; a real mode list has left the coroutine by then.
  log::info(kLibTarget, "ℹ️ {} Using fallback session modes for {}: 1 modes", kFrameworkTag, session_id);
  co_return fallback_session_modes_json();
}

// The mode id is passed on unchecked, so refusing an unknown one is left to the service, whose
// error comes back unchanged.
Reply<void> service_set_session_mode(AppHandle app, std::string session_id, std::string mode_id) {
  auto command = svc::SetSessionMode{.session_id = std::move(session_id), .mode_id = std::move(mode_id), .reply = {}};
  co_return drop_value(co_await ask(app, std::move(command)));
}

Reply<void> service_set_session_model(AppHandle app, std::string session_id, std::string model_id) {
  auto command =
      svc::SetSessionModel{.session_id = std::move(session_id), .model_id = std::move(model_id), .reply = {}};
  co_return drop_value(co_await ask(app, std::move(command)));
}

Reply<Json> service_update_session_mcp_servers(AppHandle app, std::string session_id, std::string action,
                                               std::vector<Json> servers) {
  // Logs the number of servers and not their contents, which can carry headers and environment
  // values. The count has to be read before the list is moved into the command.
  log::info(kLibTarget, "[QUARN] 🔧 service_update_session_mcp_servers: session={}, action={}, servers_count={}",
            session_id, action, servers.size());
  auto command14 = svc::UpdateSessionMcpServers{.session_id = std::move(session_id),
                                                           .action = std::move(action),
                                                           .servers = std::move(servers),
                                                           .reply = {}};
  co_return co_await ask(app, std::move(command14));
}

// Fails without asking the service, so the session's mode stays as it was. It is still a
// coroutine, through co_return, so the caller awaits it like the other commands and gets the error
// as an ordinary reply.
Reply<void> set_session_mode(std::string session_id, std::string mode_id) {
  log::info(kLibTarget, "🔄 {} set_session_mode called for session {}: -> {}", kFrameworkTag, session_id, mode_id);
  log::warn(kLibTarget, "⚠️ {} set_session_mode is deprecated for {} -> {}. Use service_set_session_mode.",
            kFrameworkTag, session_id, mode_id);
  co_return base::fail("set_session_mode is deprecated; use service_set_session_mode");
}

// ---------------------------------------------------------------------------------------------
// Past sessions

Reply<std::vector<Json>> service_list_sessions_all(AppHandle app) {
  auto command15 = svc::ListSessionsAll{.reply = {}};
  co_return co_await ask(app, std::move(command15));
}

// Without an agent type the empty optional goes to the service as it is; no default is filled in
// here.
Reply<std::vector<Json>> service_list_sessions_for_project(AppHandle app, std::string project_path,
                                                          std::optional<std::string> agent_type) {
  auto command16 = svc::ListSessionsForProject{.project_path = std::move(project_path),
                                                          .agent_type = std::move(agent_type),
                                                          .reply = {}};
  co_return co_await ask(app, std::move(command16));
}

Reply<std::vector<Json>> service_claude_load_session_history(AppHandle app, std::string session_id,
                                                            std::string project_id) {
  auto command17 = svc::ClaudeLoadSessionHistory{.session_id = std::move(session_id),
                                                            .project_id = std::move(project_id),
                                                            .reply = {}};
  co_return co_await ask(app, std::move(command17));
}

Reply<Json> service_remove_session(AppHandle app, std::string session_id) {
  log::info(kLibTarget, "[QUARN] 🗑️ service_remove_session: session={}", session_id);
  auto command18 = svc::RemoveSession{.session_id = std::move(session_id), .reply = {}};
  co_return co_await ask(app, std::move(command18));
}

// Both positions are optional and are forwarded as given, with no check that at least one is set.
// With just a message position of 4, the log reads conversation_index=None,
// message_position=Some(4).
Reply<Json> service_revert_to_message(AppHandle app, std::string session_id, std::string claude_session_id,
                                      std::string cwd, std::optional<std::uint64_t> conversation_index,
                                      std::optional<std::uint64_t> message_position) {
  log::info(kLibTarget,
            "[QUARN] 🔄 service_revert_to_message: session={}, claude_session={}, conversation_index={}, "
            "message_position={}",
            session_id, claude_session_id, debug_optional(conversation_index), debug_optional(message_position));
  auto command19 = svc::RevertToMessage{.session_id = std::move(session_id),
                                                   .claude_session_id = std::move(claude_session_id),
                                                   .cwd = std::move(cwd),
                                                   .conversation_index = conversation_index,
                                                   .message_position = message_position,
                                                   .reply = {}};
  co_return co_await ask(app, std::move(command19));
}

// Takes the claude session id and the working directory, not the session id that the mode and
// model commands use, so the two kinds of id must not be mixed up by callers.
Reply<Json> service_get_session_messages(AppHandle app, std::string claude_session_id, std::string cwd) {
  log::info(kLibTarget, "[QUARN] 📋 service_get_session_messages: claude_session={}, cwd={}", claude_session_id, cwd);
  auto command20 = svc::GetSessionMessages{.claude_session_id = std::move(claude_session_id),
                                                      .cwd = std::move(cwd),
                                                      .reply = {}};
  co_return co_await ask(app, std::move(command20));
}

}  // namespace quarn::agent
