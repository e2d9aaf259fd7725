// An example client on acp::ClientSideConnection, driving one agent on standard input and output
// through a fixed script, and reporting what happened as one JSON object per line on standard
// error (standard output belongs to the protocol). The peer tests run it against the SDK's agent.
//
// Script: initialize; authenticate (the agent is expected to refuse); session/new; one prompt; the
// extension method "quarn/x"; the method "session/list", which the agent does not serve; a
// session/cancel; then it closes the connection.
// Served for the agent: permission (the first option is chosen), fs/read_text_file (the content
// is "content of " + path), extension methods ({"name": <name delivered>}) and notifications,
// session updates; each is reported as an event.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "acp/client_side.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;

void report(const json& line) {
  const std::string text = line.dump() + "\n";
  (void)!write(2, text.data(), text.size());
}

json error_json(const base::Error& e) {
  json out{{"message", e.message}};
  if (e.code) out["code"] = *e.code;
  if (!e.data.empty()) out["data"] = json::parse(e.data, nullptr, false);
  return out;
}

template <class R>
json step(const char* name, const base::Result<R>& r) {
  if (!r) return json{{"step", name}, {"error", error_json(r.error())}};
  if constexpr (std::is_same_v<R, acp::RawJson>) {
    return json{{"step", name}, {"result", json::parse(r->text)}};
  } else {
    return json{{"step", name}, {"result", json::parse(base::json::write_record(*r))}};
  }
}

class ExampleClient : public acp::ClientHandler {
 public:
  awaitable<base::Status> session_update(acp::SessionNotification n) override {
    report({{"event", "session_update"}, {"sessionId", n.session_id}, {"update", n.update.tree()}});
    co_return base::Status{};
  }
  awaitable<base::Result<acp::RequestPermissionResponse>> request_permission(
      acp::RequestPermissionRequest request) override {
    report({{"event", "request_permission"}, {"options", request.options.size()}});
    acp::RequestPermissionResponse response;
    if (request.options.empty()) {
      response.outcome.outcome = "cancelled";
    } else {
      response.outcome.outcome = "selected";
      response.outcome.option_id = request.options.front().option_id;
    }
    co_return response;
  }
  awaitable<base::Result<acp::ReadTextFileResponse>> read_text_file(acp::ReadTextFileRequest request) override {
    report({{"event", "read_text_file"}, {"path", request.path}});
    acp::ReadTextFileResponse response;
    response.content = "content of " + request.path;
    co_return response;
  }
  awaitable<base::Result<acp::RawJson>> ext_method(std::string name, acp::RawJson params) override {
    report({{"event", "ext_method"}, {"name", name}, {"params", json::parse(params.text.empty() ? "null" : params.text)}});
    co_return acp::RawJson(json{{"name", name}}.dump());
  }
  awaitable<base::Status> ext_notification(std::string name, acp::RawJson params) override {
    report({{"event", "ext_notification"}, {"name", name}, {"params", json::parse(params.text.empty() ? "null" : params.text)}});
    co_return base::Status{};
  }
};

// Every argument and every answer below is a named local: g++ 12 destroys temporaries written
// inside a co_await expression twice.
awaitable<void> script(acp::ClientSideConnection c) {
  acp::InitializeRequest init;
  init.client_capabilities.fs.read_text_file = true;
  acp::Implementation info;
  info.name = "quarn-example-client";
  info.version = "0.1.0";
  init.client_info = std::move(info);
  auto initialized = co_await c.initialize(std::move(init));
  report(step("initialize", initialized));

  acp::AuthenticateRequest auth;
  auth.method_id = "login";
  auto authenticated = co_await c.authenticate(std::move(auth));
  report(step("authenticate", authenticated));

  acp::NewSessionRequest session;
  session.cwd = "/tmp";
  auto created = co_await c.new_session(std::move(session));
  report(step("new_session", created));
  const std::string session_id = created ? created->session_id : "";

  acp::PromptRequest prompt;
  prompt.session_id = session_id;
  prompt.prompt.push_back({{"type", "text"}, {"text", "hello"}});
  auto prompted = co_await c.prompt(std::move(prompt));
  report(step("prompt", prompted));

  std::string ext_name = "quarn/x";
  acp::RawJson ext_params(R"({"a":1})");
  auto ext_answer = co_await c.ext_method(std::move(ext_name), std::move(ext_params));
  report(step("ext_method", ext_answer));
  const acp::RawJson empty_object("{}");
  auto unknown = co_await c.rpc().request("session/list", acp::ParamsWriter::raw(empty_object));
  report(step("unknown_method", unknown));

  acp::CancelNotification cancel;
  cancel.session_id = session_id;
  report({{"step", "cancel"}, {"sent", c.cancel(cancel).has_value()}});
  (void)co_await c.rpc().drain();
  c.rpc().close();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  auto connection = acp::ClientSideConnection::open(io.get_executor(), 0, 1, std::make_shared<ExampleClient>());
  if (!connection) {
    report({{"fatal", connection.error().message}});
    return 2;
  }
  asio::co_spawn(io, [c = *connection]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
  asio::co_spawn(io, script(*connection), asio::detached);
  io.run();
  return 0;
}
