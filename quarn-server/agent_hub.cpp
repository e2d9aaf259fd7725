// The hub: the sidecar's serving loop. It is one agent toward the desktop program on our standard
// streams (AgentDemux answers it) and relays, through one message loop, everything the child
// agents send toward the desktop program (their ClientMux handlers queue it as AgentMessages).
//
// Threads: the hub thread (the caller's) runs the desktop connection, every handler task and the
// message loop; a small pool runs the standard-error watchers and blocking descriptor work; each
// agent instance has a thread of its own. The loop makes notification calls itself, in the order
// it receives them, so session updates reach the desktop program in the order each child sent
// them; requests (files, permissions, extension calls) get a task each, so one that waits for the
// user holds up nothing else.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "acp/agent_side.h"
#include "acp/methods.h"
#include "base/race.h"
#include "platform/process_job.h"
#include "quarn-server/acp_hub.h"
#include "quarn-server/agent_demux.h"
#include "quarn-server/agent_message.h"
#include "quarn-server/client_mux.h"
#include "quarn-server/instance_runner.h"
#include "quarn-server/logging.h"
#include "quarn-server/terminal/terminal.h"
#include "quarn-server/traffic_log.h"

namespace quarn_server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSharedThreads = 4;
constexpr int kInstanceExitWaitMs = 3000;

template <class Request, class Response>
using Call = asio::awaitable<base::Result<Response>> (acp::AgentSideConnection::*)(Request) const;

// One request toward the desktop program, answered on the producer's reply; a reply nobody waits
// for any more is dropped.
template <class Request, class Response>
asio::awaitable<void> relay(acp::AgentSideConnection connection, Call<Request, Response> call, Request request,
                            Reply<base::Result<Response>> reply) {
  reply.send(co_await (connection.*call)(std::move(request)));
}

asio::awaitable<void> relay_ext_method(acp::AgentSideConnection connection, std::string method,
                                       base::json::RawJson params, Reply<base::Result<base::json::RawJson>> reply) {
  reply.send(co_await connection.ext_method(std::move(method), std::move(params)));
}

// The session and the `_meta` of an update's wire params, for the debug log.
std::pair<std::string, std::string> update_shown(const base::json::RawJson& params) {
  auto read = read_update_params(params.text);
  if (!read) return {std::string(), std::string("None")};
  if (read->meta_begin == read->meta_end) return {std::move(read->session_id), std::string("None")};
  return {std::move(read->session_id), params.text.substr(read->meta_begin, read->meta_end - read->meta_begin)};
}

// One session update toward the desktop program, with the loop's log lines; `notify` writes it (on
// the hub's thread or, through DesktopWriter, on an instance's). The lines of its arrival come
// before the write and the line of its outcome after it. Without the debug flag none of them is
// logged and the write waits only for the level checks. `earlier`, when set, logs what comes
// before these lines in the log.
template <class Notify>
base::Status relay_update(spdlog::logger& log, const base::json::RawJson& params, Notify&& notify,
                          const std::function<void()>& earlier = {}) {
  if (earlier) earlier();
  SPDLOG_LOGGER_INFO(&log, "[quarn-acp] 📥 AgentMessage handler: Received message");
  const bool debug = log.should_log(spdlog::level::debug);
  const auto shown = debug ? update_shown(params) : std::pair<std::string, std::string>();
  if (debug) {
    SPDLOG_LOGGER_DEBUG(&log, "[AgentMessage::SessionNotification] Forwarding to tarvel: session={}, meta={}", shown.first,
                        shown.second);
  }
  // The params go out as they stand: the instance's side has set the key in their `_meta`.
  base::Status sent = notify(acp::ParamsWriter::raw(params));
  if (debug) {
    SPDLOG_LOGGER_DEBUG(&log, "[AgentMessage::SessionNotification] Response from tarvel: session={}, result={}", shown.first,
                        sent ? std::string("Ok(())") : "Err(" + sent.error().message + ")");
  }
  return sent;
}

// Closes the desktop writer however the loop ends (also when the hub drops it unfinished).
struct CloseOnExit {
  DesktopWriter* writer;
  ~CloseOnExit() {
    if (writer != nullptr) writer->close();
  }
};

asio::awaitable<void> agent_message_loop(AgentMessageReceiver messages, acp::AgentSideConnection connection,
                                         DesktopWriter* desktop) {
  CloseOnExit closing{desktop};
  auto log = target_logger("quarn_server");
  const auto ex = co_await asio::this_coro::executor;
  SPDLOG_LOGGER_INFO(log, "[quarn-acp] 🚀 AgentMessage handler loop started, waiting for messages...");
  for (;;) {
    auto next = co_await messages.receive();
    if (!next) co_return;  // every sender is gone
    auto& kind = next->kind;
    if (auto* sn = std::get_if<AgentMessage::SessionNotification>(&kind)) {
      sn->reply.send(relay_update(*log, sn->params, [&](acp::ParamsWriter params) {
        return connection.rpc().notify(acp::methods::kSessionUpdate, params);
      }));
      continue;
    }
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] 📥 AgentMessage handler: Received message");
    if (auto* en = std::get_if<AgentMessage::ExtNotification>(&kind)) {
      en->reply.send(connection.ext_notification(en->method, en->params));
    } else if (auto* rd = std::get_if<AgentMessage::ReadTextFile>(&kind)) {
      asio::co_spawn(ex, relay(connection, &acp::AgentSideConnection::read_text_file, std::move(rd->request), std::move(rd->reply)),
                     asio::detached);
    } else if (auto* wr = std::get_if<AgentMessage::WriteTextFile>(&kind)) {
      asio::co_spawn(ex,
                     relay(connection, &acp::AgentSideConnection::write_text_file, std::move(wr->request), std::move(wr->reply)),
                     asio::detached);
    } else if (auto* perm = std::get_if<AgentMessage::RequestPermission>(&kind)) {
      asio::co_spawn(
          ex, relay(connection, &acp::AgentSideConnection::request_permission, std::move(perm->request), std::move(perm->reply)),
          asio::detached);
    } else if (auto* ext = std::get_if<AgentMessage::ExtMethod>(&kind)) {
      asio::co_spawn(ex, relay_ext_method(connection, std::move(ext->method), std::move(ext->params), std::move(ext->reply)),
                     asio::detached);
    }
  }
}

}  // namespace

