// The agent role toward the desktop program: the handler of the sidecar's own protocol connection.
//
// The sidecar answers "initialize" itself, as one agent with no capabilities. Everything else that
// names an agent instance in its `_meta` ("quarn/agentInstanceId") is handed to that instance
// (instance.h), and the answer goes back with `_meta` replaced by the instance key. Around those
// calls the demux keeps the shared state's session records: which instance serves a session, and
// the modes and working folder of a new or loaded session. The quarn/ extension methods are
// dispatched by `ext_method` (ext_dispatch.cpp).
//
// Thread safety: the connection and this handler live on the hub thread; each request runs in a
// task of its own there, so a waiting prompt holds up nothing else.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "acp/agent_side.h"
#include "quarn-server/agent_message.h"
#include "quarn-server/state.h"

namespace quarn_server {

// What the hub's handlers share.
struct HubServices {
  ServerState state;
  AgentMessageSender messages;           // copied into every instance's client role
  boost::asio::any_io_executor hub;      // the hub thread: agent processes are started here
  boost::asio::any_io_executor shared;   // the multi-threaded runtime: watchers, blocking work
  // What instances write their session updates through while the hub serves (none: the channel).
  std::shared_ptr<DesktopWriter> desktop;
};

class AgentDemux final : public acp::AgentHandler {
 public:
  explicit AgentDemux(HubServices services) : s_(std::move(services)) {}

  boost::asio::awaitable<base::Result<acp::InitializeResponse>> initialize(acp::InitializeRequest request) override;
  boost::asio::awaitable<base::Result<acp::AuthenticateResponse>> authenticate(acp::AuthenticateRequest request) override;
  boost::asio::awaitable<base::Result<acp::NewSessionResponse>> new_session(acp::NewSessionRequest request) override;
  boost::asio::awaitable<base::Result<acp::LoadSessionResponse>> load_session(acp::LoadSessionRequest request) override;
  boost::asio::awaitable<base::Result<acp::PromptResponse>> prompt(acp::PromptRequest request) override;
  boost::asio::awaitable<base::Status> cancel(acp::CancelNotification notification) override;
  boost::asio::awaitable<base::Result<acp::SetSessionModeResponse>> set_session_mode(
      acp::SetSessionModeRequest request) override;
  boost::asio::awaitable<base::Result<acp::SetSessionModelResponse>> set_session_model(
      acp::SetSessionModelRequest request) override;
  boost::asio::awaitable<base::Result<base::json::RawJson>> ext_method(std::string name,
                                                                      base::json::RawJson params) override;
  boost::asio::awaitable<base::Status> ext_notification(std::string name, base::json::RawJson params) override;

  const HubServices& services() const { return s_; }

 private:
  HubServices s_;
};

}  // namespace quarn_server
