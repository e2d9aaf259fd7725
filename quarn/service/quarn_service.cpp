#include "quarn/service/quarn_service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "acp/client_side.h"
#include "base/blocking_pool.h"
#include "base/text.h"
#include "platform/process_job.h"
#include "quarn/backup/backup_store.h"
#include "quarn/framework/log.h"
#include "quarn/service/client_role.h"
#include "quarn/service/file_access.h"
#include "quarn/service/pending_permissions.h"
#include "quarn/service/routing.h"
#include "quarn/service/service_host.h"
#include "quarn/service/shipped_runtime.h"

namespace quarn::service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = framework::log;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::size_t kCommandCapacity = 64;

void set_var(Env& env, const std::string& name, std::string value) {
  for (auto& [k, v] : env) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(name, std::move(value));
}

std::optional<std::string> get_var(const Env& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Env own_environment() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// After a read that got something, the reader lets the sidecar's lines gather for this long before
// it reads again. The sidecar logs every message it relays in debug mode, one write per line, and a
// write that finds the reader waiting has to wake it: a replay of 2,000 messages spent two fifths
// of the sidecar's time in those writes. A write that finds no reader waiting is a copy into the
// pipe; an idle pipe still wakes the reader at its first line.
constexpr std::chrono::milliseconds kStderrGather{2};
// Room for the lines of a burst while the reader gathers (the pipe's default is 64 KiB).
constexpr int kStderrPipeBytes = 1024 * 1024;

// Every line the sidecar writes to its standard error goes to our log. The pipe is read as bytes
// and drained to its end: a line that is not valid UTF-8 is logged with replacement characters
// rather than ending the reader, which would leave the sidecar blocked on a full pipe.
void pump_sidecar_stderr(int fd) {
  // Best effort: a smaller pipe only blocks the sidecar for a moment when it is full.
  (void)::fcntl(fd, F_SETPIPE_SZ, kStderrPipeBytes);
  std::string pending;
  char buffer[65536];
  const auto emit_line = [](std::string_view line) {
    const auto text = base::lossy_utf8(line);
    log::info(kServiceTarget, "[QUARN-AGENT] {}", base::trim_white_space(text));
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      log::error(kServiceTarget, "[QUARN-AGENT] Error reading stderr: {}",
                 std::error_code(errno, std::generic_category()).message());
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      emit_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    std::this_thread::sleep_for(kStderrGather);
  }
  if (!pending.empty()) emit_line(pending);
  ::close(fd);
}

asio::awaitable<void> run_acp_connection_io(acp::ClientSideConnection connection) {
  log::info(kServiceTarget, "[QUARN] ACP connection IO handler started");
  auto done = co_await connection.run();
  if (done) {
    log::info(kServiceTarget, "[QUARN] ACP connection IO handler completed");
  } else {
    log::error(kServiceTarget, "[QUARN] ACP connection IO handler error: {}", done.error().message);
  }
}

struct ServiceThreadInputs {
  std::shared_ptr<ServiceHost> host;
  ServiceOptions options;
  std::shared_ptr<QuarnService::SidecarCell> pid_cell;
  std::shared_ptr<QuarnService::JobCell> job_cell;
};

asio::awaitable<void> run_agent_service(ServiceThreadInputs inputs, base::Channel<ServiceCommand>::Receiver commands,
                                        base::BlockingPool& pool) {
  auto ex = co_await asio::this_coro::executor;
  auto& host = *inputs.host;
  Env inherited = own_environment();

  // The shipped Node.js runtime and agent archives; failures are logged and the start goes on.
  std::optional<fs::path> node_dir;
  std::optional<fs::path> agents_target;
  auto resources = host.resource_dir();
  const std::string own_path = get_var(inherited, "PATH").value_or("");
  if (resources) {
    auto resource_dir = std::make_shared<fs::path>(*resources);
    auto path_text = std::make_shared<std::string>(own_path);
    // Each pool task is made in a statement of its own: g++ 12 destroys a temporary argument of a
    // coroutine call inside co_await twice, and the closure's shared pointers with it.
    auto load = pool.run([resource_dir, path_text] { return ShippedNodeRuntime::load(*resource_dir, *path_text); });
    auto node = co_await std::move(load);
    if (node) {
      node_dir = node->node_path.parent_path();
      log::info(kServiceTarget, "[QUARN] Adding bundled Node.js to PATH: {}", base::lossy_utf8(node_dir->string()));
    } else {
      log::warn(kServiceTarget, "[QUARN] Bundled Node.js not available");
    }
  } else {
    log::warn(kServiceTarget, "[QUARN] Bundled Node.js not available");
  }
  if (!inputs.options.bundled_agents_target.empty()) {
    agents_target = inputs.options.bundled_agents_target;
  } else if (auto root = backup::backup_root_dir()) {
    agents_target = *root / "bundled-agents";
  }
  if (agents_target) {
    log::info(kServiceTarget, "[QUARN] Checking bundled agents at {}...", agents_target->string());
    base::Result<std::size_t> synced = base::fail("Failed to get resource directory");
    if (resources) {
      auto source = shipped_agents_dir(*resources);
#ifdef QUARN_DEV_AGENTS_DIR
      // Debug builds only: the archives of the same build tree when the resources hold none.
      if (std::error_code ec; !source && fs::is_directory(QUARN_DEV_AGENTS_DIR, ec)) source = fs::path(QUARN_DEV_AGENTS_DIR);
#endif
      if (!source) {
        synced = base::fail(std::move(source.error()));
      } else {
        auto from = std::make_shared<fs::path>(*source);
        auto to = std::make_shared<fs::path>(*agents_target);
        auto sync = pool.run([from, to] { return sync_shipped_agents(*from, *to); });
        synced = co_await std::move(sync);
      }
    }
    if (synced) {
      log::info(kServiceTarget, "[QUARN] Bundled agents synchronized successfully");
    } else {
      log::error(kServiceTarget, "[QUARN] Failed to synchronize bundled agents: {}", synced.error().message);
      log::error(kServiceTarget, "[QUARN] Agent functionality may be limited");
    }
    log::info(kServiceTarget, "[QUARN] Setting QUARN_BUNDLED_AGENTS_DIR: {}", agents_target->string());
  }

  quarn_platform::ProcessSpec spec;
  spec.program = inputs.options.sidecar.string();
  spec.env = sidecar_environment(std::move(inherited), node_dir, agents_target);
  for (auto& [k, v] : inputs.options.extra_env) set_var(spec.env, k, v);
  if (auto path = get_var(spec.env, "PATH"); path && (node_dir || !own_path.empty())) {
    log::info(kServiceTarget, "[QUARN] Setting PATH for quarn-acp-agent: {}", *path);
  } else {
    log::warn(kServiceTarget, "[QUARN] No PATH components available, quarn-acp-agent may fail to find Node.js");
  }

  // The sidecar's job ends with it: a sidecar that died is reaped at once, with whatever it left,
  // and the job answers shutdown from what it heard.
  quarn_platform::ChildPipes pipes;
  // A fork refused for want of resources is worth a few more tries before the service gives up.
  std::function<SidecarStart()> start = [&spec, &pipes] {
    return quarn_platform::ProcessJob::start(spec, pipes, quarn_platform::JobEnd::with_leader);
  };
  auto starting = start_sidecar_with_retries(std::move(start));
  auto job = co_await std::move(starting);
  if (!job) {
    std::cerr << "quarn-acp-agent to spawn: " << job.error().message() << std::endl;
    co_return;
  }
  const pid_t pid = (*job)->pid();
  log::info(kServiceTarget, "[QUARN] quarn-acp-agent spawned (pid={})", pid);
  // The pid and its job are published together (in the order shutdown() takes the locks), so a
  // shutdown finds both or neither; one that came first has closed the cell, and the sidecar goes
  // at once. From here the cell owns the job: whoever takes it out closes it.
  std::shared_ptr<quarn_platform::ProcessJob> started = std::move(*job);
  bool too_late = false;
  {
    std::lock_guard pid_lock(inputs.pid_cell->mutex);
    std::lock_guard job_lock(inputs.job_cell->mutex);
    too_late = inputs.job_cell->closed;
    if (!too_late) {
      inputs.pid_cell->pid = pid;
      inputs.job_cell->job = std::move(started);
    }
  }
  if (too_late) {
    log::warn(kServiceTarget, "[QUARN] Shutdown came before quarn-acp-agent started: terminating PID {}", pid);
    if (auto killed = started->terminate(); !killed) {
      log::warn(kServiceTarget, "[QUARN] Failed to terminate Job Object: {}", killed.error().message);
    }
    for (int fd : {pipes.stdin_fd, pipes.stdout_fd, pipes.stderr_fd}) ::close(fd);
    co_return;
  }
  log::info(kServiceTarget, "[QUARN] ✅ Created Job Object for PID {}", pid);

  std::thread(pump_sidecar_stderr, pipes.stderr_fd).detach();

  auto routing = std::make_shared<RoutingMaps>();
  auto client = std::make_shared<TarvelClient>(ex, pool, host, routing, PendingPermissions::global());
  auto connection = acp::ClientSideConnection::open(ex, pipes.stdout_fd, pipes.stdin_fd, client);
  if (!connection) {
    std::cerr << "quarn-acp-agent connection: " << connection.error().message << std::endl;
    co_return;
  }
  asio::co_spawn(ex, run_acp_connection_io(*connection), asio::detached);

  auto context = std::make_shared<WorkerContext>(
      WorkerContext{*connection, routing, PendingPermissions::global(), inputs.options.limits});
  for (;;) {
    auto command = co_await commands.receive();
    if (!command) break;
    asio::co_spawn(ex, handle_service_command(std::move(*command), context), asio::detached);
  }
  // Nobody can send commands any more: the sidecar goes with the service, its pid with its job.
  std::shared_ptr<quarn_platform::ProcessJob> last;
  {
    std::lock_guard pid_lock(inputs.pid_cell->mutex);
    std::lock_guard job_lock(inputs.job_cell->mutex);
    inputs.pid_cell->pid.reset();
    last = std::move(inputs.job_cell->job);
  }
  if (last) (void)last->terminate();
}

void service_runtime_thread(ServiceThreadInputs inputs, std::shared_ptr<asio::io_context> io,
                            base::Channel<ServiceCommand>::Receiver commands) {
  // The pool outlives the io_context's tasks: a file operation still running when the service ends
  // hands its result to a stopped io_context, never to a destroyed one.
  base::BlockingPool pool(2);
  // The client role refers to the host until the last task is gone, after the main task.
  auto host = inputs.host;
  asio::co_spawn(*io, run_agent_service(std::move(inputs), std::move(commands), pool),
                 [io](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       std::cerr << "[QUARN] agent service failed: " << e.what() << std::endl;
                     } catch (...) {
                     }
                   }
                   // The main task has ended: every task still alive on the thread goes with it.
                   io->stop();
                 });
  try {
    io->run();
  } catch (const std::exception& e) {
    std::cerr << "[QUARN] agent service thread failed: " << e.what() << std::endl;
  }
  pool.join();
  io.reset();
  host.reset();
}

}  // namespace

