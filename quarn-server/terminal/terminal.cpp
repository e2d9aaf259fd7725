/*
 * Runs commands on pseudo terminals and carries their output across two threads. The reader thread
 * feeds the emulator, sets dirty_ and finally records exited_; the forward_output task polls both,
 * renders, stores the text for snapshots and then notifies. Three separate locks guard the
 * emulator, the reported end and the published state, and none is held while the task waits. The
 * manager's map and the running task each hold a reference, so a released terminal lives on until
 * its task has finished.
 */
#include "quarn-server/terminal/terminal.h"

#include <chrono>

#include <boost/asio/redirect_error.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/pty.h"
#include "quarn-server/logging.h"
#include "quarn-server/shell_command.h"
#include "quarn-server/terminal/emulator.h"

namespace quarn_server::terminal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = target_logger("quarn_server::terminal::terminal");
  return logger;
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

TerminalExitStatus status_from(const platform::PtyExit& e) {
  TerminalExitStatus s;
  if (e.exit_code) s.exit_code = static_cast<std::uint32_t>(*e.exit_code);
  if (e.signal) s.signal = std::to_string(*e.signal);
  return s;
}

// The notifications are built outside the coroutines: g++ 12 miscompiles braced JSON literals there.
constexpr const char* kOutputMethod = "_quarn/terminal_output";
constexpr const char* kExitMethod = "_quarn/terminal_exit";

nlohmann::json notification(const std::string& method, nlohmann::json params) {
  nlohmann::json n = nlohmann::json::object();
  n["method"] = method;
  n["params"] = std::move(params);
  return n;
}

// "replace" is present only when true. "isIncremental" is false for the final chunk, yet that
// chunk can still be just the new suffix.
nlohmann::json output_params(const std::string& id, OutputChunk chunk, bool incremental) {
  nlohmann::json p = nlohmann::json::object();
  p["terminalId"] = id;
  p["chunk"] = std::move(chunk.text);
  p["isIncremental"] = incremental;
  if (chunk.replace) p["replace"] = true;
  p["timestamp"] = now_ms();
  return p;
}

// Both keys are present in each notification, with null for what is not known.
nlohmann::json exit_params(const std::string& id, const TerminalExitStatus& exit) {
  nlohmann::json p = nlohmann::json::object();
  p["terminalId"] = id;
  p["exitCode"] = exit.exit_code ? nlohmann::json(*exit.exit_code) : nlohmann::json(nullptr);
  p["signal"] = exit.signal ? nlohmann::json(*exit.signal) : nlohmann::json(nullptr);
  p["timestamp"] = now_ms();
  return p;
}

// Coroutines log through this: g++ 12 cannot take __func__ inside a coroutine body.
void warn(const std::string& what, const std::string& why) { SPDLOG_LOGGER_WARN(log(), "{}{}", what, why); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The generator must not be shared between threads without a lock, so each thread has its own.
std::string new_terminal_id() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

// The result can be shorter than the limit: "a€b" has 5 bytes, and with a limit of 3 the cut falls
// inside the "€", moves past its last two bytes and leaves "b". A limit of 0 gives an empty
// string.
std::string keep_tail(std::string text, std::uint64_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - static_cast<std::size_t>(limit);
  while (start < text.size() && is_continuation(text[start])) ++start;
  return text.substr(start);
}

// Rendered text ends in a line feed, so only whole new lines count as growth: "foo\n" to
// "foo\nbar\n" sends "bar\n", but "foo\n" to "foobar\n" sends everything as a replacement. Equal
// texts would also come back whole, so the caller compares them first.
OutputChunk output_chunk(const std::string& last, const std::string& text) {
  if (last.empty()) return {text, false};
  if (text.size() > last.size() && text.starts_with(last) && !is_continuation(text[last.size()]))
    return {text.substr(last.size()), false};
  return {text, true};
}

// Leaves emulator_ and pty_ empty; create_terminal fills both before the terminal can be looked up
// or its task starts.
Terminal::Terminal(std::string id, std::string owner, std::optional<std::uint64_t> limit, TerminalNotifier notifier)
    : id_(std::move(id)), owner_(std::move(owner)), limit_(limit), notifier_(std::move(notifier)) {}

Terminal::~Terminal() {
  // The reader thread uses the emulator until the Pty has stopped it.
  pty_.reset();
}

// total_bytes_ is the size of the latest rendered text before the cut, not a running count of what
// the command wrote. One lock covers all three values, so they belong to the same moment.
OutputSnapshot Terminal::output_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return {output_, total_bytes_ > output_.size(), exit_status_};
}

