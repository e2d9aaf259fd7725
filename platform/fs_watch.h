// Recursive file-system watching: the changes below one folder, as events with paths and kinds,
// delivered on a thread that belongs to the watch.
//
// Linux's change notification (inotify) watches single folders, not trees, so a watch here is a
// tree of inotify watches kept in step with the folders: every folder below the root gets one at
// start (symbolic links are not followed), a folder that appears later (made, or moved in) gets
// one as soon as its event is read, and its entries that already exist by then are reported as
// created, so a quick `mkdir d && echo x > d/f` loses nothing. Moves are paired by the kernel's
// cookie: the two halves read in one go, or the second within a few milliseconds of the first,
// become one `Rename` event naming the old and the new path; a half without its partner is a
// `RenameFrom` (moved out of the tree) or a `RenameTo` (moved in).
//
// Lost events are never silent. The kernel drops events when its queue overflows (IN_Q_OVERFLOW)
// and refuses a new watch when the user's watch limit is spent (ENOSPC from inotify_add_watch);
// both reach `on_errors` with their kind, as does a watch that could not be added for another
// reason. A limit hit during start fails the start instead.
//
// Delivery. With `debounce` zero, each read from the kernel is handed over as one batch as it
// arrives. With a debounce time, an event is held until none of its paths has seen a newer event
// for that long, checked every quarter of the debounce time; repeats of a held event (same kind,
// same paths) are folded into it. Events and errors never share a batch.
//
// Thread safety: stop() and the destructor may be called from any thread, the watch's own
// included. Once stop() has returned, no callback runs again and none is still running (called
// from inside a callback, it returns at once and nothing further is delivered). The callbacks run
// on the watch's thread, one at a time; a callback that blocks holds up reading, and the kernel's
// queue then fills up and overflows, which is reported.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

enum class FsEventKind {
  Create,      // a file or folder appeared
  Modify,      // a file's content was written
  Metadata,    // permissions, owner, times or links changed
  Remove,      // a file or folder was deleted (the root itself included)
  Rename,      // moved within the tree: paths are {old, new}
  RenameFrom,  // moved out of the tree (or its partner was never seen): paths are {old}
  RenameTo,    // moved into the tree: paths are {new}
};

const char* to_string(FsEventKind kind);

struct FsEvent {
  FsEventKind kind = FsEventKind::Modify;
  // Absolute when the root was given absolute: the root as given, joined with the names below it.
  std::vector<std::filesystem::path> paths;
  bool is_directory = false;  // what the kernel said of the entry at the time

  friend bool operator==(const FsEvent&, const FsEvent&) = default;
};

enum class FsWatchErrorKind {
  Overflow,    // the kernel's event queue overflowed: events were lost
  WatchLimit,  // no further watch could be added (the user's limit, or `max_watches`)
  Io,          // a watch could not be added, or the kernel's descriptor failed
};

struct FsWatchError {
  FsWatchErrorKind kind = FsWatchErrorKind::Io;
  std::string message;  // the description, the system's reason included
  std::vector<std::filesystem::path> paths;  // what it concerns; empty when nothing in particular
};

// "<kind>: <message> (<paths>)", for logs.
std::string describe(const FsWatchError& error);
std::string describe(const FsEvent& event);

struct FsWatchOptions {
  std::chrono::milliseconds debounce{0};
  // A cap on the inotify watches (one per folder) of this watch, reported like the system's limit
  // when reached; 0 for the system's limit alone.
  std::size_t max_watches = 0;
  // False: the root folder's own entries only (one kernel watch; folders below are not walked,
  // nor watched as they appear).
  bool recursive = true;
};

class FsWatch {
 public:
  using OnEvents = std::function<void(std::vector<FsEvent>)>;
  using OnErrors = std::function<void(std::vector<FsWatchError>)>;

  // Watches `root` (a folder) and everything below it. Fails when the root is not a folder that
  // can be watched, or when the watch limit is reached while the tree is set up ("inotify watch
  // limit reached ..."); nothing is delivered then.
  static base::Result<std::unique_ptr<FsWatch>> start(const std::filesystem::path& root, FsWatchOptions options,
                                                      OnEvents on_events, OnErrors on_errors);

  // Stops delivery and releases the kernel's watches; waits for a callback that is running (unless
  // called from the watch's own thread). Idempotent.
  void stop();

  ~FsWatch();
  FsWatch(const FsWatch&) = delete;
  FsWatch& operator=(const FsWatch&) = delete;

  // How many folders are watched right now.
  std::size_t watched_folders() const;

  struct State;

 private:
  explicit FsWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform
