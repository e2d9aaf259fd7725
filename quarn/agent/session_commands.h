// The web UI's commands for agents and sessions. Each reads its arguments (the dispatcher does,
// from the handler's parameters), asks the agent service with one service command and answers
// with its reply: the value in its JSON form, or the error's text unchanged.
//
//   instances:  service_initialize_agent, service_destroy_instance, service_get_agent_info,
//               service_set_authenticate_method, service_authenticate, service_list_agents,
//               service_prompt, service_cancel, service_set_proxy_model
//   opening:    service_new_session (retried, see new_session_retry.h), service_load_session
//   settings:   service_get_session_modes, get_session_modes, service_set_session_mode,
//               service_set_session_model, service_update_session_mcp_servers, set_session_mode
//   listings:   service_list_sessions_all, service_list_sessions_for_project,
//               service_claude_load_session_history, service_remove_session,
//               service_revert_to_message, service_get_session_messages
//
// Every handler is a coroutine on the shared runtime; any number may be in flight at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/records_agent.h"
#include "base/error.h"
#include "quarn/framework/app.h"
#include "quarn/framework/invocation.h"
#include "quarn/service/service_command.h"

namespace quarn::agent {

template <class T>
using Reply = boost::asio::awaitable<base::Result<T>>;
using AppHandle = framework::AppHandle;
using Json = nlohmann::json;

// Agent instances and prompts.
// The instance is owned by the calling page (instance_owners.h), also one whose start was refused
// because its agent asks for a sign-in: that instance runs on, named in the refusal.
Reply<acp::InitializeResponse> service_initialize_agent(AppHandle app, framework::PageCaller caller,
                                                       std::string agent_id);
Reply<void> service_destroy_instance(AppHandle app, std::string agent_instance_id);
Reply<Json> service_get_agent_info(AppHandle app, std::string agent_instance_id);
Reply<void> service_set_authenticate_method(AppHandle app, std::string agent_instance_id, std::string method_id);
Reply<void> service_authenticate(AppHandle app, std::string agent_instance_id, std::string method_id);
Reply<Json> service_list_agents(AppHandle app);
Reply<void> service_prompt(AppHandle app, std::string agent_instance_id, std::string session_id,
                           std::vector<Json> prompt);
Reply<void> service_cancel(AppHandle app, std::string agent_instance_id, std::string session_id);
Reply<void> service_set_proxy_model(AppHandle app, std::string agent_instance_id, std::string schema, std::string url,
                                    std::optional<std::string> api_key, Json models);

// The instance a refused start left waiting for a sign-in: the "agent_instance_id" of the data
// of the sidecar's "Authentication required" error (code -32000), or nothing.
std::optional<std::string> sign_in_instance_id(const base::Error& error);

// Opening sessions.
Reply<Json> service_new_session(AppHandle app, std::string agent_instance_id, std::string agent_id,
                                std::string project_path, std::vector<Json> mcp_servers, std::optional<Json> env);
Reply<Json> service_load_session(AppHandle app, std::string agent_instance_id, std::string agent_id,
                                 std::string session_id, std::optional<std::string> claude_session_id,
                                 std::string project_path, std::optional<Json> env);

// Modes, model and MCP servers.
Reply<Json> service_get_session_modes(AppHandle app, std::string session_id);
Reply<nlohmann::ordered_json> get_session_modes(AppHandle app, std::string session_id);
Reply<void> service_set_session_mode(AppHandle app, std::string session_id, std::string mode_id);
Reply<void> service_set_session_model(AppHandle app, std::string session_id, std::string model_id);
Reply<Json> service_update_session_mcp_servers(AppHandle app, std::string session_id, std::string action,
                                               std::vector<Json> servers);
Reply<void> set_session_mode(std::string session_id, std::string mode_id);

// Past sessions.
Reply<std::vector<Json>> service_list_sessions_all(AppHandle app);
Reply<std::vector<Json>> service_list_sessions_for_project(AppHandle app, std::string project_path,
                                                          std::optional<std::string> agent_type);
Reply<std::vector<Json>> service_claude_load_session_history(AppHandle app, std::string session_id,
                                                            std::string project_id);
Reply<Json> service_remove_session(AppHandle app, std::string session_id);
Reply<Json> service_revert_to_message(AppHandle app, std::string session_id, std::string claude_session_id,
                                      std::string cwd, std::optional<std::uint64_t> conversation_index,
                                      std::optional<std::uint64_t> message_position);
Reply<Json> service_get_session_messages(AppHandle app, std::string claude_session_id, std::string cwd);

// The JSON forms of the replies, as the web UI receives them.
Json list_agents_json(const std::vector<service::AgentPackageEntry>& agents);
Json new_session_json(const service::NewSessionResult& result);
Json load_session_json(const service::LoadSessionResult& result);
Json session_mode_state_json(const acp::SessionModeState& state);
// The flat mode list of get_session_modes (snake_case keys, description null when absent), and the
// single "ask" mode it answers when the service has no modes to give.
nlohmann::ordered_json session_mode_list_json(const acp::SessionModeState& state);
nlohmann::ordered_json fallback_session_modes_json();

}  // namespace quarn::agent