// Replaces the stored text, since each render is complete in itself. The size has to be taken
// before the text is moved away.
void Terminal::store(std::string text, std::optional<TerminalExitStatus> exit) {
  std::lock_guard lock(state_mutex_);
  total_bytes_ = text.size();
  output_ = limit_ ? keep_tail(std::move(text), *limit_) : std::move(text);
  if (exit) {
    // Setting the status and emptying waiters_ under one lock means that a waiter either finds the
    // status or is in the list and gets woken.
    exit_status_ = exit;
    for (auto& w : waiters_) w.send(*exit);
    waiters_.clear();
  }
}

asio::awaitable<TerminalExitStatus> Terminal::wait_for_exit() {
  auto ex = co_await asio::this_coro::executor;
  base::OneShot<TerminalExitStatus>::Receiver rx;
  {
    // The check and the registration share one lock, or the end could slip in between them and
    // leave this waiter asleep. The block closes before the await, so the lock is not held while
    // waiting.
    std::lock_guard lock(state_mutex_);
    if (exit_status_) co_return *exit_status_;
    auto [tx, r] = base::OneShot<TerminalExitStatus>::create(ex);
    waiters_.push_back(std::move(tx));
    rx = std::move(r);
  }
  auto got = co_await rx.receive();
  if (got) co_return *got;
  // The terminal went away before its end was seen: whatever the command reported, if anything.
  std::lock_guard lock(exit_mutex_);
  co_return exited_.value_or(TerminalExitStatus{});
}

// running_ turns false only when the output task handles the end, so shortly after the command has
// ended a kill is still attempted.
bool Terminal::kill_process() {
  if (!running_.load()) {
    SPDLOG_LOGGER_INFO(log(), "[Terminal] Process already finished, nothing to kill");
    return false;
  }
  SPDLOG_LOGGER_INFO(log(), "[Terminal] Attempting to kill process");
  bool sent = pty_ && pty_->kill();
  SPDLOG_LOGGER_INFO(log(), "[Terminal] Kill signal sent: {}", sent);
  return sent;
}

// A failed send is logged and otherwise ignored, so output goes on being kept for snapshots.
// Without a notifier this does nothing.
asio::awaitable<void> Terminal::notify(std::string method, nlohmann::json params, std::string failure) {
  if (!notifier_) co_return;
  // Each awaitable here is made in a statement of its own: g++ 12 destroys a temporary argument
  // written inside a co_await expression twice.
  auto sending = notifier_(notification(method, std::move(params)));
  auto sent = co_await std::move(sending);
  if (!sent) warn(failure, sent.error().message);
}

