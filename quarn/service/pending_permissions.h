// The permission requests of agents that wait for the user's answer in the web UI.
//
// A request is kept under its agent instance, session and tool call, together with the options it
// offered and the one-shot sender through which the answer reaches the waiting request. The web
// UI's answer (`agent_permission_respond`) must name one of the offered options; anything else is
// refused and the request keeps waiting. A request ends "cancelled" when a later request takes its
// key, when the prompt that asked it ends, when its session is cancelled, or when its agent
// instance goes away; a request whose waiting side is gone is removed. Every ending removes the
// entry.
//
// The protocol does not say which prompt a request belongs to, so a request is taken to belong to
// the prompts of its session that were running when it arrived: it ends with the last of them, and
// a sibling prompt of the same session that started later, or ends while one of them runs on,
// leaves it waiting.
//
// Thread safety: every member may be called from any thread; one mutex, never held while a
// sender is used or dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/oneshot.h"

namespace quarn::service {

class PendingPermissions {
 public:
  using Reply = base::OneShot<std::string>::Sender;

  // The process-wide instance, shared by the client role and the answering command.
  static PendingPermissions& global();

  // Registers a waiting request and returns its ticket. An earlier request under the same key ends
  // "cancelled" (its sender is dropped).
  std::uint64_t insert(std::string instance_id, std::string session_id, std::string tool_call_id,
                       std::vector<std::string> option_ids, Reply reply);
  // The request of `ticket` has ended: its entry goes, if it is still there.
  void remove(std::uint64_t ticket);

  // A prompt of the session has gone out; the ticket names it to prompt_ended.
  std::uint64_t prompt_started(std::string session_id);
  // That prompt has ended: every request it could have asked, and no prompt still running could
  // have, ends "cancelled".
  void prompt_ended(std::uint64_t prompt_ticket);

  // The user's choice for the request of this session and tool call. Errors: "No pending
  // permission request found for tool_call_id: <id>", "Permission option <option> was not offered
  // for tool_call_id: <id>" (the request keeps waiting), "Permission request receiver was dropped".
  base::Status respond(std::string_view session_id, std::string_view tool_call_id, std::string_view option_id);

  // Every request of the session, or of the instance, ends "cancelled".
  void cancel_session(std::string_view session_id);
  void cancel_instance(std::string_view instance_id);

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t ticket;
    std::string instance_id;
    std::string session_id;
    std::string tool_call_id;
    std::vector<std::string> option_ids;
    Reply reply;
    std::vector<std::uint64_t> prompts;  // the session's prompts that were running when it arrived
  };
  template <class Pred>
  void cancel_where(Pred pred);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::map<std::uint64_t, std::string> running_prompts_;  // prompt ticket -> session id
  std::uint64_t next_ticket_ = 1;
};

}  // namespace quarn::service
