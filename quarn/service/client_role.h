// The desktop program's client role toward the sidecar: everything the sidecar asks of us or tells
// us. Session updates become the web-UI event "agent-session-update" (and feed the session
// history and the file change tracking); permission requests become "agent-permission-request"
// and wait for the user's answer; file reads and writes are served on the local file system
// (file_access.h); terminal and extension requests are refused, since the sidecar serves terminals
// itself; extension notifications become terminal, model-proxy and Claude-session events.
//
// Thread safety: owned by the protocol connection and called on the service thread only.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "acp/client_side.h"
#include "quarn/service/file_access.h"

namespace base {
class BlockingPool;
}

namespace quarn::service {

class PendingPermissions;
class RoutingMaps;
class ServiceHost;

inline constexpr std::string_view kAgentSessionUpdateEvent = "agent-session-update";
inline constexpr std::string_view kAgentPermissionRequestEvent = "agent-permission-request";

// The agent id given to events of a session the service never opened.
inline constexpr std::string_view kUnknownSessionAgent = "service";

class TarvelClient : public acp::ClientHandler {
 public:
  TarvelClient(boost::asio::any_io_executor executor, base::BlockingPool& pool, ServiceHost& host,
               std::shared_ptr<RoutingMaps> routing, PendingPermissions& permissions);

  boost::asio::awaitable<base::Status> session_update(acp::SessionNotification notification) override;
  boost::asio::awaitable<base::Result<acp::RequestPermissionResponse>> request_permission(
      acp::RequestPermissionRequest request) override;
  boost::asio::awaitable<base::Result<acp::ReadTextFileResponse>> read_text_file(
      acp::ReadTextFileRequest request) override;
  boost::asio::awaitable<base::Result<acp::WriteTextFileResponse>> write_text_file(
      acp::WriteTextFileRequest request) override;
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
  boost::asio::awaitable<base::Result<acp::RawJson>> ext_method(std::string name, acp::RawJson params) override;
  boost::asio::awaitable<base::Status> ext_notification(std::string name, acp::RawJson params) override;

  // The extension notification handler without the coroutine frame (it never waits).
  base::Status handle_ext_notification(const std::string& name, const acp::RawJson& params);

 private:
  boost::asio::any_io_executor executor_;
  ServiceHost& host_;
  std::shared_ptr<RoutingMaps> routing_;
  PendingPermissions& permissions_;
  FileAccess files_;
};

}  // namespace quarn::service
