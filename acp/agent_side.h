// The agent role of the Agent Client Protocol: we are the agent, the peer is the client.
//
// `AgentHandler` is what we answer: the client's requests and notifications, already read into
// their records. `AgentSideConnection` is what we can ask of the client: session updates,
// permission, its files and terminals, and extension methods. The sidecar plays this role toward
// the desktop program; the example agent of the peer tests plays it toward the SDK's client.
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

class AgentHandler {
 public:
  virtual ~AgentHandler() = default;

  virtual boost::asio::awaitable<base::Result<InitializeResponse>> initialize(InitializeRequest request) = 0;
  virtual boost::asio::awaitable<base::Result<AuthenticateResponse>> authenticate(AuthenticateRequest request) = 0;
  virtual boost::asio::awaitable<base::Result<NewSessionResponse>> new_session(NewSessionRequest request) = 0;
  virtual boost::asio::awaitable<base::Result<PromptResponse>> prompt(PromptRequest request) = 0;
  virtual boost::asio::awaitable<base::Status> cancel(CancelNotification notification) = 0;

  // Optional methods: unless overridden they answer -32601 "Method not found".
  virtual boost::asio::awaitable<base::Result<LoadSessionResponse>> load_session(LoadSessionRequest request);
  virtual boost::asio::awaitable<base::Result<SetSessionModeResponse>> set_session_mode(SetSessionModeRequest request);
  virtual boost::asio::awaitable<base::Result<SetSessionModelResponse>> set_session_model(SetSessionModelRequest request);

  // Extension methods and notifications, by name (the wire method without its first "_") with their
  // exact params text (empty when there were none). Unless overridden, methods answer -32601 and
  // notifications are ignored.
  virtual boost::asio::awaitable<base::Result<RawJson>> ext_method(std::string name, RawJson params);
  virtual boost::asio::awaitable<base::Status> ext_notification(std::string name, RawJson params);
};

class AgentSideConnection {
 public:
  // Takes ownership of both descriptors and of the handler (released when run() returns). Nothing
  // is read until run() is awaited.
  static base::Result<AgentSideConnection> open(boost::asio::any_io_executor ex, int in_fd, int out_fd,
                                                std::shared_ptr<AgentHandler> handler);

  // Reads and serves the client until its stream ends (success) or I/O fails; see RpcConnection.
  boost::asio::awaitable<base::Status> run() const;

  // "session/update": queued at once, never waits.
  base::Status session_update(const SessionNotification& notification) const;

  boost::asio::awaitable<base::Result<RequestPermissionResponse>> request_permission(RequestPermissionRequest request) const;
  boost::asio::awaitable<base::Result<ReadTextFileResponse>> read_text_file(ReadTextFileRequest request) const;
  boost::asio::awaitable<base::Result<WriteTextFileResponse>> write_text_file(WriteTextFileRequest request) const;
  boost::asio::awaitable<base::Result<CreateTerminalResponse>> create_terminal(CreateTerminalRequest request) const;
  boost::asio::awaitable<base::Result<TerminalOutputResponse>> terminal_output(TerminalOutputRequest request) const;
  boost::asio::awaitable<base::Result<ReleaseTerminalResponse>> release_terminal(ReleaseTerminalRequest request) const;
  boost::asio::awaitable<base::Result<WaitForTerminalExitResponse>> wait_for_terminal_exit(
      WaitForTerminalExitRequest request) const;
  boost::asio::awaitable<base::Result<KillTerminalCommandResponse>> kill_terminal_command(
      KillTerminalCommandRequest request) const;

  // Extension request / notification `name`, sent as "_" + name with `params` as they stand.
  boost::asio::awaitable<base::Result<RawJson>> ext_method(std::string name, RawJson params) const;
  base::Status ext_notification(std::string_view name, const RawJson& params) const;

  // The JSON-RPC layer: traffic subscription, drain, close.
  RpcConnection& rpc() const { return *rpc_; }

 private:
  explicit AgentSideConnection(std::shared_ptr<RpcConnection> rpc) : rpc_(std::move(rpc)) {}
  std::shared_ptr<RpcConnection> rpc_;
};

}  // namespace acp