asio::awaitable<SidecarStart> start_sidecar_with_retries(std::function<SidecarStart()> start,
                                                         std::chrono::milliseconds pause) {
  auto job = start();
  for (int attempt = 1; !job && job.error().os_error == EAGAIN && attempt < kSidecarSpawnAttempts; ++attempt) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    job = start();
  }
  co_return job;
}

Env sidecar_environment(Env inherited, const std::optional<fs::path>& node_dir,
                        const std::optional<fs::path>& bundled_agents_dir) {
  Env env = std::move(inherited);
  set_var(env, "QUARN_DEBUG", "1");
  set_var(env, "USE_LOCAL_CODEX", "1");
  set_var(env, "QUARN_ENABLE_MODEL_PROXY", "1");
  if (bundled_agents_dir) set_var(env, "QUARN_BUNDLED_AGENTS_DIR", base::lossy_utf8(bundled_agents_dir->string()));
  std::vector<std::string> components;
  if (node_dir) components.push_back(base::lossy_utf8(node_dir->string()));
  if (auto own = get_var(env, "PATH"); own && !own->empty() && base::lossy_utf8(*own) == *own) components.push_back(*own);
  if (!components.empty()) {
    std::string joined = components[0];
    for (std::size_t i = 1; i < components.size(); ++i) joined += ":" + components[i];
    set_var(env, "PATH", std::move(joined));
  }
  return env;
}

