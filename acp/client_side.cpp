/*
 * Joins a client's handler to a JSON-RPC connection, as the counterpart of the agent role.
 * Requests and notifications from the agent reach ClientDispatch, which selects the handler method
 * by wire name; session updates take a path of their own through session_update_params. In the
 * other direction ClientSideConnection pairs each record with its method name and hands it to the
 * shared RpcConnection. Handler methods for files, terminals and extensions have defaults here, so
 * a client overrides just those it supports.
 */
#include "acp/client_side.h"

#include <utility>

#include "acp/methods.h"
#include "acp/rpc_error.h"
#include "acp/typed_rpc.h"

namespace acp {

namespace asio = boost::asio;

// A client without file access keeps this default, and the agent gets an error that names the wire
// method. The file and terminal defaults below all work this way, each with the constant that the
// dispatcher matches on.
asio::awaitable<base::Result<ReadTextFileResponse>> ClientHandler::read_text_file(ReadTextFileRequest) {
  co_return base::fail(method_not_found(methods::kFsReadTextFile));
}
asio::awaitable<base::Result<WriteTextFileResponse>> ClientHandler::write_text_file(WriteTextFileRequest) {
  co_return base::fail(method_not_found(methods::kFsWriteTextFile));
}
asio::awaitable<base::Result<CreateTerminalResponse>> ClientHandler::create_terminal(CreateTerminalRequest) {
  co_return base::fail(method_not_found(methods::kTerminalCreate));
}
asio::awaitable<base::Result<TerminalOutputResponse>> ClientHandler::terminal_output(TerminalOutputRequest) {
  co_return base::fail(method_not_found(methods::kTerminalOutput));
}
asio::awaitable<base::Result<ReleaseTerminalResponse>> ClientHandler::release_terminal(ReleaseTerminalRequest) {
  co_return base::fail(method_not_found(methods::kTerminalRelease));
}
asio::awaitable<base::Result<WaitForTerminalExitResponse>> ClientHandler::wait_for_terminal_exit(
    WaitForTerminalExitRequest) {
  co_return base::fail(method_not_found(methods::kTerminalWaitForExit));
}
asio::awaitable<base::Result<KillTerminalCommandResponse>> ClientHandler::kill_terminal_command(
    KillTerminalCommandRequest) {
  co_return base::fail(method_not_found(methods::kTerminalKill));
}
// `name` comes without its leading "_", so the wire name is rebuilt to make the error quote what
// the agent sent.
asio::awaitable<base::Result<RawJson>> ClientHandler::ext_method(std::string name, RawJson) {
  co_return base::fail(method_not_found(methods::extension_wire_name(name)));
}
// Ignoring the notification counts as success, since there is no reply in which to refuse it.
asio::awaitable<base::Status> ClientHandler::ext_notification(std::string, RawJson) { co_return base::Status{}; }
// The dispatcher passes session updates here as raw text instead of reading the record itself, so
// the step from text to record belongs to the handler. `params` is local to this call, which is
// why the record has to be read before the task is returned.
asio::awaitable<base::Status> ClientHandler::session_update_params(RawJson params) {
  // Not a coroutine of its own: the record is read here and the handler's awaitable handed on.
  return detail::serve_notification(*this, &ClientHandler::session_update, params);
}

namespace {

// Routes the agent's messages by method name to the handler's records.
class ClientDispatch final : public RpcHandler {
 public:
  // Keeps a share of the handler, so that it can't be destroyed while this dispatcher still routes
  // messages to it.
  explicit ClientDispatch(std::shared_ptr<ClientHandler> client) : client_(std::move(client)) {}

  // Each request gets one answer: the handler's result, or an error if no name matches. Both
  // parameters are held by value in the coroutine frame and so survive the suspensions below.
  asio::awaitable<base::Result<RawJson>> handle_request(std::string method, RawJson params) override {
    using detail::serve;
    ClientHandler& c = *client_;
    // Must come before the fixed names, because `method` has to lose its first character here:
    // "_x/y" is passed on as "x/y".
    if (methods::is_extension(method)) {
      // The name is built in a statement of its own: g++ 12 destroys a string temporary passed
      // by value to a coroutine inside co_await twice.
      auto call = c.ext_method(method.substr(1), std::move(params));
      co_return co_await std::move(call);
    }
    // From here on the names are compared one after another, and the member pointer fixes the
    // record types that `serve` converts from and to.
    if (method == methods::kSessionRequestPermission) co_return co_await serve(c, &ClientHandler::request_permission, params);
    if (method == methods::kFsReadTextFile) co_return co_await serve(c, &ClientHandler::read_text_file, params);
    if (method == methods::kFsWriteTextFile) co_return co_await serve(c, &ClientHandler::write_text_file, params);
    if (method == methods::kTerminalCreate) co_return co_await serve(c, &ClientHandler::create_terminal, params);
    if (method == methods::kTerminalOutput) co_return co_await serve(c, &ClientHandler::terminal_output, params);
    if (method == methods::kTerminalRelease) co_return co_await serve(c, &ClientHandler::release_terminal, params);
    if (method == methods::kTerminalWaitForExit) {
      co_return co_await serve(c, &ClientHandler::wait_for_terminal_exit, params);
    }
    if (method == methods::kTerminalKill) co_return co_await serve(c, &ClientHandler::kill_terminal_command, params);
    // Reached by names that belong to the agent's side too, such as "session/update" sent as a
    // request: that one is served as a notification only.
    co_return base::fail(method_not_found(method));
  }

