// ClientMux's terminal requests: the child agent's "terminal/*" calls, served in the sidecar on
// the instance's thread by the process-wide terminal manager.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/this_coro.hpp>

#include "acp-ext/meta.h"
#include "quarn-server/client_mux.h"
#include "quarn-server/logging.h"
#include "quarn-server/terminal/terminal.h"

namespace quarn_server {
namespace {

namespace asio = boost::asio;
using terminal::TerminalManager;

// Created on first use and then shared by all instance threads; C++ guarantees that a local static
// is initialised once even when several threads arrive together.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = target_logger("quarn_server");
  return logger;
}

// The answer of output, wait and kill to an unknown id. `release_terminal` does not use it.
base::Error not_found() { return acp_ext::internal_error("Terminal not found"); }

acp::TerminalExitStatus to_record(const terminal::TerminalExitStatus& s) {
  acp::TerminalExitStatus out;
  out.exit_code = s.exit_code;
  out.signal = s.signal;
  return out;
}

// For log lines only: an exit code of 0 without a signal reads "exit_code=0, signal=None".
std::string status_text(const terminal::TerminalExitStatus& s) {
  return fmt::format("exit_code={}, signal={}", s.exit_code ? std::to_string(*s.exit_code) : "None",
                     s.signal ? *s.signal : "None");
}

void log_create(const acp::CreateTerminalRequest& r) {
  std::vector<std::string> quoted;
  // Each argument is written as a JSON string, so its borders stay visible: the two arguments `a
  // b` and `c` are logged as ["a b", "c"].
  for (const auto& a : r.args) quoted.push_back(nlohmann::json(a).dump());
  SPDLOG_LOGGER_INFO(log(), "[quarn-acp] Creating terminal locally: {} [{}]", r.command, fmt::join(quoted, ", "));
}
// The text is passed as an argument and not as the format, so braces in a command or an error
// message are printed as they are.
void log_info(const std::string& text) { SPDLOG_LOGGER_INFO(log(), "{}", text); }
void log_error(const std::string& text) { SPDLOG_LOGGER_ERROR(log(), "{}", text); }
void log_warn(const std::string& text) { SPDLOG_LOGGER_WARN(log(), "{}", text); }
void log_debug(const std::string& text) { SPDLOG_LOGGER_DEBUG(log(), "{}", text); }


}  // namespace

// Output and exit notifications of one terminal go out one at a time: the next is queued only
// after the desktop connection has taken the previous one, so they arrive in order. A notification
// the hub can no longer take (its loop has ended) is logged here, once, and is lost; what the
// desktop connection made of one that it took is not the terminal's concern.
terminal::TerminalNotifier terminal_notifier(AgentMessageSender messages, InChannelCount in_channel) {
  // The captures live in the closure, not in the coroutine's frame, so whoever calls the notifier
  // must keep it alive until the awaitable has completed. `note` is taken by value and stays valid
  // across the suspensions.
  return [messages, in_channel](nlohmann::json note) mutable -> asio::awaitable<base::Status> {
    auto method = note.find("method");
    auto params = note.find("params");
    if (method == note.end() || !method->is_string()) co_return base::fail("Missing method in notification");
    if (params == note.end()) co_return base::fail("Missing params in notification");
    base::json::RawJson text;
    // Compact, with non-ASCII characters left as they are. Invalid UTF-8 becomes the replacement
    // character; with the default handler, `dump` would throw on it.
    text.text = params->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // While this notification is on its way the instance's count is above zero, so a session
    // update sent after it takes the channel too and cannot overtake it.
    const InChannel on_the_way(in_channel);
    auto [reply, answer] = base::OneShot<base::Status>::create(co_await asio::this_coro::executor);
    // The names carry an underscore of their own ("_quarn/terminal_output"); the desktop
    // connection adds the extension underscore, so they travel as "__quarn/..." and reach the
    // desktop's extension handler with one.
    std::string name = method->get<std::string>();
    AgentMessage message{AgentMessage::ExtNotification{std::move(name), std::move(text), std::move(reply)}};
    auto sent = co_await messages.send(std::move(message));
    if (!sent) {
      log_error(fmt::format("[quarn-acp] Failed to send terminal notification: {}", sent.error().message));
      co_return base::Status{};
    }
    (void)co_await answer.receive();
    co_return base::Status{};
  };
}

