#include "quarn-server/client_mux.h"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "acp-ext/ext_records.h"
#include "acp-ext/meta.h"
#include "quarn-server/logging.h"

namespace quarn_server {

namespace asio = boost::asio;
using base::json::RawJson;

namespace {

base::Error hub_gone() { return acp_ext::internal_error("the desktop connection has closed"); }

// Fires a signal when it goes out of scope, however the coroutine holding it ends.
struct FireOnExit {
  std::shared_ptr<CancelSignal> signal;
  ~FireOnExit() {
    if (signal) signal->fire();
  }
};

// Queues one message toward the desktop program and waits for its answer; `queued`, when given,
// is fired as soon as the message is in the hub's queue (its holder fires it too, should the
// relay end before).
template <class Kind, class Answer, class... Payload>
asio::awaitable<Answer> relay(AgentMessageSender& messages, CancelSignal* queued, Payload&&... payload) {
  auto [reply, answer] = base::OneShot<Answer>::create(co_await asio::this_coro::executor);
  // Built before the co_await: g++ 12 may destroy temporaries of a co_await expression twice.
  AgentMessage message{Kind{std::forward<Payload>(payload)..., std::move(reply)}};
  auto sent = co_await messages.send(std::move(message));
  if (queued != nullptr) queued->fire();
  if (!sent) co_return Answer(base::fail(hub_gone()));
  auto got = co_await answer.receive();
  if (!got) co_return Answer(base::fail(hub_gone()));
  co_return std::move(*got);
}

std::string text_or(const nlohmann::json& value, std::string_view key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T>
std::string outcome_text(const base::Result<T>& outcome) {
  return outcome ? "Ok" : fmt::format("Err({})", outcome.error().message);
}

}  // namespace

nlohmann::json merge_instance_meta(const std::optional<nlohmann::json>& meta, const acp_ext::AgentInstanceId& id) {
  nlohmann::json out = nlohmann::json::object();
  if (meta && meta->is_object()) out = *meta;
  out[std::string(acp_ext::kMetaAgentInstanceIdKey)] = id.str();
  return out;
}

void ClientMux::hold_until(std::shared_ptr<CancelSignal> released, const asio::any_io_executor& ex) {
  auto held = std::make_shared<CancelSignal>();
  auto before = std::exchange(last_in_line_, held);
  asio::co_spawn(
      ex,
      [before = std::move(before), released = std::move(released), held]() -> asio::awaitable<void> {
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
    last_in_line_.reset();
    co_return nullptr;
  }
  auto mine = std::make_shared<CancelSignal>();
  auto before = std::exchange(last_in_line_, mine);
  auto earlier = before->wait();
  co_await std::move(earlier);
  co_return mine;
}

asio::awaitable<base::Status> ClientMux::session_update(acp::SessionNotification notification) {
  auto turn = co_await wait_for_turn();
  FireOnExit gone_by{turn};
  auto log = target_logger("quarn_server");
  SPDLOG_LOGGER_DEBUG(log, "[ClientMux::session_notification] Called for instance {} (session={})", instance_id_,
                      notification.session_id);
  if (!state_.state_get_instance(instance_id_)) {
    SPDLOG_LOGGER_DEBUG(log, "[ClientMux::session_notification] Ignoring notification for destroyed instance {} (session={})",
                        instance_id_, notification.session_id);
    co_return base::Status{};
  }
  SPDLOG_LOGGER_DEBUG(log, "[ClientMux::session_notification] Instance {} exists, processing notification", instance_id_);
  notification.meta = merge_instance_meta(notification.meta, instance_id_);

  const nlohmann::json& update = notification.update;
  const std::string kind = update.is_object() ? text_or(update, "sessionUpdate") : std::string();
  if (kind == "current_mode_update") {
    const std::string mode = text_or(update, "currentModeId");
    state_.state_set_current_mode(notification.session_id, [&](const acp::SessionModeState& stored) {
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
    const std::string status_text = status == update.end() ? "None" : status->dump();
    const bool is_call = kind == "tool_call";
    if (is_call) {
      SPDLOG_LOGGER_INFO(log, "[quarn-acp] DEBUG: Agent {} sent ToolCall - id={}, status={}, has_terminal={}", agent_text,
                         tool_call_id, status_text, has_terminal);
    } else {
      SPDLOG_LOGGER_INFO(log, "[quarn-acp] DEBUG: Agent {} sent ToolCallUpdate - id={}, status={}, has_terminal={}",
                         agent_text, tool_call_id, status_text, has_terminal);
    }
    if (has_content) {
      for (const auto& item : *content) {
        if (!item.is_object() || text_or(item, "type") != "terminal") continue;
        const std::string terminal_id = text_or(item, "terminalId");
        const auto existing = state_.state_get_terminal_tool_call(terminal_id);
        const std::string existing_text =
            existing ? fmt::format("Some(({}, {}, {}))", existing->tool_call_id, existing->session_id, existing->instance_id)
                     : std::string("None");
        if (is_call) {
          SPDLOG_LOGGER_INFO(log, "[quarn-acp] DEBUG: Tracking terminal {} for tool call {} (existing={})", terminal_id,
                             tool_call_id, existing_text);
        } else {
          SPDLOG_LOGGER_INFO(log, "[quarn-acp] DEBUG: Tracking terminal {} for tool call {} (from update, existing={})",
                             terminal_id, tool_call_id, existing_text);
        }
        state_.state_track_tool_call_terminal(terminal_id,
                                              TerminalToolCall{tool_call_id, notification.session_id, instance_id_});
      }
    }
  }

  std::string session_id = notification.session_id;
  auto outcome = co_await relay<AgentMessage::SessionNotification, base::Status>(messages_, turn.get(), std::move(notification));
  SPDLOG_LOGGER_INFO(log, "[quarn-acp] ✅ Received response from tarvel for session_notification: session={} result={}",
                     session_id, outcome_text(outcome));
  co_return outcome;
}

asio::awaitable<base::Result<acp::RequestPermissionResponse>> ClientMux::request_permission(
    acp::RequestPermissionRequest request) {
  request.meta = acp_ext::meta_with_agent_instance_id(instance_id_);
  co_return co_await relay<AgentMessage::RequestPermission, base::Result<acp::RequestPermissionResponse>>(
      messages_, nullptr, std::move(request));
}

asio::awaitable<base::Result<acp::ReadTextFileResponse>> ClientMux::read_text_file(acp::ReadTextFileRequest request) {
  request.meta = acp_ext::meta_with_agent_instance_id(instance_id_);
  co_return co_await relay<AgentMessage::ReadTextFile, base::Result<acp::ReadTextFileResponse>>(messages_, nullptr,
                                                                                                 std::move(request));
}

asio::awaitable<base::Result<acp::WriteTextFileResponse>> ClientMux::write_text_file(acp::WriteTextFileRequest request) {
  request.meta = acp_ext::meta_with_agent_instance_id(instance_id_);
  co_return co_await relay<AgentMessage::WriteTextFile, base::Result<acp::WriteTextFileResponse>>(messages_, nullptr,
                                                                                                   std::move(request));
}

asio::awaitable<base::Result<RawJson>> ClientMux::ext_method(std::string name, RawJson params) {
  co_return co_await relay<AgentMessage::ExtMethod, base::Result<RawJson>>(messages_, nullptr, std::move(name), std::move(params));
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
      state_.state_set_claude_session(init->session_id, init->claude_session_id, std::move(cwd));
    } else {
      SPDLOG_LOGGER_ERROR(log, "[quarn-acp] ❌ Failed to parse claude_session_init notification");
    }
  }
  co_return co_await relay<AgentMessage::ExtNotification, base::Status>(messages_, turn.get(), std::move(name), std::move(params));
}

}  // namespace quarn_server
