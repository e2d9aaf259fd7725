/*
 * Joins an agent's handler to a JSON-RPC connection in both directions. Incoming messages reach
 * AgentDispatch, which picks the handler method by wire name and leaves the conversion between raw
 * JSON and records to the typed helpers. Outgoing calls on AgentSideConnection pair a record with
 * its method name and pass it to the RpcConnection that copies of the handle share. The handler's
 * optional methods also get their default answers here.
 */
#include "acp/agent_side.h"

#include <utility>

#include "acp/methods.h"
#include "acp/rpc_error.h"
#include "acp/typed_rpc.h"

namespace acp {

namespace asio = boost::asio;

// The error comes from the same helper the dispatcher uses for unknown names, so to the client an
// agent that doesn't override this looks like one that has never heard of the method.
asio::awaitable<base::Result<LoadSessionResponse>> AgentHandler::load_session(LoadSessionRequest) {
  co_return base::fail(method_not_found(methods::kSessionLoad));
}

asio::awaitable<base::Result<SetSessionModeResponse>> AgentHandler::set_session_mode(SetSessionModeRequest) {
  co_return base::fail(method_not_found(methods::kSessionSetMode));
}

asio::awaitable<base::Result<SetSessionModelResponse>> AgentHandler::set_session_model(SetSessionModelRequest) {
  co_return base::fail(method_not_found(methods::kSessionSetModel));
}

asio::awaitable<base::Result<RawJson>> AgentHandler::ext_method(std::string name, RawJson) {
  // The dispatcher has cut off the leading "_", so it is put back here: "_foo" arrives as "foo"
  // and the error again names "_foo", the method the client sent.
  co_return base::fail(method_not_found(methods::extension_wire_name(name)));
}

// Reports success because an unknown extension notification is harmless to ignore, and JSON-RPC
// has no reply to a notification in which to refuse it.
asio::awaitable<base::Status> AgentHandler::ext_notification(std::string, RawJson) { co_return base::Status{}; }

namespace {

// Routes the client's messages by method name to the handler's records.
class AgentDispatch final : public RpcHandler {
 public:
  // Shares ownership, so the handler lives at least as long as this dispatcher and the references
  // taken from agent_ below hold while it exists.
  explicit AgentDispatch(std::shared_ptr<AgentHandler> agent) : agent_(std::move(agent)) {}

  // The parameters are taken by value because they then live in the coroutine frame and stay valid
  // while a handler is suspended.
  asio::awaitable<base::Result<RawJson>> handle_request(std::string method, RawJson params) override {
    using detail::serve;
    AgentHandler& a = *agent_;
    // Extensions are settled before the fixed names, and a name of this kind never falls through
    // to them. For "_x/y" the handler is given "x/y".
    if (methods::is_extension(method)) {
      // The name is built in a statement of its own: g++ 12 destroys a string temporary passed
      // by value to a coroutine inside co_await twice.
      auto call = a.ext_method(method.substr(1), std::move(params));
      co_return co_await std::move(call);
    }
    // The member pointer tells `serve` which record to read from the params and which response to
    // write back, so supporting another method takes one more line of this form and a handler
    // method.
    if (method == methods::kSessionPrompt) co_return co_await serve(a, &AgentHandler::prompt, params);
    if (method == methods::kInitialize) co_return co_await serve(a, &AgentHandler::initialize, params);
    if (method == methods::kAuthenticate) co_return co_await serve(a, &AgentHandler::authenticate, params);
    if (method == methods::kSessionNew) co_return co_await serve(a, &AgentHandler::new_session, params);
    if (method == methods::kSessionLoad) co_return co_await serve(a, &AgentHandler::load_session, params);
    if (method == methods::kSessionSetMode) co_return co_await serve(a, &AgentHandler::set_session_mode, params);
    if (method == methods::kSessionSetModel) co_return co_await serve(a, &AgentHandler::set_session_model, params);
    co_return base::fail(method_not_found(method));
  }

  // Not a coroutine of its own: what it returns is the handler's task (see ClientDispatch).
  asio::awaitable<base::Status> handle_notification(std::string method, RawJson params) override {
    AgentHandler& a = *agent_;
    // The handler takes both arguments by value, so the task it returns doesn't depend on the
    // locals of this function, which are gone by the time the task runs.
    if (methods::is_extension(method)) return a.ext_notification(method.substr(1), std::move(params));
    if (method == methods::kSessionCancel) return detail::serve_notification(a, &AgentHandler::cancel, params);
    // As this function has no co_return, the error has to be wrapped in a task that yields it.
    return detail::failed_notification(method_not_found(method));
  }

