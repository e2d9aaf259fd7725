// The client role toward one child agent. There is one `ClientMux` per agent instance, living on
// the instance's thread as the handler of its connection to the child. It relays what the child
// asks of the desktop program (file reads and writes, permission requests, extension calls) and
// what it reports (session updates, extension notifications) through the hub's `AgentMessage`
// channel, marking each with the instance id, and keeps a few facts in the shared state on the way
// (a session's current mode, which tool call shows which terminal, the Claude Code session behind
// a protocol session). Messages of an instance that has been destroyed are dropped.
//
// A session that the child has just created or loaded is announced to the desktop program by the
// hub's answer; the updates the child sends right after it (its commands, its Claude Code session)
// must not overtake that answer. So after such an answer the instance's runner calls
// `hold_until`, and the notifications that come next wait, in their order, until the hub has sent
// the answer on.
//
// A session update may also skip the hub's queue: when the hub has given the instance its
// `DesktopWriter` and nothing else of this instance is on its way through the channel (a request
// waiting for its answer, a notification or terminal notification not yet answered, a hold or
// what was held by it), the instance's thread writes the update to the desktop connection
// itself. Whatever goes through the channel has been written by the hub once its answer is back,
// so the desktop program gets everything of one instance in the order it was sent.
//
// Terminal requests are served in the sidecar itself (client_mux_terminals.cpp), by the
// process-wide terminal manager; a terminal's output and exit reach the desktop program as
// extension notifications through the same channel.
//
// Thread safety: one instance thread; the channel, the desktop writer and the state are the only
// things shared.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "acp/client_side.h"
#include "acp-ext/shared_id.h"
#include "quarn-server/agent_message.h"
#include "quarn-server/instance.h"
#include "quarn-server/logging.h"
#include "quarn-server/state.h"
#include "quarn-server/terminal/terminal.h"

namespace quarn_server {

class ClientMux final : public acp::ClientHandler {
 public:
  ClientMux(ServerState state, AgentMessageSender messages, acp_ext::AgentInstanceId instance_id,
            std::shared_ptr<DesktopWriter> desktop = nullptr)
      : state_(std::move(state)),
        messages_(std::move(messages)),
        instance_id_(std::move(instance_id)),
        desktop_(std::move(desktop)) {}

  boost::asio::awaitable<base::Status> session_update(acp::SessionNotification notification) override;
  // The same for the params as they came: their text goes on with only `_meta` changed, unless
  // the one-pass reading below refuses them (then they are read as a record, as above).
  boost::asio::awaitable<base::Status> session_update_params(base::json::RawJson params) override;
  boost::asio::awaitable<base::Result<acp::RequestPermissionResponse>> request_permission(
      acp::RequestPermissionRequest request) override;
  boost::asio::awaitable<base::Result<acp::ReadTextFileResponse>> read_text_file(acp::ReadTextFileRequest request) override;
  boost::asio::awaitable<base::Result<acp::WriteTextFileResponse>> write_text_file(
      acp::WriteTextFileRequest request) override;
  boost::asio::awaitable<base::Result<base::json::RawJson>> ext_method(std::string name,
                                                                      base::json::RawJson params) override;
  boost::asio::awaitable<base::Status> ext_notification(std::string name, base::json::RawJson params) override;
  boost::asio::awaitable<base::Result<acp::CreateTerminalResponse>> create_terminal(
      acp::CreateTerminalRequest request) override;
  boost::asio::awaitable<base::Result<acp::TerminalOutputResponse>> terminal_output(
      acp::TerminalOutputRequest request) override;
  boost::asio::awaitable<base::Result<acp::ReleaseTerminalResponse>> release_terminal(
      acp::ReleaseTerminalRequest request) override;
  boost::asio::awaitable<base::Result<acp::WaitForTerminalExitResponse>> wait_for_terminal_exit(
      acp::WaitForTerminalExitRequest request) override;
  boost::asio::awaitable<base::Result<acp::KillTerminalCommandResponse>> kill_terminal_command(
      acp::KillTerminalCommandRequest request) override;

