/*
 * Turns service commands into requests to the sidecar and hands the outcome back to whoever issued
 * them. handle_service_command picks the `run` overload for the command's type; that coroutine
 * builds the request, awaits the answer on the shared connection and sends a value or an error
 * through the command's reply sender. The handlers share the WorkerContext: the connection, the
 * time limits, the routing of sessions to instances and the open permission questions. Creating or
 * loading a session records its route, and setting a mode or model looks that route up, so a
 * session must be recorded before those commands can succeed.
 */
#include "quarn/service/command_worker.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "acp/rpc_error.h"
#include "base/json_record.h"
#include "base/race.h"
#include "base/text.h"
#include "quarn/framework/log.h"
#include "quarn/service/file_access.h"
#include "quarn/service/pending_permissions.h"
#include "quarn/service/routing.h"

namespace quarn::service {

namespace asio = boost::asio;
namespace log = framework::log;
using nlohmann::json;

// Gives failures one wording, so that a log line and the reply that belongs to it show the same
// text.
std::string error_text(const base::Error& error) { return acp::error_display_text(error); }

// Lists variable names without their values. An object with A and B gives "Some(2 [A, B])", an
// absent environment gives "None", and a JSON null counts as present but not an object.
std::string describe_env(const std::optional<json>& env) {
  if (!env) return "None";
  if (!env->is_object()) return "Some(<not an object>)";
  std::vector<std::string> names;
  for (const auto& item : env->items()) names.push_back(base::lossy_utf8(item.key()));
  return fmt::format("Some({} [{}])", names.size(), fmt::join(names, ", "));
}

namespace {

using Ctx = std::shared_ptr<WorkerContext>;

// Reduces an error to its display text; the code and data are dropped.
base::Error as_text_error(const base::Error& e) { return base::Error(error_text(e)); }

// json::parse throws on malformed text, and empty text is malformed too. Catching the exception
// here lets the handlers treat a bad answer like any other failed Result.
base::Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::fail(e.what());
  }
}

// Sends the extension request `method` with `params` and yields the answer's raw text. A protocol
// error becomes its text, as the web UI gets it, with its code and data kept beside it: those of
// a refused start tell which instance waits for a sign-in.
asio::awaitable<base::Result<std::string>> extension_request_keeping_error(const Ctx& ctx, const char* method,
                                                                          const json& params) {
  // The arguments and the awaitables below are made in statements of their own: g++ 12 destroys
  // a temporary argument of a coroutine call inside co_await twice, and corrupts the short strings
  // of a brace-initialised one.
  std::string name(method);
  // The extension call takes its parameters as serialised text, not as a JSON value.
  acp::RawJson body;
  body.text = params.dump();
  auto call = ctx->connection.ext_method(std::move(name), std::move(body));
  auto answer = co_await std::move(call);
  if (!answer) {
    const base::Error& e = answer.error();
    // Code and data are passed on only when the error has a code. One without a code ends up as
    // plain text.
    co_return base::fail(e.code ? base::Error(*e.code, error_text(e), e.data) : as_text_error(e));
  }
  co_return std::move(answer->text);
}

// The same, the error its text alone.
asio::awaitable<base::Result<std::string>> extension_request(const Ctx& ctx, const char* method, const json& params) {
  auto raw = co_await extension_request_keeping_error(ctx, method, params);
  // The message already is the display text made by the call above, so moving it alone is enough
  // to shed the code and data.
  if (!raw) co_return base::fail(base::Error(std::move(raw.error().message)));
  co_return raw;
}

// A refused request and an answer that is not JSON come back through the same Result. Handlers
// that need to tell the two apart, or want their own wording for the second, call
// extension_request and parse the text themselves.
asio::awaitable<base::Result<json>> extension_request_json(const Ctx& ctx, const char* method, const json& params) {
  auto raw = co_await extension_request(ctx, method, params);
  if (!raw) co_return base::fail(std::move(raw.error()));
  co_return parse_json(*raw);
}

