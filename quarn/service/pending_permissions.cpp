/*
 * Matches each waiting request with the one thing that ends it: an answer, a cancellation or its
 * own removal. One mutex guards the entries, the running prompts and the ticket counter. Each
 * ending moves the sender out of its entry under the lock, erases the entry, and uses or drops the
 * sender after unlocking. Two endings that race therefore cannot both get the same sender.
 */
#include "quarn/service/pending_permissions.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

namespace quarn::service {

PendingPermissions& PendingPermissions::global() {
  static PendingPermissions instance;
  return instance;
}

std::uint64_t PendingPermissions::insert(std::string instance_id, std::string session_id, std::string tool_call_id,
                                         std::vector<std::string> option_ids, Reply reply) {
  std::optional<Reply> replaced;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    // This search runs at every insert, so at most one entry holds a given key and the loop can
    // stop at the first match.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->instance_id == instance_id && it->session_id == session_id && it->tool_call_id == tool_call_id) {
        replaced.emplace(std::move(it->reply));
        entries_.erase(it);
        break;
      }
    }
    // Must run before `session_id` is moved into the entry. With no prompt running the list stays
    // empty, and prompt_ended never ends that request.
    std::vector<std::uint64_t> prompts;
    for (const auto& [prompt, session] : running_prompts_) {
      if (session == session_id) prompts.push_back(prompt);
    }
    entries_.push_back(Entry{ticket, std::move(instance_id), std::move(session_id), std::move(tool_call_id),
                             std::move(option_ids), std::move(reply), std::move(prompts)});
  }
  return ticket;  // `replaced` is dropped here, outside the lock: the earlier request ends cancelled
}

void PendingPermissions::remove(std::uint64_t ticket) {
  std::optional<Reply> gone;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
    if (it == entries_.end()) return;
    gone.emplace(std::move(it->reply));
    entries_.erase(it);
  }
}

base::Status PendingPermissions::respond(std::string_view session_id, std::string_view tool_call_id,
                                         std::string_view option_id) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    // The newest request of that session and tool call.
    auto it = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) {
      // The instance is not compared, so entries of two instances can both match; searching from
      // the back picks the later one.
      return e.session_id == session_id && e.tool_call_id == tool_call_id;
    });
    if (it == entries_.rend()) {
      return base::fail(fmt::format("No pending permission request found for tool_call_id: {}", tool_call_id));
    }
    if (std::find(it->option_ids.begin(), it->option_ids.end(), option_id) == it->option_ids.end()) {
      return base::fail(
          fmt::format("Permission option {} was not offered for tool_call_id: {}", option_id, tool_call_id));
    }
    reply = std::move(it->reply);
    // A reverse iterator's base() is one past its element: for index 2 of 3, `it.base()` is end(),
    // and stepping once more gives index 2.
    entries_.erase(std::next(it).base());
  }
  if (!reply.send(std::string(option_id))) return base::fail("Permission request receiver was dropped");
  return {};
}

template <class Pred>
void PendingPermissions::cancel_where(Pred pred) {
  std::vector<Reply> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(*it)) {
        cancelled.push_back(std::move(it->reply));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::uint64_t PendingPermissions::prompt_started(std::string session_id) {
  std::lock_guard lock(mutex_);
  const auto ticket = next_ticket_++;
  running_prompts_.emplace(ticket, std::move(session_id));
  return ticket;
}

void PendingPermissions::prompt_ended(std::uint64_t prompt_ticket) {
  {
    std::lock_guard lock(mutex_);
    // The prompt must leave the map first, or the check below would still count it as running.
    running_prompts_.erase(prompt_ticket);
  }
  // The predicate runs under the lock that cancel_where takes.
  cancel_where([&](const Entry& e) {
    // Without this test an empty `prompts` list would pass none_of and be cancelled by any
    // prompt's end. With prompts {3, 5}, the end of 3 keeps the request while 5 runs; the end of 5
    // then cancels it.
    if (std::find(e.prompts.begin(), e.prompts.end(), prompt_ticket) == e.prompts.end()) return false;
    return std::none_of(e.prompts.begin(), e.prompts.end(),
                        [&](std::uint64_t p) { return running_prompts_.contains(p); });
  });
}

void PendingPermissions::cancel_session(std::string_view session_id) {
  cancel_where([&](const Entry& e) { return e.session_id == session_id; });
}

void PendingPermissions::cancel_instance(std::string_view instance_id) {
  cancel_where([&](const Entry& e) { return e.instance_id == instance_id; });
}

std::size_t PendingPermissions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quarn::service
