#include "quarn/agent/session_store.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp/records_client.h"

namespace quarn::agent {

using nlohmann::json;

namespace {

std::atomic<std::uint32_t> g_suffix_counter{0};

// The protocol's enumeration names, lower-cased: its wire names without the underscores
// ("in_progress" -> "inprogress", "switch_mode" -> "switchmode").
std::string enum_name(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  for (char c : wire) {
    if (c == '_') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::optional<std::string> enum_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return enum_name(it->get_ref<const std::string&>());
}

void open_message(SessionRecord& record) {
  HistoryMessage message;
  message.id = "msg-" + history_id_suffix();
  record.message_order.push_back(message.id);
  record.messages[message.id] = std::move(message);
}

HistoryMessage* current_message(SessionRecord& record) {
  if (record.message_order.empty()) return nullptr;
  const auto it = record.messages.find(record.message_order.back());
  return it == record.messages.end() ? nullptr : &it->second;
}

void record_text_chunk(SessionRecord& record, std::string text) {
  if (record.starts_new_message || record.message_order.empty()) {
    open_message(record);
    record.starts_new_message = false;
  }
  if (HistoryMessage* message = current_message(record)) {
    message->parts.push_back(HistoryPart{"text", "text-" + history_id_suffix(), std::move(text), std::nullopt});
  }
}

void record_tool_call(SessionRecord& record, const json& update) {
  HistoryToolCall call;
  call.id = text_member(update, "toolCallId");
  // The protocol's defaults for a new tool call: kind other, status pending.
  call.kind = enum_member(update, "kind").value_or("other");
  call.title = text_member(update, "title");
  call.status = enum_member(update, "status").value_or("pending");
  const std::string id = call.id;
  record.tool_calls[id] = std::move(call);
  if (record.message_order.empty() || record.starts_new_message) open_message(record);
  if (HistoryMessage* message = current_message(record)) {
    message->parts.push_back(HistoryPart{"tool_call", "tc-" + id, std::nullopt, id});
  }
  record.starts_new_message = true;
}

void record_tool_call_update(SessionRecord& record, const json& update) {
  const auto it = record.tool_calls.find(text_member(update, "toolCallId"));
  if (it == record.tool_calls.end()) return;
  auto status = enum_member(update, "status");
  if (!status) return;
  if (*status == "completed" || *status == "failed") record.starts_new_message = true;
  it->second.status = std::move(status);
}

void record_plan(SessionRecord& record, const json& update, std::string_view session_id) {
  const std::string plan_id = fmt::format("plan-{}", session_id);
  HistoryPlan plan;
  if (const auto entries = update.find("entries"); entries != update.end() && entries->is_array()) {
    for (const json& entry : *entries) {
      plan.entries.push_back(
          HistoryPlanEntry{text_member(entry, "content"), enum_member(entry, "priority"), enum_member(entry, "status")});
    }
  }
  record.plans[plan_id] = std::move(plan);
  if (record.message_order.empty() || record.starts_new_message) open_message(record);
  if (HistoryMessage* message = current_message(record)) {
    message->parts.push_back(HistoryPart{"plan", plan_id, std::nullopt, plan_id});
  }
}

}  // namespace

std::string format_history_id_suffix(std::uint64_t unix_millis, std::uint32_t counter) {
  return fmt::format("{:016x}{:016x}", unix_millis & 0xffffffffULL, counter);
}

std::string history_id_suffix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const std::uint32_t counter = g_suffix_counter.fetch_add(1, std::memory_order_seq_cst);
  return format_history_id_suffix(millis < 0 ? 0 : static_cast<std::uint64_t>(millis), counter);
}

void SessionStore::record_update(std::string_view agent_id, const acp::SessionUpdate& update,
                                 std::string_view session_id) {
  const std::string_view kind = update.kind();
  // The other kinds are rare next to the chunks: they are taken apart as trees.
  json tree;
  if (kind == "tool_call" || kind == "tool_call_update" || kind == "plan") tree = update.tree();
  std::string text;
  // A chunk's text is read from the update's text: one comes per streamed chunk.
  if (kind == "agent_message_chunk") text = update.text_content().value_or(std::string());

  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    SessionRecord fresh;
    fresh.agent_id = std::string(agent_id);
    it = sessions_.emplace(std::string(session_id), std::move(fresh)).first;
  }
  SessionRecord& record = it->second;
  if (kind == "agent_message_chunk") {
    record_text_chunk(record, std::move(text));
  } else if (kind == "tool_call") {
    record_tool_call(record, tree);
  } else if (kind == "tool_call_update") {
    record_tool_call_update(record, tree);
  } else if (kind == "plan") {
    record_plan(record, tree, session_id);
  }
}

void SessionStore::record_session_update(std::string_view agent_id, const acp::SessionNotification& notification,
                                         std::string_view session_id) {
  record_update(agent_id, notification.update, session_id);
}

std::optional<SessionRecord> SessionStore::session(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarn::agent