  // Not a coroutine of its own: what it returns is the handler's task, so that a stream of
  // session updates costs one coroutine frame (and one resumption) fewer each.
  asio::awaitable<base::Status> handle_notification(std::string method, RawJson params) override {
    ClientHandler& c = *client_;
    // Tested ahead of the extension check because updates arrive in streams. The order doesn't
    // alter the result, as "session/update" has no leading "_".
    if (method == methods::kSessionUpdate) return c.session_update_params(std::move(params));
    if (methods::is_extension(method)) return c.ext_notification(method.substr(1), std::move(params));
    // Gives the caller a task that yields the error, so that an unknown name is reported in the
    // same way as a handler's own failure.
    return detail::failed_notification(method_not_found(method));
  }

 private:
  std::shared_ptr<ClientHandler> client_;
};

}  // namespace

// The handler is handed to the dispatcher and the dispatcher to the connection, so the returned
// handle needs to hold only the connection. On failure the error is moved out as it stands.
base::Result<ClientSideConnection> ClientSideConnection::open(asio::any_io_executor ex, int in_fd, int out_fd,
                                                              std::shared_ptr<ClientHandler> handler) {
  auto rpc = RpcConnection::open(std::move(ex), in_fd, out_fd, std::make_shared<ClientDispatch>(std::move(handler)));
  if (!rpc) return base::fail(std::move(rpc.error()));
  return ClientSideConnection(std::move(*rpc));
}

// This task does the reading, replies included, so it has to run alongside the calls below.
// Awaiting one of them without it would leave the reply unread.
asio::awaitable<base::Status> ClientSideConnection::run() const { return rpc_->run(); }

// Not a coroutine: it returns the task made by detail::call, which receives the request by move
// because this frame ends before the reply comes. The response type must be named, as the
// arguments don't determine it. The other typed requests are built alike.
asio::awaitable<base::Result<InitializeResponse>> ClientSideConnection::initialize(InitializeRequest request) const {
  return detail::call<InitializeResponse>(rpc_, methods::kInitialize, std::move(request));
}

asio::awaitable<base::Result<AuthenticateResponse>> ClientSideConnection::authenticate(
    AuthenticateRequest request) const {
  return detail::call<AuthenticateResponse>(rpc_, methods::kAuthenticate, std::move(request));
}

asio::awaitable<base::Result<NewSessionResponse>> ClientSideConnection::new_session(NewSessionRequest request) const {
  return detail::call<NewSessionResponse>(rpc_, methods::kSessionNew, std::move(request));
}

asio::awaitable<base::Result<LoadSessionResponse>> ClientSideConnection::load_session(LoadSessionRequest request) const {
  return detail::call<LoadSessionResponse>(rpc_, methods::kSessionLoad, std::move(request));
}

asio::awaitable<base::Result<SetSessionModeResponse>> ClientSideConnection::set_session_mode(
    SetSessionModeRequest request) const {
  return detail::call<SetSessionModeResponse>(rpc_, methods::kSessionSetMode, std::move(request));
}

// While this reply is pending, the agent can send session updates and permission requests, which
// come in through ClientDispatch on the same connection.
asio::awaitable<base::Result<PromptResponse>> ClientSideConnection::prompt(PromptRequest request) const {
  return detail::call<PromptResponse>(rpc_, methods::kSessionPrompt, std::move(request));
}

asio::awaitable<base::Result<SetSessionModelResponse>> ClientSideConnection::set_session_model(
    SetSessionModelRequest request) const {
  return detail::call<SetSessionModelResponse>(rpc_, methods::kSessionSetModel, std::move(request));
}

// Sent as a notification, so there is no reply to await. The status covers the sending and doesn't
// tell whether the agent has acted on it.
base::Status ClientSideConnection::cancel(const CancelNotification& notification) const {
  return rpc_->notify(methods::kSessionCancel, ParamsWriter::record(notification));
}

// A coroutine, unlike the typed calls, so that the wire name and params stay in its frame until
// the request is finished. The copy of rpc_ keeps the connection alive as well, even if this
// handle is destroyed in the meantime.
asio::awaitable<base::Result<RawJson>> ClientSideConnection::ext_method(std::string name, RawJson params) const {
  auto rpc = rpc_;
  const std::string wire = methods::extension_wire_name(name);
  co_return co_await rpc->request(wire, ParamsWriter::raw(params));
}

// Nothing is suspended here, so the arguments can be borrowed: the wire name is a temporary that
// lasts until notify returns.
base::Status ClientSideConnection::ext_notification(std::string_view name, const RawJson& params) const {
  return rpc_->notify(methods::extension_wire_name(name), ParamsWriter::raw(params));
}

}  // namespace acp