// The request raced against its time limit; `timeout_text` is the failure when the limit wins.
template <class T>
asio::awaitable<base::Result<T>> within(asio::awaitable<base::Result<T>> request, std::chrono::milliseconds limit,
                                        const char* timeout_text) {
  // The limit counts from here. The request is an awaitable that has not started yet; it begins to
  // run inside the race.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple makes the timer deliver its error code as a value, so that a cancelled wait does not
  // throw into the race.
  auto racing = base::race(std::move(request), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto outcome = co_await std::move(racing);
  // The index follows the argument order of the race: 0 is the request, 1 the timer. When the
  // timer wins there is no answer to hand on, just the given text.
  if (outcome.index() == 1) co_return base::fail(timeout_text);
  co_return std::move(std::get<0>(outcome));
}

// T is deduced from both arguments, which is why callers write out base::Result<T>(...) and do not
// pass a bare base::fail(...). The result of the send is ignored by most handlers; those that
// check it log that the receiver was dropped.
template <class T>
bool reply(ReplySender<T>& sender, base::Result<T> value) {
  return sender.send(std::move(value));
}

// Builds the `_meta` object that names the target instance. The key carries the "quarn/" prefix
// here, whereas several extension requests take a plain "agentInstanceId" in their parameters; the
// two spellings are not interchangeable.
json meta_instance(const std::string& instance_id) { return json{{"quarn/agentInstanceId", instance_id}}; }

// A value that is no object, a missing key and a member that is no array all give an empty list.
// Callers therefore report an answer without the expected list as a success with no entries.
std::vector<json> array_member(const json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return {};
  return std::vector<json>(it->begin(), it->end());
}

// Names and counts only: the values of environment variables and MCP settings may hold secrets.
std::string describe_servers(const std::vector<json>& servers) {
  std::vector<std::string> names;
  for (const auto& s : servers) {
    if (s.is_object() && s.contains("name") && s["name"].is_string()) {
      names.push_back(base::lossy_utf8(s["name"].get<std::string>()));
    } else {
      // A placeholder keeps the names in step with the count: a server named "git" followed by one
      // without a name reads "2 [git, ?]".
      names.push_back("?");
    }
  }
  return fmt::format("{} [{}]", servers.size(), fmt::join(names, ", "));
}

// Formats an optional for the log: "None", "Some(3)" for a number, and a quoted, escaped form for
// a string, so that a line break in the text cannot split the log line.
template <class T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({:?})", *v);
  } else {
    return fmt::format("Some({})", *v);
  }
}

// The contains test must come first: indexing a const JSON object with a missing key is undefined
// behaviour. On a value that is not an object contains yields false, so such a value simply fails
// the check.
bool is_string_member(const json& o, const char* key) { return o.contains(key) && o[key].is_string(); }

// The list must be present but may be empty, since all_of holds for an empty range. Further
// members in an entry are accepted.
bool is_name_value_list(const json& o, const char* key) {
  if (!o.contains(key) || !o[key].is_array()) return false;
  return std::all_of(o[key].begin(), o[key].end(),
                     [](const json& e) { return e.is_object() && is_string_member(e, "name") && is_string_member(e, "value"); });
}

// Returns the first problem found in a server entry, or nothing when the entry is usable. The
// checks run from the general to the particular, so an entry without a name is reported as such
// even if its command is missing too.
std::optional<std::string> mcp_server_problem(const json& s) {
  if (!s.is_object()) return "not an object";
  if (!is_string_member(s, "name")) return "missing field `name`";
  // An entry without `type` counts as stdio. A `type` that is not a string also reads as stdio for
  // a moment, but the next line rejects it before the value is used.
  const std::string type = s.contains("type") && s["type"].is_string() ? s["type"].get<std::string>() : "stdio";
  if (s.contains("type") && !s["type"].is_string()) return "invalid `type`";
  if (type == "stdio") {
    if (!is_string_member(s, "command")) return "missing field `command`";
    // `args` is required even when there is nothing to pass: an empty array is accepted, a missing
    // one or a number among the strings is not.
    if (!s.contains("args") || !s["args"].is_array() ||
        !std::all_of(s["args"].begin(), s["args"].end(), [](const json& a) { return a.is_string(); })) {
      return "missing or invalid field `args`";
    }
    if (!is_name_value_list(s, "env")) return "missing or invalid field `env`";
    return std::nullopt;
  }
  // Both remote kinds need the same members, a `url` and a `headers` list, which may be empty.
  if (type == "http" || type == "sse") {
    if (!is_string_member(s, "url")) return "missing field `url`";
    if (!is_name_value_list(s, "headers")) return "missing or invalid field `headers`";
    return std::nullopt;
  }
  return fmt::format("unknown variant `{}`", base::lossy_utf8(type));
}

// ---------------------------------------------------------------------------------------------
// Agent instances

