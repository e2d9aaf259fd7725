#include "quarn/terminal/pty_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "quarn/framework/log.h"

namespace quarn::terminal {
namespace {

namespace log = framework::log;

constexpr std::string_view kPtyTarget = "tarvel_lib::pty";

bool usable_inherited(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string_view v(value);
  return base::lossy_utf8(v) == v;
}

}  // namespace

// What the reader thread of one session needs; `held` is guarded by the channel's mutex, `carry`
// belongs to the reader thread alone.
struct ReaderState {
  std::shared_ptr<PtyManager::Channel> channel;
  std::uint64_t generation = 0;
  std::string id;
  EventSink sink;
  std::string carry;
  std::vector<std::pair<std::string, nlohmann::json>> held;
  // Flow control, once the viewer has acknowledged output: with more than the window's
  // characters sent and not acknowledged, the reader stops after the piece it has read, so the
  // shell blocks on a full terminal device instead of its output piling up on the way to the
  // viewer. Counted in UTF-16 code units, as the page measures text. A released session's reader
  // never waits again.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool windowed = false;
  std::uint64_t sent = 0;
  std::uint64_t acknowledged = 0;
  bool released = false;
  std::string viewer;  // the one that acknowledged last
};

constexpr std::size_t kGoneViewersKept = 64;

constexpr int kOutputCoalesceMs = 8;

struct PtyManager::Channel {
  std::mutex mutex;
  std::uint64_t current = 0;  // the generation of the session that holds the id
};

namespace {

// Sends one event of the session, holds it while the session has not taken the id yet, or drops it
// once a newer session has.
void send(ReaderState& state, std::string event, nlohmann::json payload) {
  std::lock_guard lock(state.channel->mutex);
  if (state.generation < state.channel->current) return;
  if (state.generation > state.channel->current) {
    state.held.emplace_back(std::move(event), std::move(payload));
    return;
  }
  state.sink(event, payload);
}

// The length of the text as the page counts it: one unit per character, two above U+FFFF.
std::uint64_t utf16_units(std::string_view utf8) {
  std::uint64_t n = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    n += (b & 0xC0) != 0x80 ? 1 : 0;
    n += (b & 0xF8) == 0xF0 ? 1 : 0;
  }
  return n;
}

void count_and_wait(ReaderState& state, std::uint64_t units) {
  std::unique_lock lock(state.gate_mutex);
  state.sent += units;
  state.gate_cv.wait(lock, [&] {
    const std::uint64_t window = state.acknowledged < kOutputWindowGrowsAfter ? kOutputStartWindow : kOutputWindow;
    return !state.windowed || state.released || state.sent - state.acknowledged <= window;
  });
}

void on_output(ReaderState& state, std::string_view bytes) {
  std::string data = std::move(state.carry);
  data.append(bytes);
  const std::size_t tail = base::incomplete_utf8_tail(data);
  state.carry = data.substr(data.size() - tail);
  data.resize(data.size() - tail);
  if (data.empty()) return;
  std::string text = base::lossy_utf8(data);
  const std::uint64_t units = utf16_units(text);
  send(state, "pty-output-" + state.id, nlohmann::json(std::move(text)));
  count_and_wait(state, units);
}

void acknowledge(ReaderState& state, std::uint64_t units, const std::string& viewer) {
  {
    std::lock_guard lock(state.gate_mutex);
    if (!state.viewer.empty() && state.viewer != viewer) {
      // Another viewer takes over: it never had what went out before it came.
      state.acknowledged = state.sent;
    } else {
      // Never more than was sent: a stray acknowledgement opens no window beyond it.
      state.acknowledged = std::min(state.sent, state.acknowledged + units);
    }
    state.viewer = viewer;
    state.windowed = true;
  }
  state.gate_cv.notify_all();
}

// The viewer that held the terminal back is gone: it reads as it comes again.
void forget_viewer(ReaderState& state, const std::string& viewer) {
  {
    std::lock_guard lock(state.gate_mutex);
    if (state.viewer != viewer) return;
    state.windowed = false;
  }
  state.gate_cv.notify_all();
}

void release_gate(ReaderState& state) {
  {
    std::lock_guard lock(state.gate_mutex);
    state.released = true;
  }
  state.gate_cv.notify_all();
}

void on_exit(ReaderState& state) {
  // A character the shell never finished stays broken.
  if (!state.carry.empty()) send(state, "pty-output-" + state.id, nlohmann::json(base::lossy_utf8(state.carry)));
  state.carry.clear();
  send(state, "pty-exit-" + state.id, nullptr);
}

}  // namespace

