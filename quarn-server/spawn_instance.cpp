#include "quarn-server/spawn_instance.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acp-ext/meta.h"
#include "acp/rpc_error.h"
#include "base/race.h"
#include "model-proxy/model_proxy.h"
#include "platform/process_job.h"
#include "quarn-server/agent_descriptors/agent_descriptor.h"
#include "quarn-server/agent_descriptors/node_package.h"
#include "quarn-server/agent_registry.h"
#include "quarn-server/env_flags.h"
#include "quarn-server/instance.h"
#include "quarn-server/instance_runner.h"
#include "quarn-server/logging.h"
#include "quarn-server/proxy_forwarder.h"
#include "quarn-server/stderr_watcher.h"
#include "system/system.h"

namespace quarn_server {

namespace asio = boost::asio;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr int kSpawnRetries = 10;
constexpr std::chrono::milliseconds kSpawnRetryPause{100};
// The model proxy's tasks get this long to start before the agent does.
constexpr std::chrono::milliseconds kProxySettle{50};

// Environment values under these names are credentials: the log shows that they are set, not
// what they are.
bool is_secret_name(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL", "AUTH", "COOKIE"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// `hidden`, when not empty, is a secret inside a value (the model proxy's access secret in its base
// URL): it shows as "***".
std::string shown_env(const Env& env, std::string_view hidden) {
  std::string out = "[";
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (i > 0) out += ", ";
    std::string value = is_secret_name(env[i].first) ? "***" : env[i].second;
    for (auto at = hidden.empty() ? std::string::npos : value.find(hidden); at != std::string::npos;
         at = value.find(hidden, at + 3)) {
      value.replace(at, hidden.size(), "***");
    }
    out += fmt::format("(\"{}\", \"{}\")", env[i].first, value);
  }
  out += "]";
  return out;
}

// A descriptor operation, run on the shared runtime: some of them block their thread.
template <class T>
asio::awaitable<T> on_shared(const HubServices& hub, asio::awaitable<T> task) {
  co_return co_await asio::co_spawn(hub.shared, std::move(task), asio::use_awaitable);
}

// The sign-in error names the agent under "agent_id" and the instance that waits to be
// authenticated under "agent_instance_id" (keys in byte order).
base::Error sign_in_error(const acp_ext::AgentId& agent_id, const acp_ext::AgentInstanceId& instance_id,
                          const std::string& url) {
  nlohmann::json data = nlohmann::json::object();
  data["agent_id"] = agent_id.str();
  data["agent_instance_id"] = instance_id.str();
  data["details"] = "Agent requires OAuth authentication";
  data["oauth_url"] = url;
  return base::Error(acp::kAuthRequired, "Authentication required", data.dump());
}

// Registers an accepted instance. Its thread may already have ended (the child died at once);
// then it must not stay registered.
void register_instance(HubServices& hub, const std::shared_ptr<AgentInstance>& instance,
                       const acp_ext::AgentId& agent_id) {
  hub.state.state_insert_instance(instance->id, instance);
  hub.state.state_set_instance_agent(instance->id, agent_id);
  if (instance->thread->ended) hub.state.state_remove_instance(instance->id);
}

// The model proxy of one start-up. Until the instance takes it over, every way out of the start-up
// shuts it down; the sign-in case hands it over too, as its instance stays registered.
class StartedProxy {
 public:
  StartedProxy() = default;
  StartedProxy(const StartedProxy&) = delete;
  StartedProxy& operator=(const StartedProxy&) = delete;
  ~StartedProxy() {
    if (proxy_ && !kept_) model_proxy::model_proxy_shutdown(*proxy_);
  }
  const std::shared_ptr<model_proxy::ModelProxy>& handle() const { return proxy_; }
  void hold(std::shared_ptr<model_proxy::ModelProxy> proxy) { proxy_ = std::move(proxy); }
  void keep() { kept_ = true; }
  void shut_down() {
    if (proxy_) model_proxy::model_proxy_shutdown(*proxy_);
  }

 private:
  std::shared_ptr<model_proxy::ModelProxy> proxy_;
  bool kept_ = false;
};

// The last value of `name` in `env`, if set and not empty.
std::optional<std::string> env_value(const Env& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [key, value] : env) {
    if (key == name) out = value;
  }
  if (out && out->empty()) out.reset();
  return out;
}

}  // namespace

