#include "quarn-server/instance_runner.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/client_side.h"
#include "acp/rpc_error.h"
#include "acp-ext/notifications.h"
#include "base/race.h"
#include "base/retirable_context.h"
#include "model-proxy/model_proxy.h"
#include "platform/process_job.h"
#include "quarn-server/client_mux.h"
#include "quarn-server/logging.h"
#include "quarn-server/terminal/terminal.h"

namespace quarn_server {

namespace asio = boost::asio;

namespace {

std::mutex g_threads_mutex;
std::condition_variable g_threads_changed;
std::size_t g_threads = 0;
std::atomic<bool> g_shutting_down{false};

std::string outcome_flag(const base::Status& s) { return s ? "true" : "false"; }

// Its agent is gone: the proxy stops serving and the runner lets go of it.
void shut_proxy_down(std::shared_ptr<model_proxy::ModelProxy>& proxy) {
  if (!proxy) return;
  model_proxy::model_proxy_shutdown(*proxy);
  proxy.reset();
}

// Completes once the child process has ended: its pidfd turns readable.
asio::awaitable<void> child_exit(std::shared_ptr<quarn_platform::ProcessJob> child) {
  auto ex = co_await asio::this_coro::executor;
  const int fd = child->exit_descriptor() >= 0 ? ::dup(child->exit_descriptor()) : -1;
  if (fd >= 0) {
    asio::posix::stream_descriptor exit_fd(ex, fd);
    boost::system::error_code ec;
    co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // No pidfd from this kernel: look now and then.
  asio::steady_timer tick(ex);
  while (!child->exit_status()) {
    tick.expires_after(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> prompt_with_cancel(acp::ClientSideConnection connection, acp::PromptRequest request,
                                         std::shared_ptr<CancelSignal> cancel,
                                         Reply<base::Result<acp::PromptResponse>> reply) {
  const std::string session_id = request.session_id;
  // Each race below is made in a statement of its own: g++ 12 destroys temporary arguments of a
  // coroutine call inside co_await twice (and may leak a copy passed by value there).
  auto racing = base::race(connection.prompt(std::move(request)), cancel->wait());
  auto won = co_await std::move(racing);
  if (won.index() == 0) {
    auto& outcome = std::get<0>(won);
    // The child went away mid-prompt: the reply is left unanswered, which its requester reads as
    // "cancelled", the stop reason of a turn the agent never finished.
    if (!outcome && outcome.error() == acp::connection_closed()) co_return;
    reply.send(std::move(outcome));
    co_return;
  }
  SPDLOG_LOGGER_INFO(target_logger("quarn_server"), "[quarn-acp] Prompt cancelled for session {}", session_id);
  reply.send(cancelled_prompt_response());
}

// "session/cancel" never waits at the child (a notification is only queued), so nothing on this
// lane can be held up by a request the child leaves unanswered.
asio::awaitable<void> serve_cancels(acp::ClientSideConnection connection, CancelRequestChannel::Receiver cancels) {
  auto log = target_logger("quarn_server");
  for (;;) {
    auto next = co_await cancels.receive();
    if (!next) co_return;
    const std::string& session_id = next->notification.session_id;
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] Sending cancel notification to Claude Code CLI for session {}", session_id);
    auto sent = connection.cancel(next->notification);
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] Cancel notification to Claude Code CLI completed: session={} result={}",
                       session_id, outcome_flag(sent));
    next->reply.send(std::move(sent));
  }
}

// The queue, in order. Returns when the queue has closed (every handle let go).
asio::awaitable<void> serve_requests(acp::ClientSideConnection connection, InstanceRequestChannel::Receiver& requests,
                                     ClientMux& mux) {
  auto log = target_logger("quarn_server");
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await requests.receive();
    if (!next) co_return;
    auto& kind = next->kind;
    if (auto* init = std::get_if<InstanceRequest::Initialize>(&kind)) {
      init->reply.send(co_await connection.initialize(std::move(init->request)));
    } else if (auto* auth = std::get_if<InstanceRequest::Authenticate>(&kind)) {
      auth->reply.send(co_await connection.authenticate(std::move(auth->request)));
    } else if (auto* created = std::get_if<InstanceRequest::NewSession>(&kind)) {
      auto answer = co_await connection.new_session(std::move(created->request));
      // Resumed as the answer is read, before the child's next line: what it sends after the
      // answer waits until the hub has passed the answer on.
      if (created->answered) mux.hold_until(std::move(created->answered), ex);
      created->reply.send(std::move(answer));
    } else if (auto* loaded = std::get_if<InstanceRequest::LoadSession>(&kind)) {
      auto answer = co_await connection.load_session(std::move(loaded->request));
      if (loaded->answered) mux.hold_until(std::move(loaded->answered), ex);
      loaded->reply.send(std::move(answer));
    } else if (auto* mode = std::get_if<InstanceRequest::SetSessionMode>(&kind)) {
      mode->reply.send(co_await connection.set_session_mode(std::move(mode->request)));
    } else if (auto* model = std::get_if<InstanceRequest::SetSessionModel>(&kind)) {
      model->reply.send(co_await connection.set_session_model(std::move(model->request)));
    } else if (auto* ext = std::get_if<InstanceRequest::ExtMethod>(&kind)) {
      SPDLOG_LOGGER_INFO(log, "[quarn-acp] 📤 Forwarding ext_method '{}' to agent", ext->method);
      auto forwarding = connection.ext_method(ext->method, std::move(ext->params));
      auto outcome = co_await std::move(forwarding);
      SPDLOG_LOGGER_INFO(log, "[quarn-acp] 📥 ext_method '{}' result: {}", ext->method, outcome ? "true" : "false");
      ext->reply.send(std::move(outcome));
    } else if (auto* prompt = std::get_if<InstanceRequest::Prompt>(&kind)) {
      if (prompt->cancel->fired()) {
        // Cancelled while it waited in the queue: the child never sees it.
        SPDLOG_LOGGER_INFO(log, "[quarn-acp] Prompt cancelled for session {}", prompt->request.session_id);
        prompt->reply.send(cancelled_prompt_response());
        continue;
      }
      SPDLOG_LOGGER_INFO(log, "[quarn-acp] 📥 Prompt request received for session {}, forwarding to Claude Code CLI",
                         prompt->request.session_id);
      asio::co_spawn(ex, prompt_with_cancel(connection, std::move(prompt->request), std::move(prompt->cancel), std::move(prompt->reply)),
                     asio::detached);
    }
  }
}

asio::awaitable<void> run_agent_instance(RunnerInputs& in) {
  auto log = target_logger("quarn_server");
  const auto ex = co_await asio::this_coro::executor;
  auto mux = std::make_shared<ClientMux>(in.state, in.messages, in.instance_id, in.desktop);
  auto opened = acp::ClientSideConnection::open(ex, in.child_stdout, in.child_stdin, mux);
  in.child_stdout = in.child_stdin = -1;  // the connection owns them now (or has closed them)
  if (!opened) {
    SPDLOG_LOGGER_ERROR(log, "Failed to connect to agent instance {}: {}", in.instance_id, opened.error().message);
    in.child->terminate();
  } else {
    acp::ClientSideConnection connection = *opened;
    auto input_ended = std::make_shared<CancelSignal>();
    asio::co_spawn(ex, connection.run(), [input_ended](std::exception_ptr, base::Status) { input_ended->fire(); });
    asio::co_spawn(ex, serve_cancels(connection, std::move(in.cancels)), asio::detached);
    auto serving = base::race(serve_requests(connection, in.requests, *mux), child_exit(in.child));
    auto ended = co_await std::move(serving);
    if (ended.index() == 0) {
      // Nobody holds the instance any more: it is not wanted, so its tree goes too.
      in.child->terminate();
    } else {
      // The child has ended, but what it wrote just before may still sit in the pipe: read it to
      // the end (a helper of the child may hold the pipe open, so not for ever).
      asio::steady_timer grace(ex, std::chrono::seconds(2));
      boost::system::error_code ec;
      auto draining = base::race(input_ended->wait(), grace.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      (void)co_await std::move(draining);
    }
    connection.rpc().close();
  }

  // The exit steps: the child has ended or is being killed.
  auto exited = child_exit(in.child);
  co_await std::move(exited);
  const int exit_code = in.child->wait_exit().shell_code();
  in.thread->ended = true;
  if (g_shutting_down) {
    SPDLOG_LOGGER_DEBUG(log, "Agent instance {} ended with the sidecar", in.instance_id);
    shut_proxy_down(in.proxy);
    in.state.state_remove_instance(in.instance_id);
    co_return;
  }
  if (!in.state.state_get_instance(in.instance_id)) {
    SPDLOG_LOGGER_DEBUG(log, "Agent instance {} was already explicitly destroyed, skipping exit notification",
                        in.instance_id);
    shut_proxy_down(in.proxy);
    co_return;
  }
  if (exit_code != 0) {
    SPDLOG_LOGGER_ERROR(log, "Agent instance {} exited with non-zero code: {}", in.instance_id, exit_code);
  } else {
    SPDLOG_LOGGER_INFO(log, "Agent instance {} exited successfully", in.instance_id);
  }
  // A signal death reads in the shell's convention (128 + signal), so the update always has a code.
  std::string params = acp_ext::agent_instance_update_params(acp_ext::AgentInstanceUpdateNotification{
      .agent_instance_id = in.instance_id, .update = acp_ext::AgentInstanceExit{exit_code}, .meta = std::nullopt});
  std::string method(acp_ext::kAgentInstanceUpdateMethod);
  base::json::RawJson body{std::move(params)};
  (void)co_await mux->ext_notification(std::move(method), std::move(body));
  // The desktop program hears of the exit first; then the proxy stops and the instance goes.
  shut_proxy_down(in.proxy);
  in.state.state_remove_instance(in.instance_id);
}

std::string thread_name() {
  std::ostringstream out;
  out << "ThreadId(" << std::this_thread::get_id() << ")";
  return out.str();
}

}  // namespace

void start_instance_thread(RunnerInputs inputs) {
  {
    std::lock_guard lock(g_threads_mutex);
    ++g_threads;
  }
  std::thread([in = std::move(inputs)]() mutable {
    // A task still waiting when the runner ends (a handler of the child's request waiting for the
    // desktop program, say) is parked in a channel shared with other threads, which may wake or drop
    // it later. The retired context runs nothing more and lives until the last such waiter is gone.
    auto context = std::make_shared<base::RetirableContext>();
    base::RetirableContext* running = context.get();
    asio::co_spawn(base::retirable_executor(context), run_agent_instance(in), [running](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          SPDLOG_LOGGER_ERROR(target_logger("quarn_server"), "Agent instance runner failed: {}", e.what());
        }
      }
      running->stop();
    });
    context->run();
    in.thread->ended = true;
    // A runner that stopped early must not leave its instance registered.
    if (auto gone = in.state.state_get_instance(in.instance_id); gone && gone->thread == in.thread) {
      in.state.state_remove_instance(in.instance_id);
    }
    in.child->terminate();
    shut_proxy_down(in.proxy);
    // So do the terminal commands it started, however the instance ended.
    terminal::TerminalManager::instance().release_owned_by(in.instance_id.str());
    // What the thread owns goes before it says it is done.
    in.requests = InstanceRequestChannel::Receiver();
    in.cancels = CancelRequestChannel::Receiver();
    in.messages = AgentMessageSender();
    in.desktop.reset();
    in.child.reset();
    context->retire();
    context.reset();
    SPDLOG_LOGGER_INFO(target_logger("quarn_server"), "Worker thread {} exiting", thread_name());
    // Told under the lock: the hub, once it sees no thread left, may end the process and destroy
    // the condition variable, which a notification after the unlock could still be touching.
    std::lock_guard lock(g_threads_mutex);
    --g_threads;
    g_threads_changed.notify_all();
  }).detach();
}

void begin_instance_shutdown() { g_shutting_down = true; }

std::size_t running_instance_threads() {
  std::lock_guard lock(g_threads_mutex);
  return g_threads;
}

void wait_for_instance_threads(int timeout_ms) {
  std::unique_lock lock(g_threads_mutex);
  g_threads_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_threads == 0; });
}

}  // namespace quarn_server