// One terminal: the shell on its pseudo terminal and the writer thread that feeds it.
class PtySession {
 public:
  explicit PtySession(std::shared_ptr<ReaderState> state) : state_(std::move(state)) {}

  // Kills the shell, stops the writer and waits for both threads.
  ~PtySession() {
    kill();
    // A reader that waits for the viewer must run on to see the end of the shell.
    release_gate(*state_);
    if (pty_) pty_->cancel_writes();
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    pty_.reset();
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // A shell that cannot be started fails the start ("Failed to spawn shell"), as does a device
  // that cannot be opened ("Failed to create PTY"); the system's reason goes to the log.
  base::Status start(const platform::PtyOptions& options) {
    auto pty = platform::Pty::start(
        options, [state = state_](std::string_view bytes) { on_output(*state, bytes); },
        [state = state_](platform::PtyExit) { on_exit(*state); });
    if (!pty) {
      log::warn(kPtyTarget, "[PtyManager] Cannot open a terminal: {}", pty.error().message);
      return base::fail(pty.error().program ? "Failed to spawn shell" : "Failed to create PTY");
    }
    pty_ = std::move(*pty);
    writer_ = std::thread([this] { write_loop(); });
    return {};
  }

  const std::shared_ptr<ReaderState>& state() const { return state_; }

  // Writes what the terminal takes now and queues the rest for the writer thread, behind what
  // waits already. A terminal that refuses input (its shell and everything on it gone) fails the
  // write that met it; so does input beyond the cap.
  base::Status enqueue(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (bytes.empty()) return {};
    std::size_t taken = 0;
    if (queue_.empty() && !writing_) {
      auto written = pty_->write_some(bytes);
      if (!written) {
        log::warn(kPtyTarget, "[PtySession] Failed to write to PTY: {}", written.error().message);
        return base::fail("Failed to write to PTY");
      }
      taken = *written;
      if (taken == bytes.size()) return {};
    }
    if (pending_ + bytes.size() - taken > kMaxPendingInput) return base::fail("Failed to write to PTY");
    bytes.erase(0, taken);
    pending_ += bytes.size();
    queue_.push_back(std::move(bytes));
    cv_.notify_one();
    return {};
  }

  base::Status resize(platform::PtySize size) { return pty_->resize(size); }

  void acknowledge_output(std::uint64_t units, const std::string& viewer) { acknowledge(*state_, units, viewer); }

  void kill() {
    if (pty_ && pty_->kill()) {
      log::info(kPtyTarget, "[PtySession] Successfully killed child process");
    } else {
      log::warn(kPtyTarget, "[PtySession] Failed to kill child process: the process has already ended");
    }
  }

 private:
  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      const base::Status written = pty_->write(chunk);
      lock.lock();
      writing_ = false;
      pending_ -= chunk.size();
      if (!written) {
        // The terminal refuses input: what waited behind this piece is dropped, and the next
        // write meets the refusal itself.
        log::warn(kPtyTarget, "[PtySession] Failed to write to PTY: {}", written.error().message);
        queue_.clear();
        pending_ = 0;
      }
    }
  }

  std::shared_ptr<ReaderState> state_;
  std::unique_ptr<platform::Pty> pty_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t pending_ = 0;
  bool writing_ = false;  // the writer thread has a piece on its way, taken off the queue
  bool stop_ = false;
  std::thread writer_;
};

bool valid_terminal_id(std::string_view id) {
  for (const char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

std::string choose_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell == '/' && ::access(shell, X_OK) == 0) return shell;
  return "/bin/sh";
}

std::vector<std::pair<std::string, std::string>> terminal_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  if (!usable_inherited("TERM")) env.emplace_back("TERM", "xterm-256color");
  if (!usable_inherited("WT_SESSION")) env.emplace_back("WT_SESSION", "1");
  env.emplace_back("FORCE_COLOR", "1");
  env.emplace_back("PYTHONIOENCODING", "utf-8");
  env.emplace_back("CHCP", "65001");
  return env;
}

PtyManager::PtyManager(EventSink sink) : sink_(std::move(sink)), releaser_([this] { release_loop(); }) {}

PtyManager::~PtyManager() {
  std::map<std::string, std::unique_ptr<PtySession>, std::less<>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(sessions_);
  }
  for (auto& [id, session] : open) release(std::move(session));
  {
    std::lock_guard lock(release_mutex_);
    stopping_ = true;
  }
  release_cv_.notify_all();
  releaser_.join();
}