bool model_proxy_wanted(std::string_view agent_id) {
  return agent_id == "claude-code" && env_present("QUARN_ENABLE_MODEL_PROXY");
}

Env agent_environment(const Env& inherited, const Env& command_env) {
  Env out = inherited;
  for (const auto& [name, value] : command_env) {
    bool replaced = false;
    for (auto& entry : out) {
      if (entry.first == name) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(name, value);
  }
  return out;
}

namespace {

// One start-up, shared by the task that does it and the request that waits for it (both on the
// hub thread).
struct StartAttempt {
  std::optional<base::Result<acp::InitializeResponse>> result;
  CancelSignal done;
  bool abandoned = false;  // the request gave up: nothing more may start or be registered
  CancelSignal abandon;
};

base::Error abandoned_start() { return acp_ext::internal_error("agent start-up abandoned"); }

// The outcome in a record of its own: a race would flatten the variant into its own.
struct Initialized {
  InitializeOutcome outcome;
};

asio::awaitable<Initialized> initialized(std::shared_ptr<AgentInstance> instance, acp::InitializeRequest request,
                                         base::Channel<std::string>::Receiver& sign_in_urls,
                                         base::Channel<bool>::Receiver& missing_module) {
  auto initializing = initialize_or_stderr_event(std::move(instance), std::move(request), sign_in_urls, missing_module);
  // Named, not a temporary of the co_await: g++ 12 would destroy that twice.
  InitializeOutcome outcome = co_await std::move(initializing);
  Initialized out{std::move(outcome)};
  co_return out;
}

asio::awaitable<base::Result<acp::InitializeResponse>> start_instance(HubServices hub, acp::InitializeRequest request,
                                                                     std::shared_ptr<StartAttempt> attempt) {
  auto log = target_logger("quarn_server");
  auto read = acp_ext::read_meta_agent_id(request.meta);
  if (!read) co_return base::fail(std::move(read.error()));
  const acp_ext::AgentId agent_id = std::move(read->agent_id);
  const std::shared_ptr<AgentDescriptor> descriptor = hub.state.state_find_descriptor(agent_id);
  if (!descriptor) {
    std::vector<std::string> ids;
    for (const auto& id : hub.state.state_list_agent_ids()) ids.push_back(id.str());
    co_return base::fail(acp_ext::internal_error(fmt::format("agent {} not found, available: {}", agent_id, fmt::join(ids, ", "))));
  }
  const acp_ext::AgentInstanceId instance_id = acp_ext::new_agent_instance_id();

  // Installation and update. Each descriptor task is made in a statement of its own: g++ 12
  // destroys a temporary argument of a coroutine call inside co_await twice.
  auto installing_check = on_shared(hub, descriptor->is_installed());
  auto installed = co_await std::move(installing_check);
  if (!installed) co_return base::fail(std::move(installed.error()));
  if (!*installed) {
    SPDLOG_LOGGER_INFO(log, "Agent '{}' not installed, starting installation", agent_id);
    auto installing = on_shared(hub, descriptor->install());
    auto done = co_await std::move(installing);
    if (!done) {
      SPDLOG_LOGGER_ERROR(log, "Failed to install agent '{}': {}", agent_id, acp::error_display_text(done.error()));
      co_return base::fail(std::move(done.error()));
    }
    SPDLOG_LOGGER_INFO(log, "Agent '{}' installed successfully", agent_id);
  } else {
    SPDLOG_LOGGER_INFO(log, "Agent '{}' is already installed", agent_id);
  }
  if (attempt->abandoned) co_return base::fail(abandoned_start());
  auto update_check = on_shared(hub, descriptor->check_update());
  auto update = co_await std::move(update_check);
  if (!update) {
    // Offline, or the release host is down: the installed version is as good as it was yesterday.
    SPDLOG_LOGGER_WARN(log, "Failed to check for updates of agent '{}': {}. Starting the installed version", agent_id,
                       acp::error_display_text(update.error()));
  } else if (*update) {
    SPDLOG_LOGGER_INFO(log, "Updating agent {}", agent_id);
    auto updating = on_shared(hub, descriptor->update());
    auto done = co_await std::move(updating);
    if (!done) co_return base::fail(std::move(done.error()));
  }

  if (attempt->abandoned) co_return base::fail(abandoned_start());
  auto command_lookup = on_shared(hub, descriptor->get_command());
  auto command = co_await std::move(command_lookup);
  if (!command) {
    const std::string cause = acp::error_display_text(command.error());
    SPDLOG_LOGGER_ERROR(log, "Failed to get command for agent {}: {}", agent_id, cause);
    co_return base::fail(acp_ext::internal_error(fmt::format("get command for agent {}: {}", agent_id, cause)));
  }

  // The model proxy: its server and both event tasks run on the shared runtime, the agent gets
  // its address (with the access secret) as ANTHROPIC_BASE_URL.
  StartedProxy proxy;
  if (model_proxy_wanted(agent_id.str())) {
    SPDLOG_LOGGER_INFO(log, "Model proxy enabled for agent '{}'", agent_id);
    // The upstream is the one the agent would have called without the proxy: a gateway of the
    // user's own is kept, and the agent's credentials may keep going there.
    const auto own_url = env_value(agent_environment(process_environment(), command->env), "ANTHROPIC_BASE_URL");
    auto initial = model_proxy::initial_proxy_config(own_url);
    if (!initial) {
      co_return base::fail(acp_ext::internal_error(fmt::format("model proxy: invalid ANTHROPIC_BASE_URL '{}': {}",
                                                               model_proxy::redact_url_text(*own_url), initial.error().message)));
    }
    auto handle = model_proxy::model_proxy_new(std::move(*initial), model_proxy::proxy_limits_from_env());
    auto listener = model_proxy::bind_model_proxy_listener(hub.shared);
    if (!listener) co_return base::fail(acp_ext::internal_error(listener.error().message));
    command->env.emplace_back("ANTHROPIC_BASE_URL",
                              model_proxy::model_proxy_base_url(listener->port, model_proxy::model_proxy_secret(*handle)));
    asio::co_spawn(hub.shared, model_proxy::run_model_proxy_server(std::move(*listener), instance_id.str(), handle),
                   asio::detached);
    asio::co_spawn(hub.shared, model_proxy::log_proxy_events(model_proxy::model_proxy_subscribe(*handle)), asio::detached);
    asio::co_spawn(hub.shared, forward_model_proxy_events(instance_id, handle, hub.messages), asio::detached);
    proxy.hold(std::move(handle));
    asio::steady_timer settle(co_await asio::this_coro::executor, kProxySettle);
    boost::system::error_code ec;
    co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    SPDLOG_LOGGER_INFO(log, "Model proxy not enabled for agent '{}'", agent_id);
  }

  // Always the home folder, whatever the descriptor says.
  command->cwd = quarn_system::home_dir();
  SPDLOG_LOGGER_INFO(log, "Setting agent working directory to: {}", command->cwd->string());
  SPDLOG_LOGGER_INFO(log, "Spawning agent '{}' (agentInstanceId={})", agent_id, instance_id);
  SPDLOG_LOGGER_INFO(log, "Command: {} {}", command->program, fmt::join(command->args, " "));
  SPDLOG_LOGGER_INFO(log, "Environment variables: {}",
                     shown_env(command->env, proxy.handle() ? model_proxy::model_proxy_secret(*proxy.handle()) : ""));
  struct stat st {};
  if (::stat(command->program.c_str(), &st) == 0) {
    SPDLOG_LOGGER_DEBUG(log, "Command executable exists: permissions={:o}, len={}", st.st_mode & 07777, st.st_size);
  } else {
    SPDLOG_LOGGER_WARN(log, "Command executable not found or not accessible: {}", command->program);
  }

  const quarn_platform::ProcessSpec spec{
      .program = command->program,
      .args = command->args,
      .env = agent_environment(process_environment(), command->env),
      .cwd = command->cwd,
  };
  if (attempt->abandoned) co_return base::fail(abandoned_start());
  quarn_platform::ChildPipes pipes;
  auto starting = start_child_with_retries(
      agent_id.str(), [&spec, &pipes] { return quarn_platform::ProcessJob::start(spec, pipes); }, kSpawnRetryPause);
  auto started = co_await std::move(starting);
  if (!started) {
    const auto& failure = started.error();
    SPDLOG_LOGGER_ERROR(log, "Failed to spawn agent '{}': {}", agent_id, failure.message());
    SPDLOG_LOGGER_ERROR(log, "Spawn error kind: {}", failure.step);
    SPDLOG_LOGGER_ERROR(log, "Spawn error raw_os_error: Some({})", failure.os_error);
    co_return base::fail(acp_ext::internal_error(fmt::format("failed to spawn agent process: {}", failure.message())));
  }
  std::shared_ptr<quarn_platform::ProcessJob> child = std::move(*started);

  const auto pid = static_cast<std::uint32_t>(child->pid());
  SPDLOG_LOGGER_INFO(log, "Spawned agent '{}' with PID {}", agent_id, pid);
  SPDLOG_LOGGER_DEBUG(log, "Agent process '{}' (PID {}) spawned successfully, waiting for stdio", agent_id, pid);

  auto [url_tx, url_rx] = base::Channel<std::string>::create(hub.shared, 1);
  auto [module_tx, module_rx] = base::Channel<bool>::create(hub.shared, 1);
  asio::co_spawn(hub.shared,
                 log_agent_stderr(StderrWatch{
                     .stderr_fd = pipes.stderr_fd,
                     .data_dir = hub.state.data_dir(),
                     .debug = hub.state.debug(),
                     .start_time = hub.state.start_time(),
                     .agent_id = agent_id.str(),
                     .instance_id = instance_id.str(),
                     .pid = pid,
                     .missing_module = std::move(module_tx),
                     .sign_in_urls = std::move(url_tx),
                 }),
                 asio::detached);

  auto [requests_tx, requests_rx] = InstanceRequestChannel::create(hub.shared, kInstanceQueueCapacity);
  auto [cancels_tx, cancels_rx] = CancelRequestChannel::create(hub.shared, kInstanceQueueCapacity);
  auto instance = std::make_shared<AgentInstance>();
  instance->id = instance_id;
  instance->job = AgentJob{pid, child};
  instance->requests = std::move(requests_tx);
  instance->cancels = std::move(cancels_tx);
  instance->thread = std::make_shared<InstanceThread>();
  start_instance_thread(RunnerInputs{
      .state = hub.state,
      .messages = hub.messages,
      .instance_id = instance_id,
      .child = child,
      .child_stdin = pipes.stdin_fd,
      .child_stdout = pipes.stdout_fd,
      .requests = std::move(requests_rx),
      .cancels = std::move(cancels_rx),
      .thread = instance->thread,
      .proxy = proxy.handle(),
      .desktop = hub.desktop,
  });
  instance->proxy = proxy.handle();

  auto initializing = base::race(initialized(instance, std::move(request), url_rx, module_rx), attempt->abandon.wait());
  auto raced = co_await std::move(initializing);
  if (raced.index() == 1 || attempt->abandoned) {
    // Nobody waits for this instance any more: it must not run on, unreachable.
    SPDLOG_LOGGER_WARN(log, "Agent '{}' (agentInstanceId={}) did not start in time; ending it", agent_id, instance_id);
    (void)child->terminate();
    co_return base::fail(abandoned_start());
  }
  InitializeOutcome outcome = std::move(std::get<0>(raced).outcome);
  // What the watcher finds from now on is only logged.
  url_rx = base::Channel<std::string>::Receiver();
  module_rx = base::Channel<bool>::Receiver();

  if (auto* answer = std::get_if<0>(&outcome)) {
    if (!*answer) co_return base::fail(std::move(answer->error()));  // dropping the handle ends the child
    acp::InitializeResponse response = std::move(**answer);
    hub.state.state_set_instance_info(
        instance_id, InstanceInfo{std::make_shared<const acp::AgentCapabilities>(response.agent_capabilities),
                                  std::make_shared<const std::vector<acp::AuthMethod>>(response.auth_methods)});
    proxy.keep();
    register_instance(hub, instance, agent_id);
    response.meta = acp_ext::meta_with_agent_instance_id(instance_id);
    co_return response;
  }
  if (auto* sign_in = std::get_if<SignInUrl>(&outcome)) {
    SPDLOG_LOGGER_WARN(log, "Agent '{}' requires OAuth authentication", agent_id);
    proxy.keep();
    register_instance(hub, instance, agent_id);
    co_return base::fail(sign_in_error(agent_id, instance_id, sign_in->url));
  }

  SPDLOG_LOGGER_ERROR(log, "Agent '{}' installation is corrupted (ERR_MODULE_NOT_FOUND), cleaning up and reinstalling",
                      agent_id);
  (void)child->terminate();
  proxy.shut_down();
  child.reset();
  instance.reset();
  const auto* node = descriptor->as_any().get<NodePackageDescriptor>();
  if (node != nullptr) {
    const auto& dir = node->config().install_dir;
    SPDLOG_LOGGER_WARN(log, "Removing corrupted installation at {}", dir.string());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) SPDLOG_LOGGER_ERROR(log, "Failed to remove corrupted installation: {}", ec.message());
  }
  SPDLOG_LOGGER_INFO(log, "Reinstalling agent '{}'", agent_id);
  // A damaged tree whose removal failed may still look installed: the node-package install would
  // keep it (as a concurrent start's), so the repair unpacks over it whatever it looks like, and
  // the answer below says what happened.
  auto reinstalling = on_shared(hub, node != nullptr ? node->reinstall() : descriptor->install());
  auto reinstalled = co_await std::move(reinstalling);
  if (!reinstalled) co_return base::fail(std::move(reinstalled.error()));
  co_return base::fail(acp_ext::internal_error(
      fmt::format("Agent '{}' installation was corrupted and has been reinstalled. Please try initializing again.", agent_id)));
}

asio::awaitable<void> run_start(HubServices hub, acp::InitializeRequest request, std::shared_ptr<StartAttempt> attempt) {
  auto starting = start_instance(std::move(hub), std::move(request), attempt);
  attempt->result = co_await std::move(starting);
  attempt->done.fire();
}

}  // namespace

