// Agent terminals: a command run through the user's shell on a pseudo terminal, its output kept in
// a terminal emulator, and one output task per terminal that reports to the desktop program.
//
// A child agent asks for a terminal with "terminal/create" and later reads its output, waits for
// its end, kills it or releases it. The pseudo terminal's reader thread feeds the emulator; the
// output task, on the asynchronous runtime of the thread that created the terminal, renders the
// emulator's text at most ten times a second, keeps it for "terminal/output", and sends the new
// part to the desktop program as "_quarn/terminal_output", then "_quarn/terminal_exit" once the
// command has ended. The task awaits each notification before it sends the next, so one terminal's
// notifications arrive in order and a chatty command costs one pending send, never a pile of them.
//
// Thread safety: every member of Terminal and TerminalManager may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/oneshot.h"

namespace platform {
class Pty;
}

namespace quarn_server::terminal {

inline constexpr std::uint16_t kColumns = 120;
inline constexpr std::uint16_t kRows = 100;
inline constexpr std::size_t kScrollbackLines = 10000;

// How the command ended: an exit code, or the number of the signal that ended it (as text), or
// neither when the system could not tell.
struct TerminalExitStatus {
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;
  friend bool operator==(const TerminalExitStatus&, const TerminalExitStatus&) = default;
};

struct OutputSnapshot {
  std::string output;  // the latest text, cut to the byte limit
  bool truncated = false;
  std::optional<TerminalExitStatus> exit_status;  // once the output task has seen the end
};

// Takes {"method", "params"} and delivers it to the desktop program; resumes once it has been
// handed on (or failed).
using TerminalNotifier = std::function<boost::asio::awaitable<base::Status>(nlohmann::json)>;

// Keeps the last `limit` bytes of text, starting at a character boundary.
std::string keep_tail(std::string text, std::uint64_t limit);
// What to send after the text changed from `last` to `text`: the new suffix when `text` only grew
// (it starts with `last`), else the whole text, marked as replacing what was sent before (unless
// nothing was).
struct OutputChunk {
  std::string text;
  bool replace = false;
  bool operator==(const OutputChunk&) const = default;
};
OutputChunk output_chunk(const std::string& last, const std::string& text);

class Emulator;

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  ~Terminal();
  const std::string& id() const { return id_; }
  const std::string& owner() const { return owner_; }

  OutputSnapshot output_snapshot() const;
  // Resumes once the command has ended; any number of waiters.
  boost::asio::awaitable<TerminalExitStatus> wait_for_exit();
  // Kills the command's process group. True when a kill was sent.
  bool kill_process();
  bool running() const { return running_.load(); }

 private:
  friend class TerminalManager;
  Terminal(std::string id, std::string owner, std::optional<std::uint64_t> limit, TerminalNotifier notifier);
  boost::asio::awaitable<void> forward_output(std::shared_ptr<Terminal> self);
  boost::asio::awaitable<void> notify(std::string method, nlohmann::json params, std::string failure);
  void store(std::string text, std::optional<TerminalExitStatus> exit);

  const std::string id_;
  const std::string owner_;
  const std::optional<std::uint64_t> limit_;
  TerminalNotifier notifier_;

  std::mutex emulator_mutex_;
  std::unique_ptr<Emulator> emulator_;  // under emulator_mutex_; fed by the reader thread
  std::atomic<bool> dirty_{false};      // the emulator changed since the last render
  std::atomic<bool> running_{true};     // until the output task has reported the end

  std::mutex exit_mutex_;
  std::optional<TerminalExitStatus> exited_;  // set by the reader thread from the wait status

  mutable std::mutex state_mutex_;
  std::string output_;
  std::uint64_t total_bytes_ = 0;
  std::optional<TerminalExitStatus> exit_status_;
  std::vector<base::OneShot<TerminalExitStatus>::Sender> waiters_;

  std::unique_ptr<platform::Pty> pty_;  // last: it stops its reader thread first
};

struct CreateTerminal {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::uint64_t> output_byte_limit;
  std::string owner;  // the agent instance that asked; its terminals end with it
};

class TerminalManager {
 public:
  static TerminalManager& instance();

  // Starts the command and its output task on `executor`; the new terminal's id, or "Failed to
  // create PTY".
  base::Result<std::string> create_terminal(CreateTerminal request, boost::asio::any_io_executor executor,
                                            TerminalNotifier notifier);
  std::shared_ptr<Terminal> get_terminal(const std::string& id) const;
  // Removes the terminal and kills its command if it still runs.
  void release_terminal(const std::string& id);
  // Releases every terminal of one agent instance.
  void release_owned_by(const std::string& owner);
  // Releases every terminal (sidecar exit).
  void release_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Terminal>> terminals_;
};

}  // namespace quarn_server::terminal
