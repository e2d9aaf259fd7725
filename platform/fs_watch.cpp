#include "platform/fs_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// How long the first half of a move waits for its second half before it counts as moved out.
constexpr auto kMovePairing = std::chrono::milliseconds(10);

// True when `path` is `prefix` or lies below it.
bool is_within(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

std::string limit_message(const fs::path& dir, bool own_cap) {
  if (own_cap) return fmt::format("inotify watch limit reached (this watch's cap) at {}", dir.string());
  return fmt::format("inotify watch limit reached (fs.inotify.max_user_watches) at {}: {}", dir.string(),
                     std::strerror(ENOSPC));
}

}  // namespace

const char* to_string(FsEventKind kind) {
  switch (kind) {
    case FsEventKind::Create: return "create";
    case FsEventKind::Modify: return "modify";
    case FsEventKind::Metadata: return "metadata";
    case FsEventKind::Remove: return "remove";
    case FsEventKind::Rename: return "rename";
    case FsEventKind::RenameFrom: return "rename-from";
    case FsEventKind::RenameTo: return "rename-to";
  }
  return "?";
}

namespace {
std::string join_paths(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += paths[i].string();
    out += '"';
  }
  out += ']';
  return out;
}
const char* to_string(FsWatchErrorKind kind) {
  switch (kind) {
    case FsWatchErrorKind::Overflow: return "overflow";
    case FsWatchErrorKind::WatchLimit: return "watch limit";
    case FsWatchErrorKind::Io: return "io";
  }
  return "?";
}
}  // namespace

std::string describe(const FsWatchError& error) {
  return fmt::format("{}: {} ({})", to_string(error.kind), error.message, join_paths(error.paths));
}

std::string describe(const FsEvent& event) {
  return fmt::format("{}{} {}", to_string(event.kind), event.is_directory ? " (folder)" : "", join_paths(event.paths));
}

struct FsWatch::State {
  fs::path root;
  FsWatchOptions options;
  OnEvents on_events;
  OnErrors on_errors;
  int inotify_fd = -1;
  int wake_fd = -1;

  // The watch's thread only, after start.
  std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder path
  int root_wd = -1;
  std::atomic<std::size_t> folder_count{0};

  // Events in the order read; a first half of a move waits here for its partner.
  struct Staged {
    FsEvent event;
    std::optional<std::uint32_t> cookie;  // set while unpaired
    Clock::time_point read_at;
  };
  std::deque<Staged> staged;
  // Debounced events not yet settled, and the last time each path saw an event.
  std::vector<FsEvent> pending;
  std::unordered_map<std::string, Clock::time_point> last_seen;
  std::vector<FsWatchError> errors;

  // Stop and join.
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable cv;
  enum class Thread { Running, Joining, Done } thread_state = Thread::Running;
  std::thread thread;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Adds watches for `dir` and every folder below it. With `report_entries`, every entry found is
  // staged as created. ENOSPC (or the cap) and other failures become errors; the first limit error
  // is returned so that start can fail on it.
  std::optional<FsWatchError> add_tree(const fs::path& dir, bool report_entries, bool follow_root);
  void remove_tree(const fs::path& dir);
  void rename_tree(const fs::path& from, const fs::path& to);

