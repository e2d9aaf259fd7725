// The tool-call-driven watcher of the change tracking: a shadow copy of a session's workspace, and
// backups of the files that the agent's completed edit, delete and move tool calls touched.
//
// It watches no file system. When a session's watch starts, the eligible files of its workspace
// (file_exclusion.h) are read into memory; that shadow copy never changes afterwards. The agent
// service hands every announced tool call that names files to `cache_tool_call`, and every
// completed one to `process_tool_call_update`, which looks at each file the call named:
//   - a file that is gone, or whose metadata cannot be read for any other reason (a refused
//     access, a link loop), is reported as "file-deleted", after its shadow content (when there
//     is one) has been written as a backup and announced, so that the agent's delete can be undone;
//   - a file whose content differs from its shadow content gets that starting content as a backup
//     ("file-backup-created", backupType "EDIT"); an unchanged one gets nothing;
//   - a file without shadow content is new: the store copies what is there ("NEW").
//
// Locations are confined to the workspace: each is resolved against the session's workspace and
// canonicalised (links and ".." resolved), and only a path below the canonical workspace root is
// read or backed up; others are logged and skipped. That canonical text is the shadow copy's key
// and names the file in the backup store, so "./a.txt", "a//b", relative paths and a workspace
// reached through a link all find their entry. The events name the file at the same place below
// the workspace path as the page gave it (reported_path), however the agent wrote it: the page
// keeps only paths lexically below the workspace it opened.
// The scan follows no link out of the root, enters each folder once (a link cycle ends), and takes
// a file link's target only when it lies inside the root.
//
// The files a call names are the locations it was announced with; later updates of the call add
// none.
//
// A completed call is ignored within 500 ms of its session's start (on the monotonic clock): the
// agent's first calls may report work from before the copy was taken. The tool-call cache is
// bounded (the oldest entries go first) and a session's entries go when its watch stops.
//
// Logs under "tarvel_lib::acp_file_watcher", every line beginning with "[AcpFileWatcher]".
//
// Thread safety: every member may be called from any thread. The service keeps one lock for its
// sessions and one for the tool-call cache; neither is held across file work, an event, or a
// suspension, and only stop_watching holds both (sessions first). File work runs on the blocking
// pool the caller names; backup tasks run detached on the caller's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "quarn/tracking/file_exclusion.h"

namespace boost::asio {
class thread_pool;
}

