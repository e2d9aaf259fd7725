// The integrated terminals of the desktop program: interactive shells on pseudo terminals, each
// addressed by an id the page chooses.
//
// `PtyManager` holds every terminal in one locked map from id to `PtySession`. A session runs the
// user's shell ($SHELL, else /bin/sh) on a platform::Pty; the Pty's reader thread turns every read
// of the shell's output into one "pty-output-<id>" event (a JSON string) and, once the shell has
// ended and its output is drained, one "pty-exit-<id>" event (null). A character that a read cut in
// two is held back and sent whole with the next read, so no chunk carries a replacement character
// the shell never wrote.
//
// The page's commands arrive on the window's thread, so nothing here waits for the shell: input
// goes to the terminal as far as it takes it at once and the rest is queued for the session's
// writer thread; a write that the terminal refuses (the shell and everything on it gone) fails
// itself. A resize is one ioctl, and a session that is replaced or closed is killed and then
// released on the manager's release thread (the release waits for the reader and writer threads).
// A shell that cannot be started fails the create ("Failed to spawn shell").
//
// A viewer that acknowledges the output it has shown (`acknowledge_output`) gets flow control:
// with more than kOutputWindow characters of output unacknowledged, the reader stops reading and
// the kernel's terminal buffer holds the shell back, so a `cat` of a huge file runs at the pace of
// the view instead of queueing the whole file on its way to the page. A viewer that never
// acknowledges gets every read as it comes. Viewers are told apart by a name (the page that
// acknowledges): once that viewer is gone (`viewer_gone`: a page reloaded or closed without
// closing its terminals) its terminals are no longer held back, and an acknowledgement that still
// comes from it changes nothing; another viewer that acknowledges takes over the view with the
// output sent so far counted as seen.
//
// Creating under an id that is in use starts the new shell first and replaces the old one only once
// it runs. From then on the old reader is silent: every session carries the generation it was
// created with, and an event goes out only while its generation is the id's current one. A closed
// session keeps its generation, so its last output and its exit still reach the page, until a new
// terminal takes the id. A new session's own output waits until it has taken the id, so none of it
// is lost to the swap.
//
// Ids become part of event names, which the page can only listen to when they consist of ASCII
// letters, digits and "-", "/", ":", "_"; an id with any other character is refused at create.
//
// Thread safety: every member may be called from any thread. The event sink is called from reader
// threads, one event at a time per id.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/pty.h"

namespace quarn::terminal {

// Where the events go: the application's emit to every window, a recorder in tests.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// Input waiting for a shell that does not read it is capped; beyond this a write is refused.
inline constexpr std::size_t kMaxPendingInput = 1 << 20;

// Output characters on their way to a viewer that acknowledges, beyond which the reader waits.
// A session starts with the smaller window and takes the larger one once its viewer has shown
// kOutputWindowGrowsAfter characters: a view that has just opened takes its first megabytes
// slower than later ones, and a big first burst would hold it without frames meanwhile.
inline constexpr std::uint64_t kOutputStartWindow = 1u << 20;
inline constexpr std::uint64_t kOutputWindow = 4u << 20;
inline constexpr std::uint64_t kOutputWindowGrowsAfter = 4u << 20;

// Whether every event name built from `id` can be listened to.
bool valid_terminal_id(std::string_view id);

// The shell of the user: $SHELL when it names a program we may run, else /bin/sh.
std::string choose_shell();

// The variables set on top of the inherited environment (TERM and WT_SESSION only when the
// program's own environment has no usable value for them).
std::vector<std::pair<std::string, std::string>> terminal_environment();

class PtySession;

class PtyManager {
 public:
  explicit PtyManager(EventSink sink);
  // Releases every session still open (their shells are killed) and waits for the releases.
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  // Starts a shell under `id` (rows x columns, 24 x 80 when no size is given), replacing a
  // terminal of the same id once the new shell runs. A failure leaves the map as it was.
  base::Status create_terminal(const std::string& id, const std::optional<std::string>& cwd,
                               std::optional<platform::PtySize> size);
  // Queues the bytes for the shell, unchanged.
  base::Status write_to_terminal(const std::string& id, std::string bytes);
  base::Status resize_terminal(const std::string& id, std::uint16_t rows, std::uint16_t cols);
  // The viewer has taken `units` more characters (UTF-16 code units) of the output; the first
  // call, even with 0, switches flow control on for the terminal. Returns at once.
  base::Status acknowledge_output(const std::string& id, std::uint64_t units, const std::string& viewer = {});
  // The viewer is gone: the terminals it held back run on, and what it still acknowledges is
  // dropped.
  void viewer_gone(const std::string& viewer);
  // Kills and releases the terminal; an unknown id changes nothing.
  void close_terminal(const std::string& id);

  // Number of terminals in the map.
  std::size_t size() const;
  // Number of ids that still have a channel: those of terminals in the map or not yet released
  // (tests).
  std::size_t channel_count() const;

  // The id's generation and what its newest session sent before it took the id; shared with the
  // reader threads.
  struct Channel;

 private:
  void release(std::unique_ptr<PtySession> session);
  void release_loop();

  EventSink sink_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<PtySession>, std::less<>> sessions_;
  // One channel per id while a terminal of it is in the map or on its way out; dropped once the
  // last one has been released.
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_;
  std::deque<std::string> gone_viewers_;  // the latest ones, a few
  std::uint64_t next_generation_ = 0;

  std::mutex release_mutex_;
  std::condition_variable release_cv_;
  std::deque<std::unique_ptr<PtySession>> to_release_;
  bool stopping_ = false;
  std::thread releaser_;
};

}  // namespace quarn::terminal
