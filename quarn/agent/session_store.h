// The session history store: the desktop program's in-memory record of what the agents said and
// did in each session, built from the session updates that reached the web UI.
//
// An update becomes history entries: assistant messages made of ordered parts (text chunks,
// references to tool calls and to the session's plan), the latest state of each tool call and the
// latest plan. Text accumulates in the current message until a tool call (or a tool call that
// completes or fails) marks that the next entry starts a new message. Nothing is written to disk
// and no session is ever removed: entries live until the program exits.
//
// Thread safety: every member may be called from any thread; one mutex guards the whole store
// and is held for the whole of one update.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


#include "quarn/service/service_host.h"

namespace acp {
class SessionUpdate;
}

namespace quarn::agent {

struct HistoryPart {
  std::string kind;                   // "text", "tool_call" or "plan"
  std::string id;                     // "text-<suffix>", "tc-<tool call id>" or the plan id
  std::optional<std::string> text;    // "text" parts only: the chunk's text
  std::optional<std::string> ref_id;  // "tool_call" and "plan" parts: the key into tool_calls / plans
  friend bool operator==(const HistoryPart&, const HistoryPart&) = default;
};

struct HistoryMessage {
  std::string id;                  // "msg-<suffix>"
  std::string role = "assistant";  // the history only holds what the agent said
  std::vector<HistoryPart> parts;  // in order of arrival
  friend bool operator==(const HistoryMessage&, const HistoryMessage&) = default;
};

struct HistoryToolCall {
  std::string id;
  std::string kind;  // "read", "edit", ..., "switchmode", "other"
  std::string title;
  std::optional<std::string> status;  // "pending", "inprogress", "completed", "failed"
  friend bool operator==(const HistoryToolCall&, const HistoryToolCall&) = default;
};

struct HistoryPlanEntry {
  std::string content;
  std::optional<std::string> priority;  // "high", "medium", "low"
  std::optional<std::string> status;    // "pending", "inprogress", "completed"
  friend bool operator==(const HistoryPlanEntry&, const HistoryPlanEntry&) = default;
};

struct HistoryPlan {
  std::string title = "Plan";
  std::vector<HistoryPlanEntry> entries;
  friend bool operator==(const HistoryPlan&, const HistoryPlan&) = default;
};

struct SessionRecord {
  std::string status = "running";
  std::string agent_id;  // as given with the session's first update
  std::vector<std::string> message_order;
  std::map<std::string, HistoryMessage> messages;
  std::map<std::string, HistoryToolCall> tool_calls;
  std::map<std::string, HistoryPlan> plans;  // one plan per session: "plan-<session id>"
  bool starts_new_message = false;           // the next entry that needs a message opens one
};

// 32 lower-case hex digits: the low 32 bits of the time in milliseconds and the counter, each
// zero-padded to 16 digits.
std::string format_history_id_suffix(std::uint64_t unix_millis, std::uint32_t counter);
// A fresh suffix from the clock and the process-wide counter (shared by message and part ids).
std::string history_id_suffix();

class SessionStore : public service::SessionUpdateRecorder {
 public:
  // Records one session update; `update` is the notification's "update" member. Reports nothing.
  void record_update(std::string_view agent_id, const acp::SessionUpdate& update, std::string_view session_id);

  void record_session_update(std::string_view agent_id, const acp::SessionNotification& notification,
                             std::string_view session_id) override;

  // A copy of the session's record, if it has one.
  std::optional<SessionRecord> session(std::string_view session_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SessionRecord, std::less<>> sessions_;
};

}  // namespace quarn::agent