asio::awaitable<base::Result<acp::CreateTerminalResponse>> ClientMux::create_terminal(acp::CreateTerminalRequest request) {
  log_create(request);
  terminal::CreateTerminal create;
  // When a name is repeated, the later entry wins: A=1 followed by A=2 gives the terminal A=2.
  for (auto& v : request.env) create.env.insert_or_assign(std::move(v.name), std::move(v.value));
  // Defaults only, set after the child's own variables and never replacing them: with PAGER=less
  // in the request, PAGER stays less and GIT_PAGER becomes cat. A real pager would stop and wait
  // for a key that nobody presses.
  for (const char* name : {"GIT_PAGER", "PAGER"}) create.env.try_emplace(name, "cat");
  // Makes git fail instead of asking for credentials on the terminal, where the command would
  // hang.
  create.env.try_emplace("GIT_TERMINAL_PROMPT", "0");
  // The request's own folder comes first, then the one the state keeps for the session. With
  // neither, `cwd` stays unset in what the manager receives.
  if (request.cwd) {
    create.cwd = *request.cwd;
  } else if (auto cwd = state_.state_get_session_cwd(request.session_id)) {
    log_info(fmt::format("[quarn-acp] Using workspace as default cwd: {}", cwd->string()));
    create.cwd = *cwd;
  }
  create.command = std::move(request.command);
  create.args = std::move(request.args);
  create.output_byte_limit = request.output_byte_limit;
  create.owner = instance_id_.str();
  // The executor is fetched first so that the notifier temporary is not part of a co_await
  // expression, whose temporaries g++ 12 may destroy twice.
  const auto ex = co_await asio::this_coro::executor;
  // The notifier shares this mux's counter, which ties the terminal's notifications into the order
  // of the session updates. It holds its own copies of the sender and the counter, so it does not
  // refer back to the mux.
  auto id = TerminalManager::instance().create_terminal(std::move(create), ex, terminal_notifier(messages_, in_channel_));
  if (!id) {
    log_error(fmt::format("[quarn-acp] Failed to create terminal: {}", id.error().message));
    co_return base::fail(acp_ext::internal_error(id.error().message));
  }
  log_info(fmt::format("[quarn-acp] Terminal created: {}", *id));
  acp::CreateTerminalResponse response;
  response.terminal_id = *id;
  co_return response;
}

asio::awaitable<base::Result<acp::TerminalOutputResponse>> ClientMux::terminal_output(acp::TerminalOutputRequest request) {
  log_debug(fmt::format("[quarn-acp] Getting terminal output: {}", request.terminal_id));
  auto term = TerminalManager::instance().get_terminal(request.terminal_id);
  if (!term) {
    log_error(fmt::format("[quarn-acp] Terminal not found: {}", request.terminal_id));
    co_return base::fail(not_found());
  }
  // Output, truncation flag and exit status come from one snapshot, so they belong together. The
  // exit status is left out of the answer when the snapshot has none.
  auto snap = term->output_snapshot();
  acp::TerminalOutputResponse response;
  response.output = std::move(snap.output);
  response.truncated = snap.truncated;
  if (snap.exit_status) response.exit_status = to_record(*snap.exit_status);
  co_return response;
}

asio::awaitable<base::Result<acp::ReleaseTerminalResponse>> ClientMux::release_terminal(
    acp::ReleaseTerminalRequest request) {
  log_info(fmt::format("[quarn-acp] Releasing terminal: {}", request.terminal_id));
  // The answer is a success whatever the manager does with the id, so a child gets no "Terminal
  // not found" here.
  TerminalManager::instance().release_terminal(request.terminal_id);
  co_return acp::ReleaseTerminalResponse{};
}

asio::awaitable<base::Result<acp::WaitForTerminalExitResponse>> ClientMux::wait_for_terminal_exit(
    acp::WaitForTerminalExitRequest request) {
  const std::string id = request.terminal_id;
  log_info(fmt::format("[quarn-acp] Waiting for terminal exit: {}", id));
  auto term = TerminalManager::instance().get_terminal(id);
  if (!term) co_return base::fail(not_found());
  // Suspends this coroutine, not the thread, so the instance's other work goes on while the
  // command runs.
  auto status = co_await term->wait_for_exit();
  log_info(fmt::format("[quarn-acp] Terminal {} exited: {}", id, status_text(status)));
  log_info(fmt::format("[quarn-acp] DEBUG: Terminal {} exited, checking for tool call mapping", id));
  // Looked up for the log only; the answer does not depend on it. An entry exists only if
  // `note_update` has seen the terminal in a tool call's content, so a command that ends before
  // the child reports it has no mapping yet.
  if (auto call = state_.state_get_terminal_tool_call(id)) {
    auto agent = state_.state_get_instance_agent(call->instance_id);
    log_info(fmt::format("[quarn-acp] DEBUG: Found mapping - terminal={}, tool_call={}, agent={}, session={}", id,
                         call->tool_call_id, agent ? agent->str() : "None", call->session_id));
    log_info(fmt::format("[quarn-acp] DEBUG: Waiting to see if agent sends completion update for tool_call={}",
                         call->tool_call_id));
  } else {
    log_info(fmt::format(
        "[quarn-acp] DEBUG: No mapping found for terminal {} (normal if agent doesn't use terminals or already processed)",
        id));
  }
  acp::WaitForTerminalExitResponse response;
  response.exit_code = status.exit_code;
  response.signal = status.signal;
  co_return response;
}

asio::awaitable<base::Result<acp::KillTerminalCommandResponse>> ClientMux::kill_terminal_command(
    acp::KillTerminalCommandRequest request) {
  log_info(fmt::format("[quarn-acp] Killing terminal: {}", request.terminal_id));
  auto term = TerminalManager::instance().get_terminal(request.terminal_id);
  if (!term) co_return base::fail(not_found());
  // A failed kill is logged as a warning and still answered with success, as the process may
  // simply have ended first. The terminal is not released here; that takes a separate
  // `release_terminal` call.
  if (term->kill_process()) {
    log_info(fmt::format("[quarn-acp] Terminal {} killed successfully", request.terminal_id));
  } else {
    log_warn(fmt::format("[quarn-acp] Failed to kill terminal {} (may have already exited)", request.terminal_id));
  }
  co_return acp::KillTerminalCommandResponse{};
}

}  // namespace quarn_server