 private:
  std::shared_ptr<AgentHandler> agent_;
};

}  // namespace

// Wraps the handler in a dispatcher and gives that to the new connection. If opening fails, the
// error is passed on unchanged and no handle is created.
base::Result<AgentSideConnection> AgentSideConnection::open(asio::any_io_executor ex, int in_fd, int out_fd,
                                                            std::shared_ptr<AgentHandler> handler) {
  auto rpc = RpcConnection::open(std::move(ex), in_fd, out_fd, std::make_shared<AgentDispatch>(std::move(handler)));
  if (!rpc) return base::fail(std::move(rpc.error()));
  return AgentSideConnection(std::move(*rpc));
}

// Replies to the calls below arrive on the stream that this task reads, so it must be running for
// an awaited call to complete.
asio::awaitable<base::Status> AgentSideConnection::run() const { return rpc_->run(); }

base::Status AgentSideConnection::session_update(const SessionNotification& notification) const {
  return rpc_->notify(methods::kSessionUpdate, ParamsWriter::record(notification));
}

// The response type is spelled out because it can't be deduced from the arguments. The request is
// moved in because this function returns before the exchange is over. The file and terminal calls
// below follow the same pattern.
asio::awaitable<base::Result<RequestPermissionResponse>> AgentSideConnection::request_permission(
    RequestPermissionRequest request) const {
  return detail::call<RequestPermissionResponse>(rpc_, methods::kSessionRequestPermission, std::move(request));
}

asio::awaitable<base::Result<ReadTextFileResponse>> AgentSideConnection::read_text_file(ReadTextFileRequest request) const {
  return detail::call<ReadTextFileResponse>(rpc_, methods::kFsReadTextFile, std::move(request));
}

asio::awaitable<base::Result<WriteTextFileResponse>> AgentSideConnection::write_text_file(
    WriteTextFileRequest request) const {
  return detail::call<WriteTextFileResponse>(rpc_, methods::kFsWriteTextFile, std::move(request));
}

asio::awaitable<base::Result<CreateTerminalResponse>> AgentSideConnection::create_terminal(
    CreateTerminalRequest request) const {
  return detail::call<CreateTerminalResponse>(rpc_, methods::kTerminalCreate, std::move(request));
}

asio::awaitable<base::Result<TerminalOutputResponse>> AgentSideConnection::terminal_output(
    TerminalOutputRequest request) const {
  return detail::call<TerminalOutputResponse>(rpc_, methods::kTerminalOutput, std::move(request));
}

asio::awaitable<base::Result<ReleaseTerminalResponse>> AgentSideConnection::release_terminal(
    ReleaseTerminalRequest request) const {
  return detail::call<ReleaseTerminalResponse>(rpc_, methods::kTerminalRelease, std::move(request));
}

asio::awaitable<base::Result<WaitForTerminalExitResponse>> AgentSideConnection::wait_for_terminal_exit(
    WaitForTerminalExitRequest request) const {
  return detail::call<WaitForTerminalExitResponse>(rpc_, methods::kTerminalWaitForExit, std::move(request));
}

asio::awaitable<base::Result<KillTerminalCommandResponse>> AgentSideConnection::kill_terminal_command(
    KillTerminalCommandRequest request) const {
  return detail::call<KillTerminalCommandResponse>(rpc_, methods::kTerminalKill, std::move(request));
}

// An asio awaitable starts only when it is awaited, so the handle must still exist at that moment.
// The body then copies the shared pointer first, and from there on the connection stays alive even
// if the handle goes away during the wait.
asio::awaitable<base::Result<RawJson>> AgentSideConnection::ext_method(std::string name, RawJson params) const {
  // A coroutine of its own so that the wire name and the params outlive the write.
  auto rpc = rpc_;
  const std::string wire = methods::extension_wire_name(name);
  co_return co_await rpc->request(wire, ParamsWriter::raw(params));
}

// A view and a reference are enough here, unlike in ext_method, because this is a plain function
// with no suspension during which they could dangle.
base::Status AgentSideConnection::ext_notification(std::string_view name, const RawJson& params) const {
  return rpc_->notify(methods::extension_wire_name(name), ParamsWriter::raw(params));
}

}  // namespace acp