  // First halves of moves still waiting count as moved out from here on.
  void resolve_unpaired();
  void read_events();
  void handle(const inotify_event& ev, Clock::time_point now);
  void stage(FsEvent event, Clock::time_point now) { staged.push_back({std::move(event), std::nullopt, now}); }
  // Moves resolved staged events on to delivery (or to the debounce list); unpaired first halves
  // older than the pairing time are resolved as moved out.
  void flush_staged(Clock::time_point now);
  void settle(std::vector<FsEvent> events, Clock::time_point now);
  std::vector<FsEvent> take_settled(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;
  void deliver_events(std::vector<FsEvent> events);
  void deliver_errors();
  void run();
};

std::optional<FsWatchError> FsWatch::State::add_tree(const fs::path& top, bool report_entries, bool follow_root) {
  std::optional<FsWatchError> limit;
  std::vector<fs::path> todo{top};
  bool first = true;
  while (!todo.empty()) {
    fs::path dir = std::move(todo.back());
    todo.pop_back();
    const bool own_cap = options.max_watches > 0 && folders.size() >= options.max_watches;
    int wd = -1;
    if (!own_cap) {
      std::uint32_t mask = kDirMask;
      if (!(first && follow_root)) mask |= IN_DONT_FOLLOW;
      wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask);
    }
    const bool was_first = first;
    first = false;
    if (wd < 0) {
      const int err = own_cap ? ENOSPC : errno;
      if (err == ENOSPC) {
        FsWatchError e{FsWatchErrorKind::WatchLimit, limit_message(dir, own_cap), {dir}};
        if (!limit) limit = e;
        errors.push_back(std::move(e));
        // Nothing further can be watched: the rest of the tree stays unwatched.
        return limit;
      }
      if (err == ENOENT || (err == ENOTDIR && !was_first)) continue;  // gone meanwhile, or not a folder
      errors.push_back({FsWatchErrorKind::Io,
                        fmt::format("cannot watch {}: {}", dir.string(), std::strerror(err)), {dir}});
      continue;
    }
    // The kernel hands out one descriptor per folder: a folder seen twice (a bind mount looping
    // back) is not walked again.
    auto [it, inserted] = folders.try_emplace(wd, dir);
    if (!inserted) {
      if (it->second != dir && !is_within(dir, it->second)) it->second = dir;
      continue;
    }
    if (was_first && root_wd < 0) root_wd = wd;
    folder_count.store(folders.size());

    if (!options.recursive && !report_entries) continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;  // watched, but its entries cannot be listed
    while (dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      fs::path child = dir / entry->d_name;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (report_entries) stage({FsEventKind::Create, {child}, is_dir}, Clock::now());
      if (is_dir) todo.push_back(std::move(child));
    }
    ::closedir(d);
  }
  return limit;
}

void FsWatch::State::remove_tree(const fs::path& dir) {
  for (auto it = folders.begin(); it != folders.end();) {
    if (is_within(it->second, dir)) {
      ::inotify_rm_watch(inotify_fd, it->first);
      it = folders.erase(it);
    } else {
      ++it;
    }
  }
  folder_count.store(folders.size());
}

void FsWatch::State::rename_tree(const fs::path& from, const fs::path& to) {
  for (auto& [wd, path] : folders) {
    if (!is_within(path, from)) continue;
    fs::path moved = to;
    auto p = path.begin();
    for (auto q = from.begin(); q != from.end() && p != path.end(); ++q) ++p;
    for (; p != path.end(); ++p) moved /= *p;
    path = std::move(moved);
  }
}

void FsWatch::State::resolve_unpaired() {
  for (auto& s : staged) {
    if (!s.cookie) continue;
    s.cookie.reset();
    // Moved out of the tree: its folders are no longer ours to watch.
    if (s.event.is_directory) remove_tree(s.event.paths.front());
  }
}