namespace quarn::tracking {

inline constexpr std::string_view kAcpFileWatcherTarget = "tarvel_lib::acp_file_watcher";
inline constexpr std::string_view kFileDeletedEvent = "file-deleted";
inline constexpr std::string_view kAcpSource = "acp_filewatcher";

// What the tracking needs of the program around it: the web UI's events and a pool for blocking
// file work. The program's host sits on the application handle (tracking_host.h); tests bring
// their own.
class TrackingHost {
 public:
  virtual ~TrackingHost() = default;
  // Delivers an event to every window (any thread).
  virtual base::Status emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The same with a payload already written as JSON text, whose key order the page gets as it
  // stands. By default the text is read back and emitted, which keeps its values, not its order.
  virtual base::Status emit_json_text(std::string_view event, std::string json_text);
  virtual boost::asio::thread_pool& blocking_pool() = 0;
};

// A session's shadow copy: canonical path text -> the file's bytes at the start of the watch.
using AcpShadowCopy = std::unordered_map<std::string, std::string>;

// One announced tool call, as the cache keeps it.
struct CachedToolCall {
  std::string kind;                    // the protocol's tool kind in lower case ("edit", "delete", ...)
  std::vector<std::string> locations;  // the paths the call named, as the agent wrote them
  std::string session_id;              // the session that announced it
  friend bool operator==(const CachedToolCall&, const CachedToolCall&) = default;
};

// The counters of one initial scan.
struct ScanStats {
  std::uint64_t files_cached = 0;
  std::uint64_t size = 0;
  std::uint64_t binary_ext = 0;
  std::uint64_t binary_content = 0;
  std::uint64_t gitignore = 0;
  std::uint64_t blacklist = 0;
  std::uint64_t hidden = 0;
  std::uint64_t pattern = 0;
  std::uint64_t total_bytes = 0;
  // Not among the logged exclusion counters: entries left out because they lead out of the root,
  // and folders not entered twice.
  std::uint64_t outside = 0;
};

// The last eight characters of an id (the whole id when shorter), as the logs show sessions and
// tool calls; `n` characters for the other tails.
std::string id_tail(std::string_view id, std::size_t n = 8);

// The canonical form of `location` when it lies strictly below `root` (itself canonical): a
// relative location is taken from the root; links and ".." are resolved; from the first part
// whose metadata cannot be read (it does not exist, yet or any more, or cannot be looked at) the
// rest is taken as written. nullopt for any other location. Blocking.
std::optional<std::string> confine_location(std::string_view location, const std::string& root);

// The name the events give the file at `canonical` (below the canonical `root`): the same place
// below `workspace_path` as the page gave it, which is what the page confines its paths to
// (lexically: it cannot resolve links). `canonical` itself when the workspace path is relative or
// the file does not lie below the root.
std::string reported_path(const std::string& canonical, const std::string& root, const std::string& workspace_path);

// Fills `shadow` with the eligible files below the canonical `root`, counting into `stats`.
// Blocking. Fails only when the root itself cannot be listed.
base::Status scan_shadow_copy(const std::string& root, const FileExclusion& rules, ScanStats& stats,
                              AcpShadowCopy& shadow);

class AcpFileWatcherService {
 public:
  struct Options {
    // A completed tool call this soon after its session's start is ignored.
    std::chrono::milliseconds cooldown{500};
    // The most tool calls the cache holds; the oldest goes first.
    std::size_t cache_capacity = 4096;
  };

  AcpFileWatcherService();
  explicit AcpFileWatcherService(Options options);

  // Scans `workspace_path` on `pool` and, on success, replaces the session's watch (shadow copy,
  // path, rules, start time). A failure leaves an earlier watch of the session as it was. Errors:
  // "Workspace path does not exist: {}", "Workspace path is not a directory: {}", "Failed to read
  // directory {}: {}".
  boost::asio::awaitable<base::Status> start_watching(std::string session_id, std::string workspace_path,
                                                      boost::asio::thread_pool& pool);
  // Forgets the session's watch and its cached tool calls. Never fails.
  void stop_watching(std::string_view session_id);
  std::size_t active_watcher_count() const;

  // An announced tool call that names files; replaces an earlier entry of the id.
  void cache_tool_call(std::string tool_call_id, std::string kind, std::vector<std::string> locations,
                       std::string session_id);

  // Handles a call that reached `status`: only "completed" edits, deletes and moves of a watched
  // session past its cooldown do anything. Returns once every location is classified; the
  // backups run on as tasks of the caller's executor. Never fails.
  boost::asio::awaitable<void> process_tool_call_update(std::string tool_call_id, std::string status,
                                                        std::shared_ptr<TrackingHost> host);

  // What the service holds (for its commands and tests).
  std::optional<CachedToolCall> cached_tool_call(std::string_view tool_call_id) const;
  std::size_t cached_tool_call_count() const;
  std::shared_ptr<const AcpShadowCopy> shadow_copy(std::string_view session_id) const;

 private:
  struct Session {
    std::string workspace_path;  // as the page gave it: names the project in the store
    std::string root;            // canonical workspace root
    std::shared_ptr<const FileExclusion> rules;
    std::shared_ptr<const AcpShadowCopy> shadow;
    std::chrono::steady_clock::time_point started;
  };
  struct CacheEntry {
    CachedToolCall call;
    std::uint64_t order = 0;
  };

  std::optional<Session> session(std::string_view session_id) const;

  Options options_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, Session, std::less<>> sessions_;
  mutable std::mutex cache_mutex_;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::map<std::uint64_t, std::string> cache_order_;  // insertion order -> id
  std::uint64_t next_order_ = 0;
};

// The process-wide service, created on first use.
AcpFileWatcherService& acp_file_watcher_service();

}  // namespace quarn::tracking