void DesktopWriter::open(std::shared_ptr<acp::RpcConnection> rpc) {
  std::lock_guard lock(mutex_);
  rpc_ = std::move(rpc);
}

void DesktopWriter::close() {
  std::shared_ptr<acp::RpcConnection> gone;
  std::lock_guard lock(mutex_);
  gone = std::move(rpc_);
}

std::optional<base::Status> DesktopWriter::write_update(const base::json::RawJson& params,
                                                       const std::function<void()>& earlier) {
  std::lock_guard lock(mutex_);
  if (!rpc_) return std::nullopt;
  return relay_update(
      *log_, params,
      [&](acp::ParamsWriter writer) { return rpc_->notify_from_any_thread(acp::methods::kSessionUpdate, writer); },
      earlier);
}

// The hub's two runtimes, created once per process by run_acp_hub and never destroyed. Of external
// linkage, so that the stores stay (nothing in this file reads them again) and the runtimes stay
// reachable for leak checkers after run_acp_hub has returned.
asio::thread_pool* g_shared_pool = nullptr;
asio::io_context* g_hub_context = nullptr;

int run_acp_hub(HubContext context) {
  auto log = target_logger("quarn_server");
  if (auto ready = quarn_platform::init_process_jobs(); !ready) {
    SPDLOG_LOGGER_ERROR(log, "Agent processes cannot be kept in jobs: {}", ready.error().message);
  }
  // Both are left to the process's end, not destroyed: tasks parked in channels shared with other
  // threads may still be dropped from there and must find their executor alive. They are held by
  // globals, so that they stay reachable (and leak checkers see them as live) after this returns.
  g_shared_pool = new asio::thread_pool(kSharedThreads);
  g_hub_context = new asio::io_context(1);
  auto& shared = *g_shared_pool;
  auto& hub = *g_hub_context;
  int exit_code = 0;
  {
    auto [sender, receiver] = AgentMessageChannel::create(hub.get_executor(), kAgentMessageCapacity);
    auto desktop = std::make_shared<DesktopWriter>(log);
    auto demux = std::make_shared<AgentDemux>(
        HubServices{context.state, std::move(sender), hub.get_executor(), shared.get_executor(), desktop});
    auto opened = acp::AgentSideConnection::open(hub.get_executor(), STDIN_FILENO, STDOUT_FILENO, std::move(demux));
    if (!opened) {
      SPDLOG_LOGGER_ERROR(log, "I/O task failed: {}", opened.error().message);
      return 1;
    }
    acp::AgentSideConnection connection = *opened;
    // Before any instance thread exists: from here on they may write their updates themselves.
    connection.rpc().share_writer();
    desktop->open(connection.rpc().shared_from_this());
    std::shared_ptr<TrafficLog> traffic;
    if (context.debug) {
      if (auto created = TrafficLog::create(context.data_dir / "logs", context.start_time)) {
        traffic = std::move(*created);
        SPDLOG_LOGGER_INFO(log, "Writing ACP stream to {}", traffic->path().string());
        connection.rpc().subscribe([traffic](acp::Direction d, std::string_view line) {
          traffic->record(d == acp::Direction::incoming, line);
        });
      } else {
        SPDLOG_LOGGER_ERROR(log, "Write message stream: {}", created.error().message);
      }
    }

    asio::co_spawn(
        hub,
        [&]() -> asio::awaitable<void> {
          // Made in a statement of its own: g++ 12 destroys temporary arguments of a coroutine
          // call inside co_await twice.
          auto serving = base::race(connection.run(), agent_message_loop(std::move(receiver), connection, desktop.get()));
          auto ended = co_await std::move(serving);
          if (ended.index() == 0) {
            if (auto& status = std::get<0>(ended); !status) {
              const auto& e = status.error();
              SPDLOG_LOGGER_ERROR(log, "I/O task failed: {}",
                                  fmt::format("Error {{ code: {}, message: \"{}\", data: {} }}",
                                              e.code ? std::to_string(*e.code) : std::string("None"), e.message,
                                              e.data.empty() ? std::string("None") : e.data));
              exit_code = 1;
            }
          } else {
            SPDLOG_LOGGER_INFO(log, "Handler loop ended");
          }
        },
        [&hub](std::exception_ptr) { hub.stop(); });
    hub.run();
    desktop->close();  // the loop closes it as it ends; this covers a loop that never ran
  }
  // No terminal command outlives the sidecar either.
  terminal::TerminalManager::instance().release_all();
  // No agent outlives the hub: end every job, give the instance threads a moment to finish.
  begin_instance_shutdown();
  quarn_platform::kill_all_jobs();
  wait_for_instance_threads(kInstanceExitWaitMs);
  shared.stop();
  shared.join();
  log->flush();
  return exit_code;
}

}  // namespace quarn_server
