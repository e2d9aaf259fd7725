/*
 * Relays one child agent's notifications and requests toward the desktop program and records a few
 * facts from them in the shared state. A session update arrives as raw text or as a record. Either
 * way it waits for its place in line, is dropped if the instance is gone, is noted in the state,
 * gets the instance id and then leaves through `forward_update`. That writes it directly when
 * nothing of this instance is ahead of it, and otherwise goes through `relay`, as requests and
 * extension calls do. Two members keep the order: `last_in_line_` chains waiting notifications,
 * and `in_channel_` counts messages whose answer is still out.
 */
#include "quarn-server/client_mux.h"

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "acp-ext/ext_records.h"
#include "acp-ext/meta.h"
#include "base/json_scanner.h"
#include "base/json_writer.h"
#include "quarn-server/logging.h"

namespace quarn_server {

namespace asio = boost::asio;
using base::json::RawJson;

namespace {

base::Error hub_gone() { return acp_ext::internal_error("the desktop connection has closed"); }

// Fires a signal when it goes out of scope, however the coroutine holding it ends.
struct FireOnExit {
  // May be null: `wait_for_turn` returns no signal when nobody was in line, and then there is
  // nothing to fire.
  std::shared_ptr<CancelSignal> signal;
  ~FireOnExit() {
    if (signal) signal->fire();
  }
};

// Queues one message toward the desktop program and waits for its answer; `queued`, when given,
// is fired as soon as the message is in the hub's queue (its holder fires it too, should the
// relay end before). The message counts in `in_channel` until its answer is back.
template <class Kind, class Answer, class... Payload>
asio::awaitable<Answer> relay(AgentMessageSender& messages, const InChannelCount& in_channel, CancelSignal* queued,
                              Payload&&... payload) {
  // Counted before the first suspension, so a session update handled while this message is on its
  // way finds a count above zero and queues behind it instead of being written directly.
  const InChannel on_the_way(in_channel);
  auto [reply, answer] = base::OneShot<Answer>::create(co_await asio::this_coro::executor);
  // Built before the co_await: g++ 12 may destroy temporaries of a co_await expression twice.
  AgentMessage message{Kind{std::forward<Payload>(payload)..., std::move(reply)}};
  auto sent = co_await messages.send(std::move(message));
  // Fired before the answer is awaited, and also when the send failed. The next notification in
  // line only needs this one to be queued; making it wait for the answer would let just one
  // through at a time. Requests pass null, as they hold no place in line.
  if (queued != nullptr) queued->fire();
  if (!sent) co_return Answer(base::fail(hub_gone()));
  auto got = co_await answer.receive();
  // The message was queued but no answer came back. The child gets the same error as for a message
  // that could not be queued.
  if (!got) co_return Answer(base::fail(hub_gone()));
  co_return std::move(*got);
}

// A missing key, a value that is not a string and a `value` that is not an object all give an
// empty string, so odd input from a child does not throw here. For example, {"toolCallId": 7} read
// for "toolCallId" gives "".
std::string text_or(const nlohmann::json& value, std::string_view key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T>
std::string outcome_text(const base::Result<T>& outcome) {
  return outcome ? "Ok" : fmt::format("Err({})", outcome.error().message);
}

}  // namespace

// Offsets count bytes of `params`, with exclusive ends. For
// {"sessionId":"s","update":{"sessionUpdate":"tool_call"}} the update runs from 26 to 55, `close`
// is 55, both meta offsets stay 0 and the kind is tool_call. Nothing is changed or consumed, so
// after a refusal the caller can still hand the same text to the record reader.
std::optional<UpdateParams> read_update_params(std::string_view params) {
  base::json::Reader r(params);
  if (!r.begin_object("struct SessionNotification")) return std::nullopt;
  UpdateParams out;
  bool first = true;
  bool seen_session = false;
  bool seen_update = false;
  std::string_view key;
  std::string scratch;
  for (;;) {
    auto more = r.next_key(first, key, scratch);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (!r.expect_colon()) return std::nullopt;
    if (key == "sessionId") {
      if (seen_session || !r.read_string(out.session_id)) return std::nullopt;
      seen_session = true;
    } else if (key == "update") {
      if (seen_update) return std::nullopt;
      seen_update = true;
      if (!r.peek()) return std::nullopt;
      // Taken once the value has been peeked at but before it is read, so that the range covers
      // the value itself and can be parsed alone later.
      out.update_begin = r.offset();
      if (*r.peek() == '{') {
        // The kind is read on the way: the later of repeated "sessionUpdate" members counts, as
        // in a tree.
        if (!r.begin_object("update")) return std::nullopt;
        bool inner_first = true;
        std::string_view inner_key;
        std::string inner_scratch;
        for (;;) {
          auto next = r.next_key(inner_first, inner_key, inner_scratch);
          if (!next) return std::nullopt;
          if (!*next) break;
          const bool is_kind = inner_key == "sessionUpdate";
          if (!r.expect_colon()) return std::nullopt;
          // A peek that finds no character compares unequal to the quote, so it falls to the
          // branch below, where `skip_value` reports the failure.
          if (is_kind && r.peek() == '"') {
            auto kind = r.scan_string(inner_scratch);
            if (!kind) return std::nullopt;
            out.kind = *kind == "current_mode_update" ? UpdateKind::current_mode
                       : *kind == "tool_call"         ? UpdateKind::tool_call
                       : *kind == "tool_call_update"  ? UpdateKind::tool_call_update
                                                      : UpdateKind::other;
          } else {
            // A kind that is not a string resets an earlier one: "tool_call" followed by a second
            // "sessionUpdate" of 3 ends as `other`.
            if (is_kind) out.kind = UpdateKind::other;
            if (!r.skip_value()) return std::nullopt;
          }
        }
        r.end_object();
      } else if (!r.skip_value()) {
        // An update that is not an object is not refused, only skipped over. Its kind stays
        // `other`, so it is forwarded without being noted.
        return std::nullopt;
      }
      out.update_end = r.offset();
    } else if (key == "_meta") {
      // No flag is needed for a repeated `_meta`: a JSON value has at least one character, so once
      // one has been read, begin and end differ.
      if (out.meta_begin != out.meta_end || !r.peek()) return std::nullopt;
      out.meta_begin = r.offset();
      if (!r.skip_value()) return std::nullopt;
      out.meta_end = r.offset();
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  // Must be read before `end_object` consumes the brace, because `mark_instance` inserts a missing
  // `_meta` at exactly this position.
  out.close = r.offset();
  r.end_object();
  if (!r.finish() || !seen_session || !seen_update) return std::nullopt;
  return out;
}

// `read` must come from this very text, unchanged since. The offsets are good for one call: both
// branches change the length, so `close`, and any range behind a replaced `_meta`, no longer fit
// afterwards.
void mark_instance(std::string& params, const UpdateParams& read, const acp_ext::AgentInstanceId& id) {
  if (read.meta_begin == read.meta_end) {
    // The leading comma is right in each case, since a successful reading guarantees that
    // "sessionId" and "update" stand before the closing brace.
    std::string meta = ",\"_meta\":{";
    base::json::write_string(acp_ext::kMetaAgentInstanceIdKey, meta);
    meta.push_back(':');
    base::json::write_string(id.str(), meta);
    meta.push_back('}');
    params.insert(read.close, meta);
    return;
  }
  // The child's own `_meta` (small) is merged as a tree and written as the sidecar writes every
  // generic object, members in byte order of their names.
  const std::string_view meta = std::string_view(params).substr(read.meta_begin, read.meta_end - read.meta_begin);
  nlohmann::json tree;
  // The reading checked the text; a value that is not an object is dropped, as merge_instance_meta does.
  if (!base::json::Reader(meta).read_json(tree) || !tree.is_object()) tree = nlohmann::json::object();
  tree[std::string(acp_ext::kMetaAgentInstanceIdKey)] = id.str();
  std::string merged;
  base::json::write_json(tree, merged);
  params.replace(read.meta_begin, read.meta_end - read.meta_begin, merged);
}

nlohmann::json merge_instance_meta(const std::optional<nlohmann::json>& meta, const acp_ext::AgentInstanceId& id) {
  nlohmann::json out = nlohmann::json::object();
  if (meta && meta->is_object()) out = *meta;
  out[std::string(acp_ext::kMetaAgentInstanceIdKey)] = id.str();
  return out;
}

// A hold takes a place in line just as a notification does. With a hold H followed by
// notifications A and B, A waits for H and B waits for A, so firing `released` lets them go in
// that order.
void ClientMux::hold_until(std::shared_ptr<CancelSignal> released, const asio::any_io_executor& ex) {
  auto held = std::make_shared<CancelSignal>();
  // Swapped here and not inside the coroutine, so that a notification arriving before the
  // coroutine first runs already finds the hold ahead of it.
  auto before = std::exchange(last_in_line_, held);
  asio::co_spawn(
      ex,
      [before = std::move(before), released = std::move(released), held]() -> asio::awaitable<void> {
        // `held` and the other signals are captured without `this`, so the waiting coroutine does
        // not depend on the mux still existing.
        FireOnExit done{held};
        // Each wait is made in a statement of its own: g++ 12 destroys temporaries of a co_await
        // expression twice.
        if (before) {
          auto earlier = before->wait();
          co_await std::move(earlier);
        }
        auto answer_out = released->wait();
        co_await std::move(answer_out);
      },
      asio::detached);
}

asio::awaitable<std::shared_ptr<CancelSignal>> ClientMux::wait_for_turn() {
  // Nobody in line: no signal needed, the hub's queue keeps the order from here.
  if (!last_in_line_ || last_in_line_->fired()) {
    // Clearing a fired signal opens the direct path again: later updates see an empty line.
    last_in_line_.reset();
    co_return nullptr;
  }
  auto mine = std::make_shared<CancelSignal>();
  // The own signal goes in before the wait, so whoever comes next waits for this notification and
  // not for the one before it.
  auto before = std::exchange(last_in_line_, mine);
  auto earlier = before->wait();
  co_await std::move(earlier);
  // Returned unfired. The caller has to fire it on every way out, otherwise all later
  // notifications of the instance would wait for good. `relay` does so once the message is queued,
  // and `FireOnExit` covers early returns.
  co_return mine;
}

// Expects the update alone, not the whole params. Kinds other than the three tested here change
// nothing and log nothing.
void ClientMux::note_update(const std::string& session_id, const nlohmann::json& update) {
  const std::string kind = update.is_object() ? text_or(update, "sessionUpdate") : std::string();
  if (kind == "current_mode_update") {
    const std::string mode = text_or(update, "currentModeId");
    state_.state_set_current_mode(session_id, [&](const acp::SessionModeState& stored) {
      // The stored state is shared as const, so the change is made in a copy that takes its place;
      // whoever still holds the old one keeps a consistent value.
      auto changed = std::make_shared<acp::SessionModeState>(stored);
      changed->current_mode_id = mode;
      return std::shared_ptr<const acp::SessionModeState>(std::move(changed));
    });
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    const auto agent = state_.state_get_instance_agent(instance_id_);
    const std::string agent_text = agent ? agent->str() : std::string("None");
    const std::string tool_call_id = text_or(update, "toolCallId");
    const auto content = update.find("content");
    const bool has_content = content != update.end() && content->is_array();
    bool has_terminal = false;
    if (has_content) {
      for (const auto& item : *content) has_terminal = has_terminal || (item.is_object() && text_or(item, "type") == "terminal");
    }
    const auto status = update.find("status");
    // Dumped as JSON, so a string status appears in the log with its quotes, and a missing one as
    // None.
    const std::string status_text = status == update.end() ? "None" : status->dump();
    const bool is_call = kind == "tool_call";
    if (is_call) {
      SPDLOG_LOGGER_INFO(log_, "[quarn-acp] DEBUG: Agent {} sent ToolCall - id={}, status={}, has_terminal={}", agent_text,
                         tool_call_id, status_text, has_terminal);
    } else {
      SPDLOG_LOGGER_INFO(log_, "[quarn-acp] DEBUG: Agent {} sent ToolCallUpdate - id={}, status={}, has_terminal={}",
                         agent_text, tool_call_id, status_text, has_terminal);
    }
    if (has_content) {
      for (const auto& item : *content) {
        if (!item.is_object() || text_or(item, "type") != "terminal") continue;
        const std::string terminal_id = text_or(item, "terminalId");
        // Read before the tracking call below, so the log shows what was known of the terminal
        // until now. It does not influence what is stored.
        const auto existing = state_.state_get_terminal_tool_call(terminal_id);
        const std::string existing_text =
            existing ? fmt::format("Some(({}, {}, {}))", existing->tool_call_id, existing->session_id, existing->instance_id)
                     : std::string("None");
        if (is_call) {
          SPDLOG_LOGGER_INFO(log_, "[quarn-acp] DEBUG: Tracking terminal {} for tool call {} (existing={})", terminal_id,
                             tool_call_id, existing_text);
        } else {
          SPDLOG_LOGGER_INFO(log_, "[quarn-acp] DEBUG: Tracking terminal {} for tool call {} (from update, existing={})",
                             terminal_id, tool_call_id, existing_text);
        }
        // `wait_for_terminal_exit` looks this entry up when the terminal ends. Content of
        // [{"type":"text"},{"type":"terminal","terminalId":"t1"}] stores an entry for t1 only.
        state_.state_track_tool_call_terminal(terminal_id, TerminalToolCall{tool_call_id, session_id, instance_id_});
      }
    }
  }
}

bool ClientMux::instance_alive(std::string_view session_id, bool hold_records) const {
  if (!state_.state_get_instance(instance_id_)) {
    SPDLOG_LOGGER_DEBUG(log_, "[ClientMux::session_notification] Called for instance {} (session={})", instance_id_, session_id);
    SPDLOG_LOGGER_DEBUG(log_, "[ClientMux::session_notification] Ignoring notification for destroyed instance {} (session={})",
                        instance_id_, session_id);
    return false;
  }
  // Only a standing instance's records can be held back; the two for a destroyed one are written
  // at once, as nothing follows them.
  if (!hold_records) log_arrival(session_id);
  return true;
}

void ClientMux::log_arrival(std::string_view session_id) const {
  SPDLOG_LOGGER_DEBUG(log_, "[ClientMux::session_notification] Called for instance {} (session={})", instance_id_, session_id);
  SPDLOG_LOGGER_DEBUG(log_, "[ClientMux::session_notification] Instance {} exists, processing notification", instance_id_);
}

// `session_id` is a view used across suspensions, so the caller must keep the string alive until
// this has completed. Both callers await it with the string in their own frame.
asio::awaitable<base::Status> ClientMux::forward_update(RawJson params, std::string_view session_id, CancelSignal* turn,
                                                        bool line_clear, bool held) {
  const bool logged = log_->should_log(spdlog::level::info);
  // Nothing of ours ahead of it on the way through the hub: it may go out from here, and the
  // outcome is known at once.
  if (desktop_ && line_clear && in_channel_->load(std::memory_order_relaxed) == 0) {
    std::function<void()> arrival;
    if (held) arrival = [this, session_id] { log_arrival(session_id); };
    // An empty result means the writer did not take the update, and it goes through the channel
    // instead. `params` is therefore not moved here.
    if (auto written = desktop_->write_update(params, arrival)) {
      if (logged) {
        SPDLOG_LOGGER_INFO(log_, "[quarn-acp] ✅ Received response from tarvel for session_notification: session={} result={}",
                           session_id, outcome_text(*written));
      }
      co_return std::move(*written);
    }
  }
  if (held) log_arrival(session_id);
  // Kept only when it will be logged: the params move into the message.
  const std::string shown = logged ? std::string(session_id) : std::string();
  auto outcome =
      co_await relay<AgentMessage::SessionNotification, base::Status>(messages_, in_channel_, turn, std::move(params));
  if (logged) {
    SPDLOG_LOGGER_INFO(log_, "[quarn-acp] ✅ Received response from tarvel for session_notification: session={} result={}",
                       shown, outcome_text(outcome));
  }
  co_return outcome;
}

asio::awaitable<base::Status> ClientMux::session_update(acp::SessionNotification notification) {
  // Read before `wait_for_turn`, which clears or replaces the member. The first update after a
  // hold thus still goes through the channel, even if the hold has already fired, and the next one
  // may be written directly.
  const bool line_clear = !last_in_line_;
  auto turn = co_await wait_for_turn();
  FireOnExit gone_by{turn};
  // Checked after the wait, since the instance may have been destroyed meanwhile. The child gets a
  // success, and `gone_by` lets the next in line go.
  if (!instance_alive(notification.session_id)) co_return base::Status{};
  notification.meta = merge_instance_meta(notification.meta, instance_id_);
  note_update(notification.session_id, notification.update.tree());
  RawJson params;
  base::json::write_record(notification, params.text);
  auto forwarding = forward_update(std::move(params), notification.session_id, turn.get(), line_clear);
  co_return co_await std::move(forwarding);
}

asio::awaitable<base::Status> ClientMux::session_update_params(RawJson params) {
  auto read = read_update_params(params.text);
  if (!read) {
    // The record reader takes what the one-pass reading leaves (a repeated member, the positional
    // form) and names what is wrong with the rest.
    auto reading = acp::ClientHandler::session_update_params(std::move(params));
    co_return co_await std::move(reading);
  }
  const bool line_clear = !last_in_line_;
  auto turn = co_await wait_for_turn();
  FireOnExit gone_by{turn};
  // The arrival's debug records may wait for the writer's lock, so that they sit right before the
  // relay's lines, when nothing is logged between them and it (the tool call kinds log what they
  // track).
  const bool hold = (read->kind == UpdateKind::other || read->kind == UpdateKind::current_mode) &&
                    log_->should_log(spdlog::level::debug);
  if (!instance_alive(read->session_id, hold)) co_return base::Status{};
  if (read->kind != UpdateKind::other) {
    nlohmann::json update;
    base::json::Reader r(std::string_view(params.text).substr(read->update_begin, read->update_end - read->update_begin));
    // A tree is built only for the kinds that are noted. Should this fail, the update is still
    // forwarded, just not noted.
    if (r.read_json(update)) note_update(read->session_id, update);
  }
  // Needed for log lines only, hence empty when info is off. Held arrival records still get the
  // id, because a logger that takes debug takes info too.
  const std::string session_id = log_->should_log(spdlog::level::info) ? read->session_id : std::string();
  // Comes after the update was cut out above: replacing a `_meta` that stands before the update
  // would shift the update's offsets.
  mark_instance(params.text, *read, instance_id_);
  auto forwarding = forward_update(std::move(params), session_id, turn.get(), line_clear, hold);
  co_return co_await std::move(forwarding);
}

asio::awaitable<base::Result<acp::RequestPermissionResponse>> ClientMux::request_permission(
    acp::RequestPermissionRequest request) {
  // The request's own `_meta` is replaced, not merged as for a session update. Requests do not
  // wait in line either, so a hold does not delay them.
  request.meta = acp_ext::meta_with_agent_instance_id(instance_id_);
  co_return co_await relay<AgentMessage::RequestPermission, base::Result<acp::RequestPermissionResponse>>(
      messages_, in_channel_, nullptr, std::move(request));
}

asio::awaitable<base::Result<acp::ReadTextFileResponse>> ClientMux::read_text_file(acp::ReadTextFileRequest request) {
  request.meta = acp_ext::meta_with_agent_instance_id(instance_id_);
  co_return co_await relay<AgentMessage::ReadTextFile, base::Result<acp::ReadTextFileResponse>>(messages_, in_channel_, nullptr,
                                                                                                 std::move(request));
}

asio::awaitable<base::Result<acp::WriteTextFileResponse>> ClientMux::write_text_file(acp::WriteTextFileRequest request) {
  request.meta = acp_ext::meta_with_agent_instance_id(instance_id_);
  co_return co_await relay<AgentMessage::WriteTextFile, base::Result<acp::WriteTextFileResponse>>(messages_, in_channel_, nullptr,
                                                                                                   std::move(request));
}

asio::awaitable<base::Result<RawJson>> ClientMux::ext_method(std::string name, RawJson params) {
  // Name and params go on as they came; no instance id is added to them.
  co_return co_await relay<AgentMessage::ExtMethod, base::Result<RawJson>>(messages_, in_channel_, nullptr, std::move(name),
                                                                  std::move(params));
}

asio::awaitable<base::Status> ClientMux::ext_notification(std::string name, RawJson params) {
  auto turn = co_await wait_for_turn();
  FireOnExit gone_by{turn};
  auto log = target_logger("quarn_server");
  if (!state_.state_get_instance(instance_id_)) {
    SPDLOG_LOGGER_DEBUG(log, "Ignoring ext_notification for destroyed instance {}", instance_id_);
    co_return base::Status{};
  }
  if (name == "quarn/claude_session_init") {
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] 📥 Raw claude_session_init params from child agent: {}", params.text);
    auto init = base::json::read_record<acp_ext::ClaudeSessionInitNotification>(params.text);
    if (init) {
      std::string cwd = init->cwd.value_or(std::string());
      SPDLOG_LOGGER_INFO(log, "[quarn-acp] 📋 Storing session mapping: {} -> (claude_id={}, cwd={})", init->session_id,
                         init->claude_session_id, cwd);
      // Stored before the notification is relayed, so the mapping is in the state by the time the
      // hub receives it. A missing cwd is stored as an empty string. Params that cannot be read
      // store nothing, but are relayed all the same.
      state_.state_set_claude_session(init->session_id, init->claude_session_id, std::move(cwd));
    } else {
      SPDLOG_LOGGER_ERROR(log, "[quarn-acp] ❌ Failed to parse claude_session_init notification");
    }
  }
  // Extension notifications take the channel even when the line is empty; the direct writer serves
  // session updates only.
  co_return co_await relay<AgentMessage::ExtNotification, base::Status>(messages_, in_channel_, turn.get(), std::move(name),
                                                               std::move(params));
}

}  // namespace quarn_server