void FsWatch::State::handle(const inotify_event& ev, Clock::time_point now) {
  // The kernel queues the two halves of a move next to each other: any other event after a first
  // half means that it has no partner in the tree.
  if (!(ev.mask & IN_MOVED_TO)) resolve_unpaired();
  if (ev.mask & IN_Q_OVERFLOW) {
    errors.push_back({FsWatchErrorKind::Overflow, "inotify event queue overflowed: events were lost", {root}});
    return;
  }
  auto it = folders.find(ev.wd);
  if (ev.mask & IN_IGNORED) {
    if (it != folders.end()) {
      folders.erase(it);
      folder_count.store(folders.size());
    }
    return;
  }
  if (it == folders.end()) return;  // a folder we stopped watching
  const bool is_dir = (ev.mask & IN_ISDIR) != 0;
  const fs::path dir = it->second;
  if (ev.mask & IN_UNMOUNT) {
    errors.push_back({FsWatchErrorKind::Io, "file system unmounted", {dir}});
    return;
  }
  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // A folder below the root is reported by its parent; only the root reports itself.
    if (ev.wd == root_wd) {
      stage({(ev.mask & IN_DELETE_SELF) ? FsEventKind::Remove : FsEventKind::RenameFrom, {root}, true}, now);
    }
    return;
  }
  if (ev.len == 0) return;
  fs::path path = dir / ev.name;
  if (ev.mask & IN_CREATE) {
    stage({FsEventKind::Create, {path}, is_dir}, now);
    if (is_dir && options.recursive) add_tree(path, true, false);
  } else if (ev.mask & IN_MODIFY) {
    stage({FsEventKind::Modify, {path}, is_dir}, now);
  } else if (ev.mask & IN_ATTRIB) {
    stage({FsEventKind::Metadata, {path}, is_dir}, now);
  } else if (ev.mask & IN_DELETE) {
    stage({FsEventKind::Remove, {path}, is_dir}, now);
  } else if (ev.mask & IN_MOVED_FROM) {
    staged.push_back({{FsEventKind::RenameFrom, {path}, is_dir}, ev.cookie, now});
  } else if (ev.mask & IN_MOVED_TO) {
    for (auto s = staged.rbegin(); s != staged.rend(); ++s) {
      if (s->cookie && *s->cookie == ev.cookie) {
        s->cookie.reset();
        s->event.kind = FsEventKind::Rename;
        const fs::path old = s->event.paths.front();
        s->event.paths.push_back(path);
        if (is_dir) rename_tree(old, path);
        resolve_unpaired();
        return;
      }
    }
    resolve_unpaired();
    stage({FsEventKind::RenameTo, {path}, is_dir}, now);
    if (is_dir && options.recursive) add_tree(path, true, false);
  }
}

void FsWatch::State::read_events() {
  alignas(inotify_event) char buf[65536];
  for (;;) {
    const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        errors.push_back({FsWatchErrorKind::Io, fmt::format("reading inotify events: {}", std::strerror(errno)), {root}});
      }
      return;
    }
    if (n == 0) return;
    const auto now = Clock::now();
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      handle(*ev, now);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

void FsWatch::State::flush_staged(Clock::time_point now) {
  std::vector<FsEvent> ready;
  while (!staged.empty()) {
    auto& s = staged.front();
    if (s.cookie) {
      if (now - s.read_at < kMovePairing) break;
      resolve_unpaired();
    }
    ready.push_back(std::move(s.event));
    staged.pop_front();
  }
  if (ready.empty()) return;
  if (options.debounce.count() == 0) {
    deliver_events(std::move(ready));
  } else {
    settle(std::move(ready), now);
  }
}

void FsWatch::State::settle(std::vector<FsEvent> events, Clock::time_point now) {
  for (auto& e : events) {
    for (const auto& p : e.paths) last_seen[p.string()] = now;
    const bool repeat = std::any_of(pending.begin(), pending.end(), [&](const FsEvent& held) {
      return held.kind == e.kind && held.paths == e.paths;
    });
    if (!repeat) pending.push_back(std::move(e));
  }
}

std::vector<FsEvent> FsWatch::State::take_settled(Clock::time_point now) {
  std::vector<FsEvent> out;
  std::vector<FsEvent> keep;
  for (auto& e : pending) {
    const bool settled = std::all_of(e.paths.begin(), e.paths.end(), [&](const fs::path& p) {
      auto it = last_seen.find(p.string());
      return it == last_seen.end() || now - it->second >= options.debounce;
    });
    (settled ? out : keep).push_back(std::move(e));
  }
  pending = std::move(keep);
  if (pending.empty()) last_seen.clear();
  return out;
}

