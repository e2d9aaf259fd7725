// The quarn/ extension methods of the desktop program: the dispatcher (exact, case-sensitive
// names; each method's params read in its own form with its own parse error) and the handlers of
// the instance lifecycle: quarn/initialize, quarn/destroy_instance, quarn/get_agent_info and
// quarn/list_agents; the session methods are in session_methods.cpp and the model proxy's in
// proxy_methods.cpp.
#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "acp-ext/ext_records.h"
#include "acp-ext/meta.h"
#include "platform/process_job.h"
#include "acp/rpc_error.h"
#include "quarn-server/agent_demux.h"
#include "quarn-server/agent_descriptors/agent_descriptor.h"
#include "quarn-server/agent_descriptors/github_release_binary.h"
#include "quarn-server/agent_descriptors/node_package.h"
#include "quarn-server/instance.h"
#include "quarn-server/instance_auth.h"
#include "quarn-server/logging.h"
#include "quarn-server/proxy_methods.h"
#include "quarn-server/session_methods.h"
#include "quarn-server/spawn_instance.h"
#include "quarn-server/terminal/terminal.h"

namespace quarn_server {

namespace asio = boost::asio;
using base::json::RawJson;

namespace {

// Adding a method takes an enumerator here, a row in kMethods and a case in ext_method; with a row
// but no case, the switch would run on into std::unreachable, which is undefined behaviour.
enum class Method {
  Initialize,
  ListAgents,
  GetAgentInfo,
  DestroyInstance,
  Authenticate,
  SetAuthenticateMethod,
  SetProxyModel,
  GetSessionModes,
  ListSessionsAll,
  ListSessionsForProject,
  ClaudeLoadSessionHistory,
  SessionRemove,
  SessionRevertToMessage,
  SessionUpdateMcpServers,
};

// Rows pair name and method explicitly, so their order need not follow the enum. Keep the array
// size equal to the number of rows: a size too large still compiles and leaves blank rows, which
// map an empty name to the first enumerator, Initialize.
constexpr std::array<std::pair<std::string_view, Method>, 14> kMethods{{
    {"quarn/initialize", Method::Initialize},
    {"quarn/list_agents", Method::ListAgents},
    {"quarn/get_agent_info", Method::GetAgentInfo},
    {"quarn/destroy_instance", Method::DestroyInstance},
    {"quarn/authenticate", Method::Authenticate},
    {"quarn/set_authenticate_method", Method::SetAuthenticateMethod},
    {"quarn/set_proxy_model", Method::SetProxyModel},
    {"quarn/get_session_modes", Method::GetSessionModes},
    {"quarn/list_sessions_all", Method::ListSessionsAll},
    {"quarn/list_sessions_for_project", Method::ListSessionsForProject},
    {"quarn/claude_load_session_history", Method::ClaudeLoadSessionHistory},
    {"quarn/session/remove", Method::SessionRemove},
    {"quarn/session/revertToMessage", Method::SessionRevertToMessage},
    {"quarn/session/updateMcpServers", Method::SessionUpdateMcpServers},
}};

// By length first, then bytes: no allocation, no folding, no prefixes.
std::optional<Method> find_method(std::string_view name) {
  for (const auto& [known, method] : kMethods) {
    if (known.size() == name.size() && known == name) return method;
  }
  return std::nullopt;
}

base::Error not_supported(std::string_view name) {
  return acp_ext::method_not_found(fmt::format("extension method '{}' not supported", name));
}

// Empty text is not valid JSON, so it is read as null, and the reader of each method decides
// whether null will do. The view points into params, which must outlive it.
std::string_view params_text(const RawJson& params) { return params.text.empty() ? std::string_view("null") : params.text; }

// Both arguments are references held across the co_await, so hub and params must last until this
// coroutine ends; ext_method awaits it in place, which keeps them alive.
asio::awaitable<base::Result<RawJson>> initialize_instance(HubServices& hub, const RawJson& params) {
  auto request = base::json::read_record<acp::InitializeRequest>(params_text(params));
  if (!request) co_return base::fail(acp_ext::internal_error("failed to parse initialize request"));
  auto response = co_await spawn_agent_instance(hub, std::move(*request));
  if (!response) co_return base::fail(std::move(response.error()));
  co_return RawJson{base::json::write_record(*response)};
}

// The returned text is the same in each case; whether the kill worked travels through killed,
// which the caller must check. An unknown id, such as a second destroy of the same instance, is
// answered as ok, so the request can be repeated.
RawJson destroy_instance(HubServices& hub, const acp_ext::AgentInstanceId& id, base::Status& killed) {
  auto log = target_logger("quarn_server");
  SPDLOG_LOGGER_INFO(log, "[quarn-acp] 🗑️ Destroying agent instance: {}", id);
  SPDLOG_LOGGER_DEBUG(log, "[quarn-acp] 🔍 About to remove instance {} from store", id);
  // Removed before the kill, so that the instance's thread, finding no entry when its child ends,
  // announces no exit.
  std::shared_ptr<AgentInstance> removed = hub.state.state_remove_instance(id);
  SPDLOG_LOGGER_DEBUG(log, "[quarn-acp] 🔍 Instance {} removed from store, found={}", id, removed ? "true" : "false");
  if (!removed) {
    SPDLOG_LOGGER_WARN(log, "[quarn-acp] ⚠️ Agent instance {} not found", id);
    return RawJson{acp_ext::ok_response_text()};
  }
  // The instance's terminal commands end with it: nobody could reach them any more.
  terminal::TerminalManager::instance().release_owned_by(id.str());
  // Either pointer may be empty; then no process tree is ended here and killed keeps the value the
  // caller gave it.
  if (removed->job && removed->job->job) {
    killed = removed->job->job->terminate();
    if (!killed) SPDLOG_LOGGER_WARN(log, "[quarn-acp] Failed to kill process tree: {}", killed.error().message);
  }
  // Gives up this function's reference only after the job was used; a forwarding coroutine that
  // still holds the instance keeps the object alive until it finishes.
  removed.reset();
  if (killed) {
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] ✅ Agent instance {} removed and process killed", id);
  } else {
    SPDLOG_LOGGER_WARN(log, "[quarn-acp] Agent instance {} removed, but its process could not be killed", id);
  }
  return RawJson{acp_ext::ok_response_text()};
}

// An unknown instance and one without stored details look alike in the answer: default
// capabilities and no auth methods, not an error.
RawJson agent_info(HubServices& hub, acp_ext::GetAgentInfoRequest request) {
  acp_ext::GetAgentInfoResponse response;
  const auto info = hub.state.state_get_instance_info(acp_ext::AgentInstanceId(request.agent_instance_id));
  // Moved only after the lookup has read it; the answer repeats the caller's id even when no
  // instance was found.
  response.agent_instance_id = std::move(request.agent_instance_id);
  if (info && info->capabilities) {
    response.agent_capabilities.text = base::json::write_record(*info->capabilities);
  } else {
    response.agent_capabilities.text = base::json::write_record(acp::AgentCapabilities{});
  }
  if (info && info->auth_methods) {
    for (const auto& method : *info->auth_methods) response.auth_methods.push_back(RawJson{base::json::write_record(method)});
  }
  return RawJson{base::json::write_record(response)};
}

// Lists descriptors, not running instances. The two kinds tested for by type are described from
// their configuration without waiting; the others have to resolve their command first.
asio::awaitable<RawJson> list_agents(HubServices& hub) {
  acp_ext::ListAgentsResponse response;
  for (auto& [id, descriptor] : hub.state.state_list_descriptors()) {
    acp_ext::AgentListEntry entry;
    entry.id = id.str();
    const DescriptorView kind = descriptor->as_any();
    if (const auto* node = kind.get<NodePackageDescriptor>()) {
      const auto& c = node->config();
      entry.kind = acp_ext::AgentKind::NodePackageAgent;
      entry.node_package = acp_ext::NodePackageAgentInfo{c.package, c.entrypoint, c.args, c.env};
    } else if (const auto* release = kind.get<GithubReleaseBinaryDescriptor>()) {
      const auto& c = release->config();
      entry.kind = acp_ext::AgentKind::NodePackageAgent;
      // A release binary is listed as a node package too: owner "foo" and repo "bar" give the
      // package "@foo/bar" with an empty entrypoint.
      entry.node_package = acp_ext::NodePackageAgentInfo{"@" + c.owner + "/" + c.repo, "", c.args, c.env};
    } else {
      // Made in a statement of its own: g++ 12 destroys temporaries of a co_await expression twice.
      auto command_lookup = asio::co_spawn(hub.shared, descriptor->get_command(), asio::use_awaitable);
      // get_command runs on hub.shared rather than on this coroutine's executor; awaiting it
      // suspends the listing, and the loop goes on to the next descriptor only once it is done.
      auto command = co_await std::move(command_lookup);
      if (!command) {
        SPDLOG_LOGGER_WARN(target_logger("quarn_server"), "Failed to get command for agent '{}': {}. Skipping this agent.",
                           id, acp::error_display_text(command.error()));
        continue;
      }
      entry.kind = acp_ext::AgentKind::CustomAgent;
      entry.custom = acp_ext::CustomAgentInfo{command->program, command->args, command->env};
    }
    response.agents.push_back(std::move(entry));
  }
  co_return RawJson{base::json::write_record(response)};
}

}  // namespace

// name and params are taken by value so that they live in this coroutine's frame: handlers that
// get params by reference read them across suspensions, and co_return co_await keeps the frame
// until they finish.
asio::awaitable<base::Result<RawJson>> AgentDemux::ext_method(std::string name, RawJson params) {
  const auto method = find_method(name);
  if (!method) co_return base::fail(not_supported(name));
  switch (*method) {
    case Method::Initialize:
      co_return co_await initialize_instance(s_, params);
    case Method::ListAgents: {
      if (!base::json::read_record<acp_ext::ListAgentsRequest>(params_text(params))) {
        co_return base::fail(acp_ext::internal_error("failed to parse list agents request"));
      }
      co_return co_await list_agents(s_);
    }
    case Method::GetAgentInfo: {
      auto request = base::json::read_record<acp_ext::GetAgentInfoRequest>(params_text(params));
      // A bad request is invalid params here and for destroy_instance, but an internal error for
      // initialize and list_agents; keep the codes apart, since the caller sees them.
      if (!request) co_return base::fail(acp_ext::invalid_params("invalid get_agent_info params"));
      co_return agent_info(s_, std::move(*request));
    }
    case Method::DestroyInstance: {
      auto request = acp_ext::read_destroy_instance_params(params_text(params));
      if (!request) co_return base::fail(acp_ext::invalid_params("invalid destroy_instance params"));
      // destroy_instance fills this in when it terminates a job; left untouched, as for an unknown
      // id, it must read as success for ok to be returned.
      base::Status killed;
      RawJson ok = destroy_instance(s_, request->agent_instance_id, killed);
      // A process tree that survived is not reported as ended.
      if (!killed) {
        co_return base::fail(acp_ext::internal_error(fmt::format("agent instance {} was removed, but its process could "
                                                                 "not be killed: {}",
                                                                 request->agent_instance_id, killed.error().message)));
      }
      co_return ok;
    }
    case Method::Authenticate:
      co_return co_await authenticate_instance(s_.state, std::move(params));
    case Method::SetAuthenticateMethod:
      co_return set_authenticate_method(s_.state, params);
    case Method::SetProxyModel:
      co_return set_proxy_model(s_.state, params);
    case Method::GetSessionModes:
      co_return co_await get_session_modes(s_, params);
    case Method::ListSessionsAll:
      co_return co_await list_sessions_all(s_, params);
    case Method::ListSessionsForProject:
      co_return co_await list_sessions_for_project(s_, params);
    case Method::ClaudeLoadSessionHistory:
      co_return co_await claude_load_session_history(s_, params);
    case Method::SessionRemove:
      co_return co_await remove_session(s_, params);
    // Both methods share one handler, which needs the name to tell them apart and to pass it on;
    // the table lookup is over by now, so name may be moved away.
    case Method::SessionRevertToMessage:
    case Method::SessionUpdateMcpServers: {
      // Made in a statement of its own: g++ 12 destroys temporaries of a co_await expression twice.
      auto forwarding = forward_session_method(s_, std::move(name), std::move(params));
      co_return co_await std::move(forwarding);
    }
  }
  std::unreachable();  // every name of the table is served above
}

}  // namespace quarn_server