base::Result<std::shared_ptr<QuarnService>> QuarnService::create(std::shared_ptr<ServiceHost> host,
                                                                  ServiceOptions options) {
  // A write to the sidecar's standard input after it died must fail with EPIPE, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  auto io = std::make_shared<asio::io_context>(1);
  auto [sender, receiver] = base::Channel<ServiceCommand>::create(io->get_executor(), kCommandCapacity);
  std::shared_ptr<QuarnService> service(new QuarnService());
  ServiceThreadInputs inputs{std::move(host), std::move(options), service->sidecar_pid_, service->job_handle_};
  try {
    std::thread(service_runtime_thread, std::move(inputs), io, std::move(receiver)).detach();
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("Failed to start the agent service thread: {}", e.what()));
  }
  service->command_sender_ = std::move(sender);
  return service;
}

QuarnService::~QuarnService() = default;

std::optional<pid_t> QuarnService::sidecar_pid() const {
  std::lock_guard lock(sidecar_pid_->mutex);
  return sidecar_pid_->pid;
}

void QuarnService::shutdown() {
  if (shutdown_called_.exchange(true)) {
    log::debug(kServiceTarget, "[QUARN] Shutdown already called, skipping");
    return;
  }
  log::info(kServiceTarget, "[QUARN] Starting shutdown...");
  std::lock_guard pid_lock(sidecar_pid_->mutex);
  const auto pid = std::exchange(sidecar_pid_->pid, std::nullopt);
  // The cell closes whether or not the sidecar runs yet: a sidecar started after this is ended by
  // the service thread as soon as it has started.
  std::shared_ptr<quarn_platform::ProcessJob> job;
  {
    std::lock_guard job_lock(job_handle_->mutex);
    job = std::move(job_handle_->job);
    job_handle_->closed = true;
  }
  // The pid and its job are published and taken together, so a pid always comes with its job.
  if (pid && job) {
    if (auto killed = job->terminate(); killed) {
      log::info(kServiceTarget, "[QUARN] Successfully terminated Job Object for PID {}", *pid);
    } else {
      log::warn(kServiceTarget, "[QUARN] Failed to terminate Job Object: {}", killed.error().message);
    }
    // Dropping the job lets its guardian reap the sidecar and whatever is left of its tree.
  } else {
    log::debug(kServiceTarget, "[QUARN] No process to shutdown (already cleaned up or never started)");
  }
  log::info(kServiceTarget, "[QUARN] Shutdown complete");
}

}  // namespace quarn::service
