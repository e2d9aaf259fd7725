// The edit sessions store: the file edits under review, per agent session, each with its review
// status, and the decisions on them (accept or reject one edit, or all pending edits of a session).
//
// One store per process, created empty on first use and never saved. Nothing in the program adds
// to it yet: its producer fills sessions through with_sessions(); everything else reads it,
// changes statuses, publishes a session's pending edits to the page as "edits-update" or removes
// sessions idle for a day.
//
// The store's one lock is held only for in-memory work and released before any event is emitted.
// A failure inside that work (an exception) releases the lock on its way out and leaves the store
// usable: nothing here can wedge the store for the calls that follow.
//
// Logs under "tarvel_lib::edits::manager", every line with an emoji and "[EditsManager]".
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarn::tracking {

class TrackingHost;

namespace edits {

inline constexpr std::string_view kEditsManagerTarget = "tarvel_lib::edits::manager";

enum class EditStatus { Pending, Accepted, Rejected };
enum class EditSessionStatus { Pending, Completed, Cancelled };

std::string_view to_string(EditStatus status);         // "pending", "accepted", "rejected"
std::string_view to_string(EditSessionStatus status);  // "pending", "completed", "cancelled"

struct EditRequest {
  std::string id;
  std::filesystem::path file_path;
  std::string filename;
  std::string file_type;
  std::optional<std::string> directory;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  EditStatus status = EditStatus::Pending;
};

struct EditSession {
  std::string id;
  std::string agent_id;
  std::map<std::string, EditRequest> edits;  // by tool-call id, in byte order
  std::chrono::system_clock::time_point last_activity;
  EditSessionStatus status = EditSessionStatus::Pending;
};

// Sets every pending edit to accepted (rejected), in key order, and the session's last activity to
// now (also when nothing changed); the ids of the edits it changed, in that order.
std::vector<std::string> accept_all_pending_edits(EditSession& session);
std::vector<std::string> reject_all_pending_edits(EditSession& session);

// FileEditInfo: {"id", "filename", "directory", "file_path", "file_type", "additions",
// "deletions", "status"}.
nlohmann::ordered_json edit_record_for_ui(const EditRequest& edit);
// EditSessionInfo: {"id", "files" (the pending edits only), "total_files", "status"}.
nlohmann::ordered_json collect_session_edit_records(const EditSession& session);

using EditSessionMap = std::unordered_map<std::string, EditSession>;

// Runs `fn` on the store's sessions under its lock and returns what it returns.
template <class F>
auto with_sessions(F&& fn) -> decltype(fn(std::declval<EditSessionMap&>()));

// Publishes the session's EditSessionInfo as "edits-update"; nothing when the store does not hold
// it. Fails with "Failed to emit edits update: <why>".
base::Status emit_edits_update(TrackingHost& host, const std::string& session_id);

// The store's operations behind the page's commands (edits_commands.h wraps them).
nlohmann::ordered_json get_session_edits(const std::string& session_id);  // {"edits": info or null}
nlohmann::ordered_json get_edits_stats();
std::uint64_t cleanup_edits_sessions(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The decisions: the status change, one "permission-response" per decided edit, then
// "edits-update", and the EditsOperationResult {"success", "message", "affected_files"}.
base::Result<nlohmann::ordered_json> decide_file_edit(TrackingHost& host, const std::string& session_id,
                                                      const std::string& tool_call_id, bool accept);
base::Result<nlohmann::ordered_json> decide_all_edits(TrackingHost& host, const std::string& session_id, bool accept);
// "file-navigate" {"session_id", "tool_call_id", "file_path"}; the store is not consulted.
base::Status handle_file_click(TrackingHost& host, const std::string& session_id, const std::string& tool_call_id,
                               const std::string& file_path);

namespace detail {
struct EditsStore {
  std::mutex mutex;
  EditSessionMap sessions;
};
EditsStore& edits_store();
}  // namespace detail

template <class F>
auto with_sessions(F&& fn) -> decltype(fn(std::declval<EditSessionMap&>())) {
  auto& store = detail::edits_store();
  std::lock_guard lock(store.mutex);
  return fn(store.sessions);
}

}  // namespace edits
}  // namespace quarn::tracking
