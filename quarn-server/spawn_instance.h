// Starting an agent instance: the handler of "quarn/initialize" and the one place where agent
// processes come into being.
//
// It finds the agent named by `_meta` ("quarn/agentId"), installs or updates it, starts its
// command in the user's home folder under a process job (platform/process_job.h), with a standard
// error watcher and a thread of its own, and has the child answer "initialize". That answer is
// raced against the watcher: a sign-in URL turns the reply into -32000 "Authentication required"
// (the instance stays registered, and the error's data names it under "agent_id"), a missing
// module repairs the installation and asks for another try. On success the instance is
// registered in the shared state and the child's answer returns with the instance id as its
// `_meta`. A failed update check (offline, say) only costs a warning: the installed version starts.
//
// For "claude-code" while the sidecar's environment holds QUARN_ENABLE_MODEL_PROXY (any value),
// the start-up first starts the instance's model proxy (model-proxy/model_proxy.h) on the shared
// runtime: its upstream is the ANTHROPIC_BASE_URL the agent would have had (else Anthropic's public
// API), and the agent gets the proxy's own loopback address with its access secret instead. The
// instance keeps the proxy; every failed start shuts it down, and so does the instance's runner
// once the agent has exited. The "Environment variables" log line shows the secret as "***".
//
// The whole start-up has a deadline (instance_start_limit(), below the desktop program's own
// limit): when it passes, the request fails with -32603, and whatever was started for it is ended
// and never registered, so no instance runs on that nobody can reach.
//
// Must be awaited on the hub thread: the children's death signal is tied to the thread that
// starts them, and the hub thread lives as long as the sidecar.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acp/records_agent.h"
#include "base/error.h"
#include "platform/process_job.h"
#include "quarn-server/agent_demux.h"

namespace quarn_server {

boost::asio::awaitable<base::Result<acp::InitializeResponse>> spawn_agent_instance(HubServices hub,
                                                                                  acp::InitializeRequest request);

// Whether a start of `agent_id` gets a model proxy now: "claude-code" while QUARN_ENABLE_MODEL_PROXY
// is present with a valid UTF-8 value (read anew at every start).
bool model_proxy_wanted(std::string_view agent_id);

// Starts a child, trying again after `pause` while the system answers EAGAIN (out of processes
// for the moment), ten times at most; the last outcome.
using ChildStarter =
    std::function<std::expected<std::shared_ptr<quarn_platform::ProcessJob>, quarn_platform::SpawnFailure>()>;
boost::asio::awaitable<std::expected<std::shared_ptr<quarn_platform::ProcessJob>, quarn_platform::SpawnFailure>>
start_child_with_retries(std::string agent_id, ChildStarter start, std::chrono::milliseconds pause);

// The child's environment: ours, with the command's pairs applied in order on top (a later pair
// replaces an earlier variable of the same name).
std::vector<std::pair<std::string, std::string>> agent_environment(const std::vector<std::pair<std::string, std::string>>& inherited,
                                                                   const std::vector<std::pair<std::string, std::string>>& command_env);

}  // namespace quarn_server
