// The client role of the Agent Client Protocol: we are the client, the peer is the agent.
//
// `ClientHandler` is what we answer: the agent's session updates, permission requests, file and
// terminal requests, and extension calls, already read into their records. `ClientSideConnection`
// is what we can ask of the agent: initialize, sessions, prompts, cancellation, modes, models and
// extension methods. The sidecar plays this role toward each child agent, the desktop program
// toward the sidecar.
//
// Thread safety: a connection and its handler belong to the executor the connection was opened on
// (an io_context run by one thread, or a strand). Every handler call runs there, each request in a
// task of its own, and every call on the connection must be made there. The handle is a cheap
// copy that shares one connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acp/records_agent.h"
#include "acp/records_client.h"
#include "acp/rpc_connection.h"
#include "base/error.h"

namespace acp {

class ClientHandler {
 public:
  virtual ~ClientHandler() = default;

  virtual boost::asio::awaitable<base::Status> session_update(SessionNotification notification) = 0;
  // A session update as it came: its exact params text. Unless overridden it is read into its
  // record (-32602 "Invalid params" when it does not read) and handed to session_update; a relay
  // that passes the text on overrides it to spare the reading.
  virtual boost::asio::awaitable<base::Status> session_update_params(RawJson params);
  virtual boost::asio::awaitable<base::Result<RequestPermissionResponse>> request_permission(
      RequestPermissionRequest request) = 0;

  // Optional methods: unless overridden they answer -32601 "Method not found".
  virtual boost::asio::awaitable<base::Result<ReadTextFileResponse>> read_text_file(ReadTextFileRequest request);
  virtual boost::asio::awaitable<base::Result<WriteTextFileResponse>> write_text_file(WriteTextFileRequest request);
  virtual boost::asio::awaitable<base::Result<CreateTerminalResponse>> create_terminal(CreateTerminalRequest request);
  virtual boost::asio::awaitable<base::Result<TerminalOutputResponse>> terminal_output(TerminalOutputRequest request);
  virtual boost::asio::awaitable<base::Result<ReleaseTerminalResponse>> release_terminal(
      ReleaseTerminalRequest request);
  virtual boost::asio::awaitable<base::Result<WaitForTerminalExitResponse>> wait_for_terminal_exit(
      WaitForTerminalExitRequest request);
  virtual boost::asio::awaitable<base::Result<KillTerminalCommandResponse>> kill_terminal_command(
      KillTerminalCommandRequest request);

  // Extension methods and notifications, by name (the wire method without its first "_") with their
  // exact params text (empty when there were none). Unless overridden, methods answer -32601 and
  // notifications are ignored.
  virtual boost::asio::awaitable<base::Result<RawJson>> ext_method(std::string name, RawJson params);
  virtual boost::asio::awaitable<base::Status> ext_notification(std::string name, RawJson params);
};

class ClientSideConnection {
 public:
  // Takes ownership of both descriptors and of the handler (released when run() returns). Nothing
  // is read until run() is awaited.
  static base::Result<ClientSideConnection> open(boost::asio::any_io_executor ex, int in_fd, int out_fd,
                                                 std::shared_ptr<ClientHandler> handler);

  // Reads and serves the agent until its stream ends (success) or I/O fails; see RpcConnection.
  boost::asio::awaitable<base::Status> run() const;

  boost::asio::awaitable<base::Result<InitializeResponse>> initialize(InitializeRequest request) const;
  boost::asio::awaitable<base::Result<AuthenticateResponse>> authenticate(AuthenticateRequest request) const;
  boost::asio::awaitable<base::Result<NewSessionResponse>> new_session(NewSessionRequest request) const;
  boost::asio::awaitable<base::Result<LoadSessionResponse>> load_session(LoadSessionRequest request) const;
  boost::asio::awaitable<base::Result<SetSessionModeResponse>> set_session_mode(SetSessionModeRequest request) const;
  boost::asio::awaitable<base::Result<PromptResponse>> prompt(PromptRequest request) const;
  boost::asio::awaitable<base::Result<SetSessionModelResponse>> set_session_model(
      SetSessionModelRequest request) const;
  // "session/cancel": queued at once, never waits.
  base::Status cancel(const CancelNotification& notification) const;

  // Extension request / notification `name`, sent as "_" + name with `params` as they stand.
  boost::asio::awaitable<base::Result<RawJson>> ext_method(std::string name, RawJson params) const;
  base::Status ext_notification(std::string_view name, const RawJson& params) const;

  // The JSON-RPC layer: traffic subscription, drain, close.
  RpcConnection& rpc() const { return *rpc_; }

 private:
  explicit ClientSideConnection(std::shared_ptr<RpcConnection> rpc) : rpc_(std::move(rpc)) {}
  std::shared_ptr<RpcConnection> rpc_;
};

}  // namespace acp