base::Status PtyManager::create_terminal(const std::string& id, const std::optional<std::string>& cwd,
                                         std::optional<platform::PtySize> size) {
  if (!valid_terminal_id(id)) return base::fail("Invalid terminal id: " + id);

  platform::PtyOptions options;
  options.program = choose_shell();
  options.env = terminal_environment();
  if (size) options.size = *size;
  // Each output event costs the page a script run: bulk output goes out in pieces of a few
  // milliseconds' reading, so that the page keeps drawing frames under `cat` of a large file.
  options.coalesce_ms = kOutputCoalesceMs;
  if (cwd) {
    // The shell would only learn after the fork that it cannot enter the folder.
    std::error_code ec;
    if (!std::filesystem::is_directory(*cwd, ec)) {
      log::warn(kPtyTarget, "[PtyManager] Working folder is not a folder: {}", *cwd);
      return base::fail("Failed to spawn shell");
    }
    options.cwd = *cwd;
  }

  auto state = std::make_shared<ReaderState>();
  state->id = id;
  state->sink = sink_;
  {
    std::lock_guard lock(mutex_);
    state->generation = ++next_generation_;
    auto& channel = channels_[id];
    if (!channel) channel = std::make_shared<Channel>();
    state->channel = channel;
  }

  auto session = std::make_unique<PtySession>(state);
  if (auto started = session->start(options); !started) return started;

  std::unique_ptr<PtySession> old;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      old = std::move(it->second);
      it->second = std::move(session);
    } else {
      sessions_.emplace(id, std::move(session));
    }
    // The id changes hands: the old reader falls silent, what the new one held goes out.
    std::lock_guard channel_lock(state->channel->mutex);
    state->channel->current = state->generation;
    for (auto& [event, payload] : state->held) state->sink(event, payload);
    state->held.clear();
  }
  if (old) {
    old->kill();
    log::info(kPtyTarget, "[PtyManager] Killed existing terminal before creating new one: {}", id);
    release(std::move(old));
  }
  return {};
}

base::Status PtyManager::write_to_terminal(const std::string& id, std::string bytes) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::fail("Terminal " + id + " not found");
  return it->second->enqueue(std::move(bytes));
}

base::Status PtyManager::resize_terminal(const std::string& id, std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::fail("Terminal " + id + " not found");
  if (auto s = it->second->resize(platform::PtySize{.columns = cols, .rows = rows}); !s) {
    log::warn(kPtyTarget, "[PtyManager] {}", s.error().message);
    return base::fail("Failed to resize PTY");
  }
  return {};
}

base::Status PtyManager::acknowledge_output(const std::string& id, std::uint64_t units, const std::string& viewer) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::fail("Terminal " + id + " not found");
  // A late word from a viewer that is gone would hold the terminal back for nobody.
  if (!viewer.empty() && std::find(gone_viewers_.begin(), gone_viewers_.end(), viewer) != gone_viewers_.end()) return {};
  it->second->acknowledge_output(units, viewer);
  return {};
}

void PtyManager::viewer_gone(const std::string& viewer) {
  std::lock_guard lock(mutex_);
  gone_viewers_.push_back(viewer);
  if (gone_viewers_.size() > kGoneViewersKept) gone_viewers_.pop_front();
  for (auto& [id, session] : sessions_) forget_viewer(*session->state(), viewer);
}

void PtyManager::close_terminal(const std::string& id) {
  std::unique_ptr<PtySession> session;
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->kill();
  log::info(kPtyTarget, "[PtyManager] Successfully killed and closed terminal: {}", id);
  release(std::move(session));
}

std::size_t PtyManager::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t PtyManager::channel_count() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

void PtyManager::release(std::unique_ptr<PtySession> session) {
  {
    std::lock_guard lock(release_mutex_);
    to_release_.push_back(std::move(session));
  }
  release_cv_.notify_one();
}

void PtyManager::release_loop() {
  std::unique_lock lock(release_mutex_);
  for (;;) {
    release_cv_.wait(lock, [&] { return stopping_ || !to_release_.empty(); });
    if (to_release_.empty()) return;
    std::unique_ptr<PtySession> next = std::move(to_release_.front());
    to_release_.pop_front();
    lock.unlock();
    const std::string id = next->state()->id;
    std::shared_ptr<Channel> channel = next->state()->channel;
    next.reset();  // waits for the session's threads
    {
      // The id's channel goes with its last terminal: none in the map, and nobody but the map
      // and this holds it (a terminal being created under the id would).
      std::lock_guard manager_lock(mutex_);
      const auto it = channels_.find(id);
      if (it != channels_.end() && it->second == channel && !sessions_.contains(id) && channel.use_count() == 2)
        channels_.erase(it);
    }
    channel.reset();
    lock.lock();
  }
}

}  // namespace quarn::terminal