asio::awaitable<base::Result<acp::InitializeResponse>> spawn_agent_instance(HubServices hub,
                                                                           acp::InitializeRequest request) {
  const auto limit = instance_start_limit();
  std::string agent_name;
  if (auto named = acp_ext::read_meta_agent_id(request.meta)) agent_name = named->agent_id.str();
  const auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<StartAttempt>();
  // The start-up runs as a task of its own, so that this request can give up on it: a start that
  // outlives the desktop program's patience would leave an instance nobody can reach.
  asio::co_spawn(ex, run_start(std::move(hub), std::move(request), attempt), asio::detached);
  asio::steady_timer deadline(ex, limit);
  boost::system::error_code ec;
  auto waiting = base::race(attempt->done.wait(), deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  (void)co_await std::move(waiting);
  if (attempt->result) co_return std::move(*attempt->result);
  attempt->abandoned = true;
  attempt->abandon.fire();
  SPDLOG_LOGGER_ERROR(target_logger("quarn_server"), "Agent '{}' did not start within {} ms; start-up abandoned",
                      agent_name, limit.count());
  co_return base::fail(acp_ext::internal_error(
      fmt::format("agent {} did not start within {} seconds", agent_name, (limit.count() + 999) / 1000)));
}

asio::awaitable<std::expected<std::shared_ptr<quarn_platform::ProcessJob>, quarn_platform::SpawnFailure>>
start_child_with_retries(std::string agent_id, ChildStarter start, std::chrono::milliseconds pause) {
  auto log = target_logger("quarn_server");
  for (int retry = 0;; ++retry) {
    auto started = start();
    if (started) co_return started;
    if (started.error().os_error == EAGAIN && retry < kSpawnRetries) {
      SPDLOG_LOGGER_WARN(log, "Resource temporarily unavailable when spawning '{}', retry {}/{} in {}ms...", agent_id,
                         retry + 1, kSpawnRetries, pause.count());
      asio::steady_timer wait(co_await asio::this_coro::executor, pause);
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (retry == kSpawnRetries) SPDLOG_LOGGER_ERROR(log, "Failed to spawn agent '{}' after {} retries", agent_id, kSpawnRetries);
    co_return started;
  }
}

}  // namespace quarn_server