asio::awaitable<void> Terminal::forward_output(std::shared_ptr<Terminal> self) {
  (void)self;  // keeps the terminal alive while the task runs
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The full text of the previous render, not the version cut to the byte limit; a cut text would
  // no longer be a prefix of the next one.
  std::string last;
  for (;;) {
    // Set again after each round, so a slow notification lengthens the interval instead of letting
    // ticks pile up.
    timer.expires_after(100ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::optional<TerminalExitStatus> exit;
    {
      std::lock_guard lock(exit_mutex_);
      // Read before rendering: once the end is seen here, the render that follows contains all the
      // output.
      exit = exited_;
    }
    // The end is only reported after the reader thread has fed the last output in.
    if (exit) {
      std::string text;
      {
        std::lock_guard lock(emulator_mutex_);
        text = emulator_->render();
      }
      // The waiters and "terminal/output" learn the end first: they must not hang on a desktop
      // connection that is slow to take notifications.
      OutputChunk chunk = text != last ? output_chunk(last, text) : OutputChunk{};
      // Cleared before store wakes the waiters, so that they already see running() as false.
      running_.store(false);
      store(std::move(text), exit);
      if (!chunk.text.empty()) {
        auto final_output = notify(kOutputMethod, output_params(id_, std::move(chunk), false),
                                   "[Terminal] Failed to send final output notification: ");
        co_await std::move(final_output);
      }
      auto exited = notify(kExitMethod, exit_params(id_, *exit), "[Terminal] Failed to send exit notification: ");
      co_await std::move(exited);
      co_return;
    }
    // The flag is cleared before the render. Bytes that arrive afterwards set it again and are
    // picked up on the next tick; clearing it after the render could lose them.
    if (!dirty_.exchange(false)) continue;
    std::string text;
    {
      std::lock_guard lock(emulator_mutex_);
      text = emulator_->render();
    }
    // Output such as a colour change or a cursor move sets dirty_ without changing the text, and
    // then nothing is sent.
    if (text != last) {
      auto chunk = output_chunk(last, text);
      last = text;
      // Stored before the send, so a snapshot is current even while the notification is waiting.
      store(text, std::nullopt);
      if (!chunk.text.empty()) {
        auto output = notify(kOutputMethod, output_params(id_, std::move(chunk), true),
                             "[Terminal] Failed to send output notification: ");
        co_await std::move(output);
      }
    }
  }
}

TerminalManager& TerminalManager::instance() {
  static TerminalManager manager;
  return manager;
}

// Builds the terminal in a fixed order: emulator, pseudo terminal, map entry, task. The reader
// thread can deliver bytes as soon as it starts, so the emulator must exist first.
base::Result<std::string> TerminalManager::create_terminal(CreateTerminal request, asio::any_io_executor executor,
                                                           TerminalNotifier notifier) {
  std::string id = new_terminal_id();
  SPDLOG_LOGGER_INFO(log(), "[TerminalManager] Creating terminal {} for command: {} {}", id, request.command,
                     fmt::join(request.args, " "));
  std::string shell = default_shell_program();
  ShellCommand cmd = build_shell_command_line({shell, {}, shell_kind_from_path(shell)}, request.command, request.args);
  SPDLOG_LOGGER_INFO(log(), "[Terminal] Creating PTY with shell: {} {}", cmd.program, cmd.args);

  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Terminal> term(new Terminal(id, request.owner, request.output_byte_limit, std::move(notifier)));
  Terminal* t = term.get();
  // Captures a plain pointer, because a shared one would make the terminal own itself through its
  // emulator and never be freed.
  t->emulator_ = std::make_unique<Emulator>(kRows, kColumns, kScrollbackLines, [t](std::string_view reply) {
    // Called with the emulator lock held, on the reader thread; the device takes the answer.
    if (t->pty_) (void)t->pty_->write(reply);
  });

  platform::PtyOptions options;
  options.program = cmd.program;
  options.args = cmd.args;
  options.env.assign(request.env.begin(), request.env.end());
  options.cwd = request.cwd;
  // Columns come first here but rows first in the Emulator constructor. Both must describe the
  // same 120 by 100 screen, or lines would wrap in the wrong place.
  options.size = {kColumns, kRows};
  {
    // Holding the emulator lock keeps the reader thread from touching pty_ before it is set.
    std::lock_guard lock(t->emulator_mutex_);
    auto pty = platform::Pty::spawn(
        options,
        [t](std::string_view bytes) {
          std::lock_guard l(t->emulator_mutex_);
          t->emulator_->feed(bytes);
          t->dirty_.store(true);
        },
        [t](platform::PtyExit exit) {
          // Takes only the exit lock; the output task turns this record into the published status
          // on a later tick.
          std::lock_guard l(t->exit_mutex_);
          t->exited_ = status_from(exit);
        });
    // The detailed reason goes to the log, while the caller gets a fixed message. Nothing has been
    // registered yet, so returning drops the terminal.
    if (!pty) {
      SPDLOG_LOGGER_ERROR(log(), "[Terminal] {}", pty.error().message);
      return base::fail("Failed to create PTY");
    }
    t->pty_ = std::move(*pty);
  }
  {
    std::lock_guard lock(mutex_);
    // Registered before the id is returned, so the caller can look it up at once.
    terminals_.emplace(id, term);
  }
  asio::co_spawn(executor, t->forward_output(term), asio::detached);
  return id;
}

// The returned pointer stays usable even if the terminal is released meanwhile.
std::shared_ptr<Terminal> TerminalManager::get_terminal(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? nullptr : it->second;
}

// An unknown id is ignored, so releasing twice does nothing more. The pointer is moved out of the
// map so that the kill happens without the manager's lock.
void TerminalManager::release_terminal(const std::string& id) {
  SPDLOG_LOGGER_INFO(log(), "[TerminalManager] Releasing terminal {}", id);
  std::shared_ptr<Terminal> term;
  {
    std::lock_guard lock(mutex_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) return;
    term = std::move(it->second);
    terminals_.erase(it);
  }
  // A released command must not go on running where nobody can reach it.
  if (term->running() && term->pty_) term->pty_->kill();
}

void TerminalManager::release_owned_by(const std::string& owner) {
  // The ids are collected first because release_terminal locks mutex_ itself, which a std::mutex
  // does not allow twice on one thread, and erases from the map being walked.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, t] : terminals_)
      if (t->owner() == owner) ids.push_back(id);
  }
  for (const auto& id : ids) release_terminal(id);
}

void TerminalManager::release_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, t] : terminals_) ids.push_back(id);
  }
  // An id that another thread has released since the list was made is skipped by release_terminal.
  for (const auto& id : ids) release_terminal(id);
}

}  // namespace quarn_server::terminal