asio::awaitable<void> run(InitializeAgent cmd, Ctx ctx) {
  log::info(kServiceTarget, "[QUARN] service_initialize_agent start: {}", cmd.agent_id);
  // The agent id goes into `_meta`, the one place in this request that says which agent to start.
  // The capabilities offer no file reads or writes through the client but do offer terminals.
  const json params{{"protocolVersion", 1},
                    {"clientCapabilities",
                     {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", true}}},
                    {"_meta", {{"quarn/agentId", cmd.agent_id}, {"quarn/useFileWatcher", true}}}};
  // The awaitable refers to `params` and `ctx` and does not run until it is awaited below, so both
  // have to stay alive up to then. `params` is a named local for that reason; a temporary would be
  // gone by the time the request is built.
  auto initializing = within(extension_request_keeping_error(ctx, "quarn/initialize", params), ctx->limits.initialize,
                             "quarn/initialize timed out");
  auto raw = co_await std::move(initializing);
  // The lambda gathers the ways a start can fail (request, decoding, missing id) into one Result,
  // so that logging and replying happen once, after it.
  base::Result<acp::InitializeResponse> result = [&]() -> base::Result<acp::InitializeResponse> {
    if (!raw) return base::fail(std::move(raw.error()));
    auto decoded = base::json::read_record<acp::InitializeResponse>(*raw);
    if (!decoded) return base::fail(decoded.error().message);
    // An answer without an instance id is treated as a failed start, although the sidecar reported
    // success: later commands address the instance by that id and could not reach it.
    if (!decoded->meta || !decoded->meta->is_object()) return base::fail("missing meta");
    const auto it = decoded->meta->find("quarn/agentInstanceId");
    if (it == decoded->meta->end() || !it->is_string()) return base::fail("missing quarn/agentInstanceId");
    log::info(kServiceTarget, "[QUARN] initialize agent '{}' (type={}) -> instance {}", cmd.agent_id,
              agent_type_for(cmd.agent_id), it->get<std::string>());
    return std::move(*decoded);
  }();
  // Logged before the reply, because the reply moves the result away.
  if (!result) {
    log::error(kServiceTarget, "[QUARN] service_initialize_agent error for {}: {}", cmd.agent_id, result.error().message);
  }
  reply(cmd.reply, std::move(result));
}

// Asks the sidecar to end the instance and clears the local state for it only once that has
// worked.
asio::awaitable<void> run(DestroyInstance cmd, Ctx ctx) {
  const json params1 = json{{"quarn/agentInstanceId", cmd.agent_instance_id}};
  auto raw = co_await extension_request(ctx, "quarn/destroy_instance", params1);
  // On failure the routes and the open questions are left alone, since the instance may still be
  // running.
  if (!raw) {
    log::error(kServiceTarget, "[QUARN] Failed to destroy instance {}: {}", cmd.agent_instance_id, raw.error().message);
    reply(cmd.reply, base::Result<Done>(base::fail(std::move(raw.error()))));
    co_return;
  }
  // Nothing more goes to an instance that is gone, and nobody can answer its questions any more.
  ctx->routing->forget_instance(cmd.agent_instance_id);
  // Both clean-ups come before the reply, so a caller that has its answer no longer finds routes
  // or waiting questions of the instance.
  ctx->permissions.cancel_instance(cmd.agent_instance_id);
  reply(cmd.reply, base::Result<Done>(Done{}));
}

// Passes the sidecar's JSON through unchanged; its shape is not checked here.
asio::awaitable<void> run(GetAgentInfo cmd, Ctx ctx) {
  const json params2 = json{{"agentInstanceId", cmd.agent_instance_id}};
  reply(cmd.reply, co_await extension_request_json(ctx, "quarn/get_agent_info", params2));
}

asio::awaitable<void> run(SetAuthenticateMethod cmd, Ctx ctx) {
  // The method is set on the instance the command names.
  const json params{{"agentInstanceId", cmd.agent_instance_id},
                    {"request", {{"methodId", cmd.method_id}, {"_meta", meta_instance(cmd.agent_instance_id)}}}};
  auto raw = co_await extension_request(ctx, "quarn/set_authenticate_method", params);
  // The answer's body is not looked at. That the request succeeded is all the caller learns.
  reply(cmd.reply, raw ? base::Result<Done>(Done{}) : base::Result<Done>(base::fail(std::move(raw.error()))));
}

// Awaited without a time limit, unlike the start of an agent, so the command stays pending for as
// long as the sidecar takes to answer.
asio::awaitable<void> run(Authenticate cmd, Ctx ctx) {
  const json params3 = json{{"agentInstanceId", cmd.agent_instance_id}, {"methodId", cmd.method_id}};
  auto raw = co_await extension_request(ctx, "quarn/authenticate", params3);
  reply(cmd.reply, raw ? base::Result<Done>(Done{}) : base::Result<Done>(base::fail(std::move(raw.error()))));
}

// Reads the agent list leniently: an entry with missing or mistyped members is still returned,
// with fallbacks in their place, so one odd entry does not fail the whole list.
asio::awaitable<void> run(ListAgents cmd, Ctx ctx) {
  const json no_params = json::object();
  auto answer = co_await extension_request_json(ctx, "quarn/list_agents", no_params);
  if (!answer) {
    reply(cmd.reply, base::Result<std::vector<AgentPackageEntry>>(base::fail(std::move(answer.error()))));
    co_return;
  }
  std::vector<AgentPackageEntry> entries;
  for (const auto& agent : array_member(*answer, "agents")) {
    AgentPackageEntry e;
    if (agent.is_object() && is_string_member(agent, "id")) e.id = agent["id"].get<std::string>();
    // The id serves as the package name unless `nodePackage.package` overrides it. An entry with
    // id "a" and package "@x/a" yields "@x/a"; without `nodePackage` it yields "a".
    e.package = e.id;
    if (agent.is_object() && agent.contains("nodePackage") && agent["nodePackage"].is_object() &&
        is_string_member(agent["nodePackage"], "package")) {
      e.package = agent["nodePackage"]["package"].get<std::string>();
    }
    entries.push_back(std::move(e));
  }
  log::info(kServiceTarget, "[QUARN] list_agents -> {} agents", entries.size());
  reply(cmd.reply, base::Result<std::vector<AgentPackageEntry>>(std::move(entries)));
}

// ---------------------------------------------------------------------------------------------
// Sessions

asio::awaitable<void> run(GetSessionModes cmd, Ctx ctx) {
  using Out = std::optional<acp::SessionModeState>;
  const json params4 = json{{"sessionId", cmd.session_id}};
  auto answer = co_await extension_request_json(ctx, "quarn/get_session_modes", params4);
  if (!answer) {
    reply(cmd.reply, base::Result<Out>(base::fail(std::move(answer.error()))));
    co_return;
  }
  // An answer without `modes` is a success with an empty optional, not an error. Once the key is
  // present, its value has to decode.
  if (!answer->is_object() || !answer->contains("modes")) {
    reply(cmd.reply, base::Result<Out>(Out{}));
    co_return;
  }
  // The record reader takes text, so the member is serialised again before it is decoded.
  auto modes = base::json::read_record<acp::SessionModeState>((*answer)["modes"].dump());
  if (!modes) {
    reply(cmd.reply, base::Result<Out>(base::fail(modes.error().message)));
    co_return;
  }
  reply(cmd.reply, base::Result<Out>(Out(std::move(*modes))));
}

// Filters the MCP servers, opens the session within its time limit and records the route. A failed
// attempt records nothing.
asio::awaitable<void> run(NewSession cmd, Ctx ctx) {
  log::info(kServiceTarget, "[QUARN] 🚀 service_new_session start: instance={} agentId={} cwd={} mcp_servers: {} env: {}",
            cmd.agent_instance_id, cmd.agent_id, cmd.project_path, describe_servers(cmd.mcp_servers),
            describe_env(cmd.env));
  auto servers = std::move(cmd.mcp_servers);
  // Matches the lower-case word anywhere in the id, so "gemini-cli" is caught and "Gemini" is not.
  if (cmd.agent_id.find("gemini") != std::string::npos) {
    const auto before = servers.size();
    // Runs ahead of the validity check, so the warning below counts just the servers removed for
    // their transport. An entry without a `type` stays, as it counts as stdio. With four servers,
    // one of them sse and one http, the line reports 2 filtered out and 2 kept.
    std::erase_if(servers, [](const json& s) {
      return s.is_object() && s.contains("type") && s["type"].is_string() &&
             (s["type"] == "sse" || s["type"] == "http");
    });
    if (servers.size() != before) {
      log::warn(kServiceTarget,
                "[QUARN] Filtered out {} HTTP/SSE MCP servers for gemini-cli (only stdio supported). Kept {} stdio servers.",
                before - servers.size(), servers.size());
    }
  }
  // Malformed entries are dropped with a warning and do not fail the session. The count logged
  // next is that of the entries left.
  servers = valid_mcp_servers(servers);
  log::info(kServiceTarget, "[QUARN] Successfully converted {} MCP servers", servers.size());

  acp::NewSessionRequest request;
  request.cwd = cmd.project_path;
  request.mcp_servers = std::move(servers);
  // "quarn/env" is sent in any case, as null when the command has no environment.
  request.meta = json{{"quarn/agentInstanceId", cmd.agent_instance_id},
                      {"quarn/env", cmd.env ? *cmd.env : json(nullptr)}};
  auto creating = within(ctx->connection.new_session(std::move(request)), ctx->limits.new_session,
                         "session/new timed out");
  auto answer = co_await std::move(creating);
  if (!answer) {
    // An error with a code comes from the protocol and needs the display text. One without a code,
    // such as the time limit's, already is a plain message.
    const auto text = answer.error().code ? error_text(answer.error()) : answer.error().message;
    log::error(kServiceTarget, "[QUARN] service_new_session error: {}", text);
    reply(cmd.reply, base::Result<NewSessionResult>(base::fail(text)));
    co_return;
  }
  const auto type = agent_type_for(cmd.agent_id);
  // Recorded before the reply goes out, so that a caller who reacts to it at once, for instance by
  // setting a mode, finds the session routed.
  ctx->routing->record_session(answer->session_id, SessionRoute{cmd.agent_id, type, cmd.agent_instance_id, cmd.project_path});
  log::info(kServiceTarget, "[QUARN] new-session instance={} -> session {} (cwd={}, agentId={}, agentType={})",
            cmd.agent_instance_id, answer->session_id, cmd.project_path, cmd.agent_id, type);
  reply(cmd.reply, base::Result<NewSessionResult>(NewSessionResult{answer->session_id, std::move(answer->modes),
                                                                   std::move(answer->models), std::move(answer->meta)}));
}

asio::awaitable<void> run(LoadSession cmd, Ctx ctx) {
  // Without a separate Claude session id, the session's own id is sent in its place.
  const auto claude_session = cmd.claude_session_id.value_or(cmd.session_id);
  log::info(kServiceTarget, "[QUARN] 📂 load_session: acp_session={} claude_session={} instance={} cwd={}", cmd.session_id,
            claude_session, cmd.agent_instance_id, cmd.project_path);
  acp::LoadSessionRequest request;
  request.session_id = cmd.session_id;
  request.cwd = cmd.project_path;
  request.mcp_servers = std::move(cmd.mcp_servers);
  json meta{{"quarn/agentInstanceId", cmd.agent_instance_id}, {"quarn/claudeSessionId", claude_session}};
  // Here the key is left out when there is no environment, where creating a session sends null.
  if (cmd.env) meta["quarn/env"] = *cmd.env;
  request.meta = std::move(meta);
  auto loading = within(ctx->connection.load_session(std::move(request)), ctx->limits.load_session,
                        "session/load timed out");
  auto answer = co_await std::move(loading);
  if (!answer) {
    const auto text = answer.error().code ? error_text(answer.error()) : answer.error().message;
    log::error(kServiceTarget, "[QUARN] ❌ load_session session={} failed: {}", cmd.session_id, text);
    reply(cmd.reply, base::Result<LoadSessionResult>(base::fail(text)));
    co_return;
  }
  const auto type = agent_type_for(cmd.agent_id);
  // The route is stored under the id that was asked for; the answer is not consulted for one. It
  // is written only after a successful load.
  ctx->routing->record_session(cmd.session_id, SessionRoute{cmd.agent_id, type, cmd.agent_instance_id, cmd.project_path});
  log::info(kServiceTarget, "[QUARN] ✅ load_session instance={} -> session {} (cwd={}, agentId={}, agentType={})",
            cmd.agent_instance_id, cmd.session_id, cmd.project_path, cmd.agent_id, type);
  reply(cmd.reply, base::Result<LoadSessionResult>(
                       LoadSessionResult{cmd.session_id, std::move(answer->modes), std::move(answer->meta)}));
}

// Runs one prompt turn from start to end. The instance comes from the command, not from the
// routing, so a session without a route can still be prompted.
asio::awaitable<void> run(Prompt cmd, Ctx ctx) {
  acp::PromptRequest request;
  request.session_id = cmd.session_id;
  // Taken now because the next line moves the blocks away and the closing log line needs their
  // number.
  const auto blocks = cmd.prompt.size();
  request.prompt = std::move(cmd.prompt);
  request.meta = meta_instance(cmd.agent_instance_id);
  // Must precede the request: the agent can ask for permission while the prompt runs, and the turn
  // has to be open by then. The returned value identifies this turn when it is closed.
  const auto turn = ctx->permissions.prompt_started(cmd.session_id);
  // No time limit applies to a prompt; the coroutine waits until the turn is over.
  auto answer = co_await ctx->connection.prompt(std::move(request));
  // The turn is over: a permission question of it can no longer be answered. Those of a sibling
  // prompt of the session that still runs wait on.
  ctx->permissions.prompt_ended(turn);
  // Looked up for the log alone. A missing route yields "unknown" and has no effect on the
  // outcome.
  const auto route = ctx->routing->session(cmd.session_id);
  const std::string agent_id = route ? route->agent_id : "unknown";
  const std::string agent_type = route ? route->agent_type : "unknown";
  if (!answer) {
    const auto text = error_text(answer.error());
    log::error(kServiceTarget, "[QUARN] ❌ prompt session={} instance={} failed: {}", cmd.session_id,
               cmd.agent_instance_id, text);
    reply(cmd.reply, base::Result<Done>(base::fail(text)));
    co_return;
  }
  log::info(kServiceTarget, "[QUARN] ✅ prompt session={} instance={} ({} blocks) agentId={} agentType={} stopReason={}",
            cmd.session_id, cmd.agent_instance_id, blocks, agent_id, agent_type, answer->stop_reason);
  // The stop reason appears in the log line above but not in the reply, which merely says that the
  // turn ended without an error.
  reply(cmd.reply, base::Result<Done>(Done{}));
}

// Cancelling is a notification, so there is no answer to wait for: success means that it was sent,
// not that the agent has stopped. The prompt's own handler still replies when its turn ends.
asio::awaitable<void> run(Cancel cmd, Ctx ctx) {
  log::info(kServiceTarget, "[QUARN] 🛑 Sending cancel notification: session={} instance={}", cmd.session_id,
            cmd.agent_instance_id);
  acp::CancelNotification notification;
  notification.session_id = cmd.session_id;
  notification.meta = meta_instance(cmd.agent_instance_id);
  auto sent = ctx->connection.cancel(notification);
  // Done whether or not the notification could be sent, and for the whole session, whereas the end
  // of a prompt closes the questions of that one turn.
  ctx->permissions.cancel_session(cmd.session_id);
  if (!sent) {
    const auto text = error_text(sent.error());
    log::error(kServiceTarget, "[QUARN] ❌ Cancel notification failed: session={} instance={} error={}", cmd.session_id,
               cmd.agent_instance_id, text);
    reply(cmd.reply, base::Result<Done>(base::fail(text)));
    co_return;
  }
  log::info(kServiceTarget, "[QUARN] ✅ Cancel notification sent successfully: session={} instance={}", cmd.session_id,
            cmd.agent_instance_id);
  reply(cmd.reply, base::Result<Done>(Done{}));
  co_return;
}

// The instance that owns the session, or the routing error.
base::Result<std::string> owning_instance(const Ctx& ctx, const std::string& session_id) {
  const auto route = ctx->routing->session(session_id);
  if (!route) return base::fail(fmt::format("no agent mapping for session_id {}", session_id));
  // A route can exist without an instance id. It is refused here with a text of its own, so that
  // no request goes out with an empty id.
  if (route->instance_id.empty()) return base::fail(fmt::format("no agent instance for agent_id {}", route->agent_id));
  return route->instance_id;
}

// The command names just the session, so the instance is taken from its recorded route. An
// unrouted session fails here without a request to the sidecar.
asio::awaitable<void> run(SetSessionMode cmd, Ctx ctx) {
  auto instance = owning_instance(ctx, cmd.session_id);
  if (!instance) {
    reply(cmd.reply, base::Result<Done>(base::fail(std::move(instance.error()))));
    co_return;
  }
  acp::SetSessionModeRequest request;
  request.session_id = cmd.session_id;
  request.mode_id = cmd.mode_id;
  request.meta = meta_instance(*instance);
  auto answer = co_await ctx->connection.set_session_mode(std::move(request));
  reply(cmd.reply, answer ? base::Result<Done>(Done{}) : base::Result<Done>(base::fail(error_text(answer.error()))));
}

asio::awaitable<void> run(SetSessionModel cmd, Ctx ctx) {
  const auto route = ctx->routing->session(cmd.session_id);
  if (!route) {
    reply(cmd.reply, base::Result<Done>(base::fail(fmt::format("no agent type found for session_id {}", cmd.session_id))));
    co_return;
  }
  // Decided by the agent type stored with the route, not by the agent id. It is checked before the
  // instance, so an unsupported type is reported as that even if the instance is missing as well.
  if (route->agent_type != "codex" && route->agent_type != "claude-code") {
    reply(cmd.reply, base::Result<Done>(base::fail(
                         fmt::format("set_session_model not supported for agent type: {}", route->agent_type))));
    co_return;
  }
  auto instance = owning_instance(ctx, cmd.session_id);
  if (!instance) {
    reply(cmd.reply, base::Result<Done>(base::fail(std::move(instance.error()))));
    co_return;
  }
  acp::SetSessionModelRequest request;
  request.session_id = cmd.session_id;
  request.model_id = cmd.model_id;
  request.meta = meta_instance(*instance);
  auto answer = co_await ctx->connection.set_session_model(std::move(request));
  reply(cmd.reply, answer ? base::Result<Done>(Done{}) : base::Result<Done>(base::fail(error_text(answer.error()))));
}

// ---------------------------------------------------------------------------------------------
// Listing, history and maintenance

using JsonList = std::vector<json>;

// Returns the entries as the sidecar sent them; an answer without a `sessions` array becomes an
// empty list.
asio::awaitable<void> run(ListSessionsAll cmd, Ctx ctx) {
  const json no_params = json::object();
  auto answer = co_await extension_request_json(ctx, "quarn/list_sessions_all", no_params);
  reply(cmd.reply, answer ? base::Result<JsonList>(array_member(*answer, "sessions"))
                          : base::Result<JsonList>(base::fail(std::move(answer.error()))));
}

asio::awaitable<void> run(ListSessionsForProject cmd, Ctx ctx) {
  log::info(kServiceTarget, "📂 [Service] ListSessionsForProject called with project_path: {}, agent_type: {}",
            cmd.project_path, debug_optional(cmd.agent_type));
  // `agentType` is present in any case, as null when the command leaves it unset.
  const json params{{"projectPath", cmd.project_path},
                    {"agentType", cmd.agent_type ? json(*cmd.agent_type) : json(nullptr)}};
  auto raw = co_await extension_request(ctx, "quarn/list_sessions_for_project", params);
  if (!raw) {
    reply(cmd.reply, base::Result<JsonList>(base::fail(std::move(raw.error()))));
    co_return;
  }
  log::debug(kServiceTarget, "📥 [Service] Raw response from quarn-acp: {}", *raw);
  auto answer = parse_json(*raw);
  if (!answer) {
    reply(cmd.reply, base::Result<JsonList>(base::fail(std::move(answer.error()))));
    co_return;
  }
  auto sessions = array_member(*answer, "sessions");
  log::info(kServiceTarget, "📊 [Service] Received {} sessions from quarn-acp", sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    // The fallback is for the log line; the entry itself goes to the caller unchanged.
    const std::string file = s.is_object() && is_string_member(s, "file_name") ? s["file_name"].get<std::string>() : "unknown";
    // The length of the first message, not its words: what the user wrote stays out of the log.
    std::optional<std::string> first;
    if (s.is_object() && is_string_member(s, "first_message")) {
      first = fmt::format("{} chars", base::count_chars(s["first_message"].get<std::string>()));
    }
    // A first message of 12 characters is logged as Some("12 chars"), a session without one as
    // None.
    log::info(kServiceTarget, "📋 [Service] Session {}: file={}, first_message={}", i, file, debug_optional(first));
  }
  reply(cmd.reply, base::Result<JsonList>(std::move(sessions)));
}

// Yields the `messages` array untouched; an answer without it is an empty history, not a failure.
asio::awaitable<void> run(ClaudeLoadSessionHistory cmd, Ctx ctx) {
  const json params5 = json{{"sessionId", cmd.session_id}, {"projectId", cmd.project_id}};
  auto answer = co_await extension_request_json(ctx, "quarn/claude_load_session_history", params5);
  reply(cmd.reply, answer ? base::Result<JsonList>(array_member(*answer, "messages"))
                          : base::Result<JsonList>(base::fail(std::move(answer.error()))));
}

asio::awaitable<void> run(SetProxyModel cmd, Ctx ctx) {
  json params{{"schema", cmd.schema}, {"url", cmd.url}, {"models", cmd.models}, {"_meta", meta_instance(cmd.agent_instance_id)}};
  // The key is sent only when one was given, and the log line below leaves it out.
  if (cmd.api_key) params["apiKey"] = *cmd.api_key;
  auto raw = co_await extension_request(ctx, "quarn/set_proxy_model", params);
  base::Result<Done> result = Done{};
  if (!raw) {
    result = base::fail(std::move(raw.error()));
  } else if (auto parsed = parse_json(*raw); !parsed) {
    result = base::fail(fmt::format("Invalid response JSON: {}", parsed.error().message));
  } else {
    log::info(kServiceTarget, "[QUARN] set_proxy_model -> agent: {}, schema: {}, url: {}", cmd.agent_instance_id,
              cmd.schema, cmd.url);
  }
  if (!reply(cmd.reply, std::move(result))) {
    log::warn(kServiceTarget, "[QUARN] set_proxy_model response receiver dropped for agent: {}", cmd.agent_instance_id);
  }
}

// The pattern of the four maintenance commands: start line, request, success or failure line.
struct MaintenanceTexts {
  // The command's name as the log lines show it.
  const char* name;
  std::string key;  // what the receiver line names
  // True writes the whole answer to the log on success. False logs the key alone, labelled as a
  // Claude session id, so it suits a command whose key is one.
  bool log_answer;
};

// Sends the request and parses its answer for the maintenance commands. `t` and `params` are held
// by reference across the waits, so the caller keeps them as locals until this has finished.
asio::awaitable<base::Result<json>> maintenance(const Ctx& ctx, const MaintenanceTexts& t, const char* method,
                                                const json& params) {
  auto raw = co_await extension_request(ctx, method, params);
  if (!raw) {
    log::error(kServiceTarget, "[QUARN] ❌ {} failed: {}", t.name, raw.error().message);
    co_return base::fail(std::move(raw.error()));
  }
  auto parsed = parse_json(*raw);
  if (!parsed) co_return base::fail(fmt::format("Invalid response JSON: {}", parsed.error().message));
  co_return std::move(*parsed);
}

// The success line is written first, because the reply moves the result away.
void maintenance_reply(ReplySender<json>& sender, base::Result<json> result, const MaintenanceTexts& t) {
  if (result) {
    if (t.log_answer) {
      log::info(kServiceTarget, "[QUARN] ✅ {} success: session={}, response={}", t.name, t.key, result->dump());
    } else {
      log::info(kServiceTarget, "[QUARN] ✅ {} success: claude_session_id={}", t.name, t.key);
    }
  }
  // A failed send means that nobody waits for the result any more. The work in the sidecar is done
  // all the same, and this warning is the trace of it.
  if (!reply(sender, std::move(result))) {
    log::warn(kServiceTarget, "[QUARN] {} response receiver dropped for session: {}", t.name, t.key);
  }
}

asio::awaitable<void> run(UpdateSessionMcpServers cmd, Ctx ctx) {
  log::info(kServiceTarget, "[QUARN] 🔧 UpdateSessionMcpServers: session_id={}, action={}, servers_count={}",
            cmd.session_id, cmd.action, cmd.servers.size());
  // The last value, true, puts the sidecar's full answer into the log.
  const MaintenanceTexts t{"UpdateSessionMcpServers", cmd.session_id, true};
  const json params6 = json{{"sessionId", cmd.session_id}, {"action", cmd.action}, {"servers", cmd.servers}};
  auto result = co_await maintenance(ctx, t, "quarn/session/updateMcpServers", params6);
  maintenance_reply(cmd.reply, std::move(result), t);
}

asio::awaitable<void> run(RemoveSession cmd, Ctx ctx) {
  log::info(kServiceTarget, "[QUARN] 🗑️ RemoveSession: session_id={}", cmd.session_id);
  const MaintenanceTexts t{"RemoveSession", cmd.session_id, true};
  const json params7 = json{{"sessionId", cmd.session_id}};
  auto result = co_await maintenance(ctx, t, "quarn/session/remove", params7);
  maintenance_reply(cmd.reply, std::move(result), t);
}

asio::awaitable<void> run(RevertToMessage cmd, Ctx ctx) {
  log::info(kServiceTarget,
            "[QUARN] 🔄 RevertToMessage: session_id={}, claude_session_id={}, conversation_index={}, message_position={}",
            cmd.session_id, cmd.claude_session_id, debug_optional(cmd.conversation_index),
            debug_optional(cmd.message_position));
  const MaintenanceTexts t{"RevertToMessage", cmd.session_id, true};
  // An absent number is sent as null and keeps its key, so the first position, 0, stays distinct
  // from no position at all.
  const auto number = [](const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); };
  const json params8 = json{{"sessionId", cmd.session_id},
                                          {"claudeSessionId", cmd.claude_session_id},
                                          {"cwd", cmd.cwd},
                                          {"conversationIndex", number(cmd.conversation_index)},
                                          {"messagePosition", number(cmd.message_position)}};
  auto result = co_await maintenance(ctx, t, "quarn/session/revertToMessage", params8);
  maintenance_reply(cmd.reply, std::move(result), t);
}

asio::awaitable<void> run(GetSessionMessages cmd, Ctx ctx) {
  log::info(kServiceTarget, "[QUARN] 📋 GetSessionMessages: claude_session_id={}, cwd={}", cmd.claude_session_id, cmd.cwd);
  // Keyed by the Claude session id, and with the answer kept out of the log, since it holds the
  // conversation's messages.
  const MaintenanceTexts t{"GetSessionMessages", cmd.claude_session_id, false};
  const json params9 = json{{"claudeSessionId", cmd.claude_session_id}, {"cwd", cmd.cwd}};
  auto result = co_await maintenance(ctx, t, "quarn/session/getMessages", params9);
  maintenance_reply(cmd.reply, std::move(result), t);
}

}  // namespace

