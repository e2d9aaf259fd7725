// The agent service handle: how the desktop program reaches its sidecar.
//
// Creating the handle starts the service thread: one thread with a single-threaded io_context on
// which the service starts the sidecar `quarn-acp-agent` in a process job, holds the Agent Client
// Protocol connection to it over its standard streams, runs one task per service command and
// serves the sidecar's requests (client_role.h). Everything else in the program talks to the
// sidecar only by queuing a command (capacity 64; a sender waits while the queue is full) and
// awaiting its one reply.
//
// The sidecar is started once and never restarted: when it dies, every waiting and every later
// request fails with the protocol library's "server shut down unexpectedly". When the service
// thread itself cannot run (the sidecar cannot be spawned), every command fails with
// "channel closed". shutdown() kills the sidecar's whole process tree (a sidecar still starting
// when it runs is ended as soon as it has started); it is idempotent and may be called from any
// thread.
//
// Thread safety: every member may be called from any thread; request() may be awaited on any
// executor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/channel.h"
#include "platform/process_job.h"
#include "base/oneshot.h"
#include "quarn/service/command_worker.h"
#include "quarn/service/service_command.h"


namespace quarn::service {

class ServiceHost;

struct ServiceOptions {
  std::filesystem::path sidecar;  // the quarn-acp-agent program
  CommandLimits limits;
  // The folder that receives the shipped agent archives; ~/.quarn/bundled-agents when empty.
  std::filesystem::path bundled_agents_target;
  // Extra variables for the sidecar, after the service's own (tests point HOME elsewhere).
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// The sidecar's environment: ours, with the service's flags, the shipped agents' folder and PATH
// (`node_dir` first, then ours) added or replaced.
std::vector<std::pair<std::string, std::string>> sidecar_environment(
    std::vector<std::pair<std::string, std::string>> inherited, const std::optional<std::filesystem::path>& node_dir,
    const std::optional<std::filesystem::path>& bundled_agents_dir);

// How often the sidecar's start is tried in all, and the pause between two tries, while the
// system refuses the fork for want of resources (EAGAIN); any other failure is final at once.
inline constexpr int kSidecarSpawnAttempts = 6;
inline constexpr std::chrono::milliseconds kSidecarSpawnPause{100};

using SidecarStart = std::expected<std::shared_ptr<quarn_platform::ProcessJob>, quarn_platform::SpawnFailure>;

// Runs `start` until it succeeds, fails other than with EAGAIN, or has been tried
// kSidecarSpawnAttempts times, `pause` apart; its last outcome.
boost::asio::awaitable<SidecarStart> start_sidecar_with_retries(std::function<SidecarStart()> start,
                                                               std::chrono::milliseconds pause = kSidecarSpawnPause);

class QuarnService {
 public:
  // Starts the service thread; fails only when the thread cannot be started.
  static base::Result<std::shared_ptr<QuarnService>> create(std::shared_ptr<ServiceHost> host, ServiceOptions options);

  ~QuarnService();
  QuarnService(const QuarnService&) = delete;
  QuarnService& operator=(const QuarnService&) = delete;

  // Queues `command` and waits for its reply; "channel closed" when the service cannot take or
  // answer it.
  template <class Cmd>
  boost::asio::awaitable<base::Result<typename Cmd::Value>> request(Cmd command) {
    using V = typename Cmd::Value;
    auto [tx, rx] = base::OneShot<base::Result<V>>::create(co_await boost::asio::this_coro::executor);
    command.reply = std::move(tx);
    // The command and the send are made in statements of their own: g++ 12 destroys a temporary
    // argument of a coroutine call inside co_await twice.
    ServiceCommand queued(std::move(command));
    auto sending = queue_command(std::move(queued));
    if (!co_await std::move(sending)) co_return base::fail(kChannelClosedText);
    auto reply = co_await rx.receive();
    if (!reply) co_return base::fail(kChannelClosedText);
    co_return std::move(*reply);
  }

  // The sending step of request(): puts `command` on the command channel behind the commands sent
  // before it, waiting without a time limit while 64 commands wait to be taken. False, with the
  // command and its reply sender dropped, once the service thread no longer takes commands.
  boost::asio::awaitable<bool> queue_command(ServiceCommand command) {
    auto sender = command_sender_;
    auto sending = sender.send(std::move(command));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  }

  // Kills the sidecar and everything it started; once (later calls only log).
  void shutdown();

  // The sidecar's process id once it runs (until shutdown).
  std::optional<pid_t> sidecar_pid() const;

  // The shared cells between the handle and the service thread.
  struct SidecarCell {
    mutable std::mutex mutex;
    std::optional<pid_t> pid;
  };
  // Lock order: the pid cell's mutex before the job cell's. The two are filled and emptied
  // together, under both locks.
  struct JobCell {
    std::mutex mutex;
    std::shared_ptr<quarn_platform::ProcessJob> job;
    bool closed = false;  // shutdown() has run: a sidecar started later is ended at once
  };

 private:
  QuarnService() = default;

  base::Channel<ServiceCommand>::Sender command_sender_;
  std::shared_ptr<SidecarCell> sidecar_pid_ = std::make_shared<SidecarCell>();
  std::atomic<bool> shutdown_called_{false};
  std::shared_ptr<JobCell> job_handle_ = std::make_shared<JobCell>();
};

}  // namespace quarn::service
