/*
 * Tracks the agent's file edits per session and carries the user's accept or reject decisions back
 * as events. Lookups and status changes happen inside `with_sessions` callbacks, which hand back
 * copies or id lists; events are emitted only after the callback has returned. A decision
 * therefore runs in a fixed order: change the stored status, send a "permission-response" per
 * decided edit, then send an "edits-update" with the session's new state. Queries build JSON
 * records from the same session map, and a cleanup drops sessions that have been idle for a day.
 */
#include "quarn/tracking/edits.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "quarn/framework/log.h"
#include "quarn/tracking/acp_file_watcher.h"

namespace quarn::tracking::edits {

namespace log = framework::log;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = kEditsManagerTarget;

// Moves the session's pending edits to `to` and returns their ids in the map's order. Edits
// already decided keep their status: with a pending, b accepted and c pending, a rejection returns
// a and c and leaves b accepted. The activity time is renewed even when nothing was pending, which
// postpones the cleanup.
std::vector<std::string> decide_pending(EditSession& session, EditStatus to) {
  std::vector<std::string> changed;
  for (auto& [id, edit] : session.edits) {
    if (edit.status != EditStatus::Pending) continue;
    edit.status = to;
    changed.push_back(id);
  }
  session.last_activity = std::chrono::system_clock::now();
  return changed;
}

// Emits `payload` as JSON text: its keys in the order they were set, every text through the lossy
// UTF-8 writer (bytes that are not UTF-8 become U+FFFD), so that no name can make the emission
// throw. The failure is the emitter's (or the writer's) text.
base::Status emit_record(TrackingHost& host, std::string_view event, const ordered_json& payload) {
  std::string text;
  // A writer that throws becomes a failed status here, so callers have one error path for writing
  // and for emitting.
  try {
    base::json::write_json(payload, text);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return host.emit_json_text(event, std::move(text));
}

// `success` is a constant because failures never reach this record: the callers return them as the
// error of their `Result`.
ordered_json operation_result(std::string message, std::vector<std::string> affected) {
  ordered_json out = ordered_json::object();
  out["success"] = true;
  out["message"] = std::move(message);
  out["affected_files"] = std::move(affected);
  return out;
}

}  // namespace

namespace detail {
// The store is allocated once, on first use, and deliberately never deleted, so code that still
// runs during static destruction finds it intact. Initialisation of a function-local static is
// thread-safe.
EditsStore& edits_store() {
  static EditsStore* const store = new EditsStore();
  return *store;
}
}  // namespace detail

std::string_view to_string(EditStatus status) {
  switch (status) {
    case EditStatus::Pending: return "pending";
    case EditStatus::Accepted: return "accepted";
    case EditStatus::Rejected: return "rejected";
  }
  // Reached only by a value outside the enumerators, since each of them returns in the switch.
  return "pending";
}

std::string_view to_string(EditSessionStatus status) {
  switch (status) {
    case EditSessionStatus::Pending: return "pending";
    case EditSessionStatus::Completed: return "completed";
    case EditSessionStatus::Cancelled: return "cancelled";
  }
  return "pending";
}

std::vector<std::string> accept_all_pending_edits(EditSession& session) {
  return decide_pending(session, EditStatus::Accepted);
}

std::vector<std::string> reject_all_pending_edits(EditSession& session) {
  return decide_pending(session, EditStatus::Rejected);
}

// Keys are written in the order set here, since `ordered_json` keeps insertion order. An edit
// without a directory still has the key, with null as its value. The path is made valid UTF-8 at
// this point, so bytes that are not UTF-8 show up as replacement characters and the text may
// differ from the name on disk.
ordered_json edit_record_for_ui(const EditRequest& edit) {
  ordered_json out = ordered_json::object();
  out["id"] = edit.id;
  out["filename"] = edit.filename;
  out["directory"] = edit.directory ? ordered_json(*edit.directory) : ordered_json(nullptr);
  out["file_path"] = base::lossy_utf8(edit.file_path.string());
  out["file_type"] = edit.file_type;
  out["additions"] = edit.additions;
  out["deletions"] = edit.deletions;
  out["status"] = std::string(to_string(edit.status));
  return out;
}

// `files` lists only the edits still pending, while `total_files` counts the decided ones too. For
// three edits of which one is accepted, the record has two entries in `files` and a total of 3.
ordered_json collect_session_edit_records(const EditSession& session) {
  ordered_json files = ordered_json::array();
  for (const auto& [id, edit] : session.edits) {
    if (edit.status == EditStatus::Pending) files.push_back(edit_record_for_ui(edit));
  }
  ordered_json out = ordered_json::object();
  out["id"] = session.id;
  out["files"] = std::move(files);
  out["total_files"] = session.edits.size();
  out["status"] = std::string(to_string(session.status));
  return out;
}

// Takes a snapshot of the session inside the callback and emits it afterwards. An unknown session
// counts as success and sends nothing; only a failed emission is an error.
base::Status emit_edits_update(TrackingHost& host, const std::string& session_id) {
  auto info = with_sessions([&](EditSessionMap& sessions) -> std::optional<ordered_json> {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return std::nullopt;
    return collect_session_edit_records(it->second);
  });
  if (!info) return {};
  auto sent = emit_record(host, "edits-update", *info);
  if (!sent) return base::fail(fmt::format("Failed to emit edits update: {}", sent.error().message));
  return {};
}

ordered_json get_session_edits(const std::string& session_id) {
  auto info = with_sessions([&](EditSessionMap& sessions) -> ordered_json {
    auto it = sessions.find(session_id);
    // `nullptr` becomes JSON null, so an unknown session yields `"edits": null`, whereas a known
    // one without pending edits yields a record with an empty `files` array.
    if (it == sessions.end()) return nullptr;
    return collect_session_edit_records(it->second);
  });
  ordered_json out = ordered_json::object();
  out["edits"] = std::move(info);
  return out;
}

ordered_json get_edits_stats() {
  return with_sessions([](EditSessionMap& sessions) {
    std::uint64_t pending = 0;
    ordered_json by_agent = ordered_json::object();
    for (const auto& [id, session] : sessions) {
      for (const auto& [tc, edit] : session.edits) pending += edit.status == EditStatus::Pending ? 1 : 0;
      // Indexing inserts null for an agent not seen before, which the next line turns into 1;
      // later sessions add one. Two sessions of agent "a" and one of "b" give a: 2, b: 1. An
      // `ordered_json` object stores its entries in a vector, so this reference must not be kept
      // across the next insertion.
      auto& count = by_agent[session.agent_id];
      count = count.is_null() ? 1 : count.get<std::uint64_t>() + 1;
    }
    ordered_json out = ordered_json::object();
    out["active_sessions"] = sessions.size();
    out["total_pending_edits"] = pending;
    out["sessions_by_agent"] = std::move(by_agent);
    return out;
  });
}

// Removes sessions whose last activity is 24 hours (86,400 seconds) or more before `now`; one
// exactly at the cutoff goes. With `now` at 100,000 s the cutoff is 13,600 s: a session last
// active at 13,600 is dropped, one at 13,601 stays. Pending edits do not hold a session back.
std::uint64_t cleanup_edits_sessions(std::chrono::system_clock::time_point now) {
  const auto cutoff = now - std::chrono::seconds(86'400);
  const std::uint64_t removed = with_sessions([&](EditSessionMap& sessions) {
    const auto before = sessions.size();
    std::erase_if(sessions, [&](const auto& entry) { return entry.second.last_activity <= cutoff; });
    return static_cast<std::uint64_t>(before - sessions.size());
  });
  if (removed > 0) log::info(kTarget, "🧹 [EditsManager] Cleaned up {} old edits sessions", removed);
  return removed;
}

// Decides one edit whatever its present status, unlike the bulk form, which touches pending ones
// only. An unknown session or edit fails before anything is changed or sent. The status is stored
// before the events go out, so a failed emission returns an error with the decision kept, and a
// repeated call sends the response again.
base::Result<ordered_json> decide_file_edit(TrackingHost& host, const std::string& session_id,
                                            const std::string& tool_call_id, bool accept) {
  if (accept) log::info(kTarget, "✅ [EditsManager] Accepting file edit {} in session {}", tool_call_id, session_id);
  else log::info(kTarget, "❌ [EditsManager] Rejecting file edit {} in session {}", tool_call_id, session_id);
  auto found = with_sessions([&](EditSessionMap& sessions) -> base::Status {
    auto s = sessions.find(session_id);
    if (s == sessions.end()) return base::fail(fmt::format("Session {} not found", session_id));
    auto e = s->second.edits.find(tool_call_id);
    if (e == s->second.edits.end()) return base::fail(fmt::format("Edit request {} not found", tool_call_id));
    e->second.status = accept ? EditStatus::Accepted : EditStatus::Rejected;
    s->second.last_activity = std::chrono::system_clock::now();
    return {};
  });
  if (!found) return base::fail(std::move(found.error()));
  const char* option = accept ? "allow" : "reject";
  // The choice appears twice in the payload: flat as `option_id`, and nested as
  // `response.outcome.optionId` next to `outcome: "selected"`. The two spellings differ, so a
  // change to one must not be copied blindly to the other.
  ordered_json outcome = ordered_json::object();
  outcome["outcome"] = "selected";
  outcome["optionId"] = option;
  ordered_json payload = ordered_json::object();
  payload["session_id"] = session_id;
  payload["tool_call_id"] = tool_call_id;
  payload["option_id"] = option;
  ordered_json response = ordered_json::object();
  response["outcome"] = std::move(outcome);
  payload["response"] = std::move(response);
  if (auto sent = emit_record(host, "permission-response", payload); !sent) {
    return base::fail(fmt::format("Failed to emit permission response: {}", sent.error().message));
  }
  if (auto update = emit_edits_update(host, session_id); !update) return base::fail(std::move(update.error()));
  return operation_result(accept ? "File edit accepted" : "File edit rejected", {tool_call_id});
}

base::Result<ordered_json> decide_all_edits(TrackingHost& host, const std::string& session_id, bool accept) {
  if (accept) log::info(kTarget, "✅ [EditsManager] Accepting all edits in session {}", session_id);
  else log::info(kTarget, "❌ [EditsManager] Rejecting all edits in session {}", session_id);
  // Yields the ids that changed, which drive the loop below. A known session with nothing pending
  // gives an empty list: no responses are sent, but the update still is, and the message counts 0
  // edits.
  auto decided = with_sessions([&](EditSessionMap& sessions) -> base::Result<std::vector<std::string>> {
    auto s = sessions.find(session_id);
    if (s == sessions.end()) return base::fail(fmt::format("Session {} not found", session_id));
    return accept ? accept_all_pending_edits(s->second) : reject_all_pending_edits(s->second);
  });
  if (!decided) return base::fail(std::move(decided.error()));
  const char* option = accept ? "allow" : "reject";
  for (const auto& id : *decided) {
    ordered_json payload = ordered_json::object();
    payload["session_id"] = session_id;
    payload["tool_call_id"] = id;
    payload["option_id"] = option;
    // Bulk responses carry this flag and the flat `option_id`, without the nested `response`
    // object of a single decision.
    payload["bulk_action"] = true;
    if (auto sent = emit_record(host, "permission-response", payload); !sent) {
      return base::fail(fmt::format("Failed to emit permission response: {}", sent.error().message));
    }
  }
  if (auto update = emit_edits_update(host, session_id); !update) return base::fail(std::move(update.error()));
  // Read before the call below, because the order in which arguments are evaluated is unspecified
  // and the list might already be moved from when the message is formatted.
  const auto count = decided->size();
  return operation_result(fmt::format("{} {} file edits", accept ? "Accepted" : "Rejected", count), std::move(*decided));
}

// Passes the click on as a "file-navigate" event. The ids and the path are not looked up in the
// session map, so unknown ones are forwarded as they stand and the session's activity time does
// not change.
base::Status handle_file_click(TrackingHost& host, const std::string& session_id, const std::string& tool_call_id,
                               const std::string& file_path) {
  log::info(kTarget, "📂 [EditsManager] File clicked: {} in session {}", file_path, session_id);
  ordered_json payload = ordered_json::object();
  payload["session_id"] = session_id;
  payload["tool_call_id"] = tool_call_id;
  payload["file_path"] = file_path;
  if (auto sent = emit_record(host, "file-navigate", payload); !sent) {
    return base::fail(fmt::format("Failed to emit file navigation: {}", sent.error().message));
  }
  return {};
}

}  // namespace quarn::tracking::edits
