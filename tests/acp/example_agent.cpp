// An example agent on acp::AgentSideConnection, serving one client on standard input and output.
// The peer tests drive it with the SDK's client, and the benchmark with ours. What it does with a
// prompt depends on the prompt's first text block:
//   "notify:N"       N agent_message_chunk updates with the text "x", then end_turn
//   "permission"     asks the client for permission and reports the outcome in a chunk
//   "read:PATH"      reads PATH through the client and reports the content in a chunk
//   "status"         reports how many session/cancel notifications it has seen
//   anything else    one chunk per word, in order
// Extension methods answer {"name": <name delivered>, "params": <params>}; the extension
// notification "quarn/ping" is answered with the notification "quarn/pong" carrying the same params.
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/agent_side.h"
#include "acp/rpc_error.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;

class ExampleAgent : public acp::AgentHandler {
 public:
  void attach(acp::AgentSideConnection connection) { connection_.emplace(std::move(connection)); }
  void detach() { connection_.reset(); }

  awaitable<base::Result<acp::InitializeResponse>> initialize(acp::InitializeRequest request) override {
    client_reads_files_ = request.client_capabilities.fs.read_text_file;
    acp::InitializeResponse response;
    response.protocol_version = acp::kProtocolVersion;
    acp::Implementation info;
    info.name = "quarn-example-agent";
    info.version = "0.1.0";
    response.agent_info = std::move(info);
    co_return response;
  }

  awaitable<base::Result<acp::AuthenticateResponse>> authenticate(acp::AuthenticateRequest request) override {
    // No sign-in is ever good enough here: the tests use this for an error reply.
    co_return base::fail(base::Error(acp::kAuthRequired, "Authentication required",
                                     nlohmann::json{{"methodId", request.method_id}}.dump()));
  }

  awaitable<base::Result<acp::NewSessionResponse>> new_session(acp::NewSessionRequest) override {
    acp::NewSessionResponse response;
    response.session_id = "session-" + std::to_string(++sessions_);
    acp::SessionModeState modes;
    modes.current_mode_id = "code";
    for (const char* id : {"ask", "code"}) {
      acp::SessionMode mode;
      mode.id = id;
      mode.name = id;
      modes.available_modes.push_back(std::move(mode));
    }
    response.modes = std::move(modes);
    co_return response;
  }

  awaitable<base::Result<acp::SetSessionModeResponse>> set_session_mode(acp::SetSessionModeRequest) override {
    co_return acp::SetSessionModeResponse{};
  }

  awaitable<base::Result<acp::PromptResponse>> prompt(acp::PromptRequest request) override {
    std::string text;
    if (!request.prompt.empty() && request.prompt[0].value("type", "") == "text") {
      text = request.prompt[0].value("text", "");
    }
    const std::string& session = request.session_id;
    if (text.rfind("notify:", 0) == 0) {
      const long n = std::strtol(text.c_str() + 7, nullptr, 10);
      // Fetched once, outside the post: an executor temporary inside a co_await expression is one
      // that g++ 12 may destroy twice.
      const auto ex = co_await asio::this_coro::executor;
      for (long i = 0; i < n; ++i) {
        chunk(session, "x");
        // Let queued lines go out now and then instead of piling them all up first.
        if (i % 64 == 63) co_await asio::post(ex, asio::use_awaitable);
      }
    } else if (text == "permission") {
      acp::RequestPermissionRequest ask;
      ask.session_id = session;
      ask.tool_call = {{"toolCallId", "call-1"}, {"title", "Write a file"}, {"kind", "edit"}};
      for (const char* kind : {"allow_once", "reject_once"}) {
        acp::PermissionOption option;
        option.option_id = kind;
        option.name = kind;
        option.kind = kind;
        ask.options.push_back(std::move(option));
      }
      auto answer = co_await connection_->request_permission(std::move(ask));
      if (!answer) co_return base::fail(std::move(answer.error()));
      chunk(session, answer->outcome.outcome + ":" + answer->outcome.option_id.value_or(""));
    } else if (text.rfind("read:", 0) == 0) {
      if (!client_reads_files_) co_return base::fail(acp::internal_error("the client does not read files"));
      acp::ReadTextFileRequest read;
      read.session_id = session;
      read.path = text.substr(5);
      auto content = co_await connection_->read_text_file(std::move(read));
      if (!content) co_return base::fail(std::move(content.error()));
      chunk(session, content->content);
    } else if (text == "status") {
      chunk(session, "cancels:" + std::to_string(cancels_));
    } else {
      std::istringstream words(text);
      for (std::string word; words >> word;) chunk(session, word);
    }
    acp::PromptResponse response;
    response.stop_reason = "end_turn";
    co_return response;
  }

  awaitable<base::Status> cancel(acp::CancelNotification) override {
    ++cancels_;
    co_return base::Status{};
  }

  awaitable<base::Result<acp::RawJson>> ext_method(std::string name, acp::RawJson params) override {
    std::string out = "{\"name\":" + nlohmann::json(name).dump() + ",\"params\":";
    out += params.text.empty() ? "null" : params.text;
    out += "}";
    co_return acp::RawJson(std::move(out));
  }

  awaitable<base::Status> ext_notification(std::string name, acp::RawJson params) override {
    if (name == "quarn/ping") co_return connection_->ext_notification("quarn/pong", params);
    co_return base::Status{};
  }

 private:
  void chunk(const std::string& session, std::string text) {
    acp::SessionNotification n;
    n.session_id = session;
    n.update = nlohmann::json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
    (void)connection_->session_update(n);
  }

  std::optional<acp::AgentSideConnection> connection_;
  bool client_reads_files_ = false;
  int sessions_ = 0;
  int cancels_ = 0;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  auto agent = std::make_shared<ExampleAgent>();
  auto connection = acp::AgentSideConnection::open(io.get_executor(), 0, 1, agent);
  if (!connection) {
    fprintf(stderr, "example agent: %s\n", connection.error().message.c_str());
    return 2;
  }
  agent->attach(*connection);
  int exit_code = 0;
  asio::co_spawn(io, [&exit_code, agent, c = *connection]() -> awaitable<void> {
    auto status = co_await c.run();
    agent->detach();
    (void)co_await c.rpc().drain();
    if (!status) {
      fprintf(stderr, "example agent: %s\n", status.error().message.c_str());
      exit_code = 1;
    }
  }, asio::detached);
  io.run();
  return exit_code;
}