  // The notifications from now on wait (in their order) until `released` has fired or is gone.
  void hold_until(std::shared_ptr<CancelSignal> released, const boost::asio::any_io_executor& ex);

 private:
  // A notification's place in line: it may go once every earlier one has been queued toward the
  // hub (and every hold before it released). `passed` is fired once it is queued.
  boost::asio::awaitable<std::shared_ptr<CancelSignal>> wait_for_turn();

  // Whether the instance still stands (what its child sends after it is destroyed goes nowhere).
  // With `hold_records`, the debug records of a standing instance are left to log_arrival().
  bool instance_alive(std::string_view session_id, bool hold_records = false) const;
  void log_arrival(std::string_view session_id) const;
  // What the shared state keeps of an update: the session's current mode, the terminals of a tool call.
  void note_update(const std::string& session_id, const nlohmann::json& update);
  // Sends the update's wire params toward the desktop program: written here when `line_clear`
  // (no hold was in line before it) and nothing of this instance is in the channel, else queued
  // there, waiting for the hub's answer. `held`: instance_alive() held its records back; they are
  // logged inside the write made here, right before the relay's lines, or before the update is
  // queued.
  boost::asio::awaitable<base::Status> forward_update(base::json::RawJson params, std::string_view session_id,
                                                      CancelSignal* turn, bool line_clear, bool held = false);

  ServerState state_;
  std::shared_ptr<spdlog::logger> log_ = target_logger("quarn_server");
  AgentMessageSender messages_;
  acp_ext::AgentInstanceId instance_id_;
  std::shared_ptr<DesktopWriter> desktop_;
  InChannelCount in_channel_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<CancelSignal> last_in_line_;  // fires once the latest notification in line has gone
};

// What the relay reads of a session update's params, in one pass over their text and without a
// tree: the session, the update's kind (only the kinds the shared state keeps something of are
// told apart) and where the update, the `_meta` value (begin == end when there is none) and the
// closing brace are. Nothing when the params are not an object with a string "sessionId" and an
// "update", each member at most once, or are not valid JSON.
enum class UpdateKind { other, current_mode, tool_call, tool_call_update };
struct UpdateParams {
  std::string session_id;
  UpdateKind kind = UpdateKind::other;
  std::size_t update_begin = 0;
  std::size_t update_end = 0;
  std::size_t meta_begin = 0;
  std::size_t meta_end = 0;
  std::size_t close = 0;
};
std::optional<UpdateParams> read_update_params(std::string_view params);

// Sets the instance key in the `_meta` of the params `read` describes, in place and leaving every
// other byte as it was: a missing `_meta` is added as the last member, a present one is replaced
// by merge_instance_meta's value.
void mark_instance(std::string& params, const UpdateParams& read, const acp_ext::AgentInstanceId& id);

// A session update's `_meta` with the instance key set: the child's own members are kept when
// its `_meta` was an object (any other value is dropped), and the key replaces a member of the
// same name.
nlohmann::json merge_instance_meta(const std::optional<nlohmann::json>& meta, const acp_ext::AgentInstanceId& id);

// The notifier given to an agent's terminals: takes {"method": text, "params": any}, queues it
// toward the desktop program as an extension notification under that name and completes once the
// desktop connection has taken it, so that one terminal's notifications arrive in order. Fails
// with "Missing method in notification" or "Missing params in notification" when the value lacks
// either member. One that the hub can no longer take is logged as "[quarn-acp] Failed to send
// terminal notification: <error>" (target quarn_server) and completes all the same.
// `in_channel`, when given, counts its notifications while they are on the way.
terminal::TerminalNotifier terminal_notifier(AgentMessageSender messages, InChannelCount in_channel = nullptr);

}  // namespace quarn_server