// Copies the usable entries in their order and leaves the input as it is. Of three servers whose
// second lacks a command, the first and third are returned, `dropped` becomes 1 and the warning
// names #1, the position in the input counted from zero.
std::vector<json> valid_mcp_servers(const std::vector<json>& servers, std::size_t* dropped) {
  std::vector<json> out;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (auto problem = mcp_server_problem(servers[i])) {
      ++bad;
      const auto& s = servers[i];
      // Checked again because the problem may be the name itself, or that the entry is not an
      // object.
      const std::string name = s.is_object() && is_string_member(s, "name") ? s["name"].get<std::string>() : "?";
      log::warn(kServiceTarget, "[QUARN] Dropping malformed MCP server #{} ({}): {}", i, base::lossy_utf8(name), *problem);
      continue;
    }
    out.push_back(servers[i]);
  }
  // The pointer may be null when the caller does not need the number. Otherwise the count is
  // overwritten, not added to.
  if (dropped) *dropped = bad;
  return out;
}

// The command lives in this coroutine's frame and is moved into the chosen handler, which also
// gets its own share of the context, so both outlast the waits. std::visit needs one return type
// for all alternatives, so even a handler that never waits is a coroutine, and a new command type
// does not compile until it has a `run` overload.
asio::awaitable<void> handle_service_command(ServiceCommand command, std::shared_ptr<WorkerContext> context) {
  co_await std::visit([&](auto& cmd) { return run(std::move(cmd), context); }, command);
}

}  // namespace quarn::service