std::optional<Clock::time_point> FsWatch::State::next_deadline() const {
  std::optional<Clock::time_point> at;
  for (const auto& s : staged) {
    if (s.cookie) {
      at = s.read_at + kMovePairing;
      break;
    }
  }
  if (!pending.empty()) {
    // The debouncer looks for settled events every quarter of its debounce time.
    const auto tick = Clock::now() + std::max(options.debounce / 4, std::chrono::milliseconds(1));
    if (!at || tick < *at) at = tick;
  }
  return at;
}

void FsWatch::State::deliver_events(std::vector<FsEvent> events) {
  if (events.empty() || stopped.load() || !on_events) return;
  on_events(std::move(events));
}

void FsWatch::State::deliver_errors() {
  if (errors.empty()) return;
  auto batch = std::move(errors);
  errors.clear();
  if (stopped.load() || !on_errors) return;
  on_errors(std::move(batch));
}

namespace {
thread_local const FsWatch::State* current_watch = nullptr;
}

void FsWatch::State::run() {
  current_watch = this;
  deliver_errors();  // what the set-up could not watch
  while (!stopped.load()) {
    int timeout = -1;
    if (auto at = next_deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout);
    if (stopped.load()) break;
    if (r < 0 && errno != EINTR) {
      errors.push_back({FsWatchErrorKind::Io, fmt::format("waiting for inotify events: {}", std::strerror(errno)), {root}});
      deliver_errors();
      break;
    }
    if (r > 0 && (fds[0].revents & POLLIN)) read_events();
    const auto now = Clock::now();
    deliver_errors();
    flush_staged(now);
    if (options.debounce.count() > 0) deliver_events(take_settled(now));
  }
  current_watch = nullptr;
}

base::Result<std::unique_ptr<FsWatch>> FsWatch::start(const fs::path& root, FsWatchOptions options, OnEvents on_events,
                                                      OnErrors on_errors) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return base::fail(fmt::format("not a folder: {}", root.string()));
  }
  auto state = std::make_shared<State>();
  state->root = root;
  state->options = options;
  state->on_events = std::move(on_events);
  state->on_errors = std::move(on_errors);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) {
    // EMFILE here is the per-user limit on inotify instances.
    return base::fail(fmt::format("inotify_init1: {}", std::strerror(errno)));
  }
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return base::fail(fmt::format("eventfd: {}", std::strerror(errno)));

  if (auto limit = state->add_tree(root, false, true)) return base::fail(limit->message);
  if (state->root_wd < 0) {
    // The root itself could not be watched: its error says why.
    std::string why = state->errors.empty() ? "cannot watch" : state->errors.front().message;
    return base::fail(why);
  }
  // The thread's ending takes the mutex, so it cannot look at `thread` before it is assigned.
  std::lock_guard start_lock(state->mutex);
  state->thread = std::thread([state] {
    state->run();
    std::lock_guard lock(state->mutex);
    if (state->thread_state == State::Thread::Running) {
      // Nobody is joining: let the thread go; the state lives until its last holder lets go.
      state->thread.detach();
      state->thread_state = State::Thread::Done;
      state->cv.notify_all();
    }
  });
  return std::unique_ptr<FsWatch>(new FsWatch(std::move(state)));
}

void FsWatch::stop() {
  State& s = *state_;
  if (!s.stopped.exchange(true)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wake_fd, &one, sizeof one);
  }
  // From a callback: the loop sees the flag as soon as the callback returns.
  if (current_watch == &s) return;
  std::unique_lock lock(s.mutex);
  if (s.thread_state == State::Thread::Running) {
    s.thread_state = State::Thread::Joining;
    lock.unlock();
    s.thread.join();
    lock.lock();
    s.thread_state = State::Thread::Done;
    // The kernel's watches go with the descriptor, now rather than with the last holder.
    ::close(s.inotify_fd);
    s.inotify_fd = -1;
    s.cv.notify_all();
  } else {
    s.cv.wait(lock, [&] { return s.thread_state == State::Thread::Done; });
  }
}

FsWatch::~FsWatch() { stop(); }

std::size_t FsWatch::watched_folders() const { return state_->folder_count.load(); }

}  // namespace platform
