// A stand-in for the sidecar that plays the agent side of the protocol from a script, so that the
// desktop agent service can be driven end to end without real coding agents. It answers the
// extension methods the service sends, opens sessions whose answers echo the request they got,
// and runs prompts whose first text block says what to ask of the client:
//   "updates"          two session updates (a message chunk, a tool call with a location)
//   "permission"       a permission request; the outcome comes back as a message chunk
//   "write <path>"     fs/write_text_file of "new content" to <path>; "write:ok" or the error
//   "read <path>"      fs/read_text_file of line 2, limit 1; the content as a message chunk
//   "terminal"         terminal/create; the error as a message chunk
//   "notifications"    quarn/claude_session_init, then a terminal's output and exit notifications
//   "hang"             reports "hanging", then never ends
// An initialize for the agent "slow" is never answered; one for "sign-in" is refused as the
// sidecar refuses an agent that asks for a sign-in, naming the instance "inst-sign-in" that waits.
// A new session whose env holds "scriptedSessionId" gets that id (else "sess-<n>"), one whose env
// holds "scriptedHang" is never answered, nor is a load of the session "hang"; mode and model
// changes to an id that begins with "ok" succeed, others fail with the instance they named.
// get_agent_info for the instance, and authenticate with the method, "refuse-empty",
// "refuse-plain" or "refuse-data" are refused with a protocol error of an empty message with data,
// a message alone, and a message with data. With QUARN_SCRIPTED_TRAFFIC set, every line received
// is appended to the file it names, as it arrived.
// Every report goes back as an agent_message_chunk update whose text the test reads.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/agent_side.h"
#include "acp/rpc_error.h"

using nlohmann::json;

namespace {

template <class R>
R record(const json& j) {
  auto r = base::json::read_record<R>(j.dump());
  if (!r) {
    std::cerr << "scripted sidecar: bad record: " << r.error().message << "\n";
    std::abort();
  }
  return std::move(*r);
}

std::string error_report(const base::Error& e) {
  return "error:" + std::to_string(e.code.value_or(0)) + ":" + e.message + ":" + e.data;
}

class ScriptedAgent : public acp::AgentHandler {
 public:
  std::optional<acp::AgentSideConnection> connection;

  boost::asio::awaitable<base::Result<acp::InitializeResponse>> initialize(acp::InitializeRequest) override {
    co_return acp::InitializeResponse{};
  }
  boost::asio::awaitable<base::Result<acp::AuthenticateResponse>> authenticate(acp::AuthenticateRequest) override {
    co_return acp::AuthenticateResponse{};
  }

  boost::asio::awaitable<base::Result<acp::NewSessionResponse>> new_session(acp::NewSessionRequest request) override {
    json echo = json::parse(base::json::write_record(request));
    std::string id = "sess-" + std::to_string(++sessions_);
    if (request.meta && request.meta->is_object()) {
      const auto env = request.meta->find("quarn/env");
      if (env != request.meta->end() && env->is_object()) {
        id = env->value("scriptedSessionId", id);
        if (env->contains("scriptedHang")) co_await forever();
      }
    }
    co_return record<acp::NewSessionResponse>(
        json{{"sessionId", id},
             {"modes", {{"currentModeId", "ask"}, {"availableModes", json::array()}}},
             {"_meta", {{"echo", echo}}}});
  }

  boost::asio::awaitable<base::Result<acp::LoadSessionResponse>> load_session(acp::LoadSessionRequest request) override {
    if (request.session_id == "hang") co_await forever();
    json echo = json::parse(base::json::write_record(request));
    co_return record<acp::LoadSessionResponse>(
        json{{"models", {{"currentModelId", "m"}, {"availableModels", json::array()}}}, {"_meta", {{"echo", echo}}}});
  }

  boost::asio::awaitable<base::Result<acp::SetSessionModeResponse>> set_session_mode(
      acp::SetSessionModeRequest request) override {
    if (request.mode_id.starts_with("ok")) co_return acp::SetSessionModeResponse{};
    // The test learns which instance the request named from the error text.
    const auto instance = request.meta ? request.meta->value("quarn/agentInstanceId", std::string("none")) : "none";
    co_return base::fail(base::Error("instance=" + instance));
  }

  boost::asio::awaitable<base::Result<acp::SetSessionModelResponse>> set_session_model(
      acp::SetSessionModelRequest request) override {
    if (request.model_id.starts_with("ok")) co_return acp::SetSessionModelResponse{};
    const auto instance = request.meta ? request.meta->value("quarn/agentInstanceId", std::string("none")) : "none";
    co_return base::fail(base::Error("instance=" + instance));
  }

  boost::asio::awaitable<base::Status> cancel(acp::CancelNotification notification) override {
    report(notification.session_id, "cancelled");
    co_return base::Status{};
  }

  boost::asio::awaitable<base::Result<acp::PromptResponse>> prompt(acp::PromptRequest request) override {
    std::string script;
    if (!request.prompt.empty()) script = request.prompt[0].value("text", "");
    const auto& session = request.session_id;
    const auto& conn = *connection;
    if (script == "updates") {
      report(session, "hello");
      acp::SessionNotification n;
      n.session_id = session;
      n.update = json{{"sessionUpdate", "tool_call"}, {"toolCallId", "call-1"}, {"title", "Edit"}, {"kind", "edit"},
                      {"status", "pending"}, {"locations", json::array({{{"path", "/w/a.txt"}, {"line", 3}}})}};
      (void)conn.session_update(n);
    } else if (script == "permission") {
      const json ask{{"sessionId", session},
                     {"toolCall", {{"toolCallId", "call-9"}, {"title", "Write file"}}},
                     {"options", json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                              {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}})},
                     {"_meta", {{"quarn/agentInstanceId", "inst-a"}}}};
      auto permission = record<acp::RequestPermissionRequest>(ask);
      auto r = co_await conn.request_permission(std::move(permission));
      if (r) {
        report(session, "outcome:" + r->outcome.outcome + ":" + r->outcome.option_id.value_or(""));
      } else {
        report(session, error_report(r.error()));
      }
    } else if (script.starts_with("write ")) {
      acp::WriteTextFileRequest w;
      w.session_id = session;
      w.path = script.substr(6);
      w.content = "new content";
      auto r = co_await conn.write_text_file(std::move(w));
      report(session, r ? std::string("write:ok") : error_report(r.error()));
    } else if (script.starts_with("read ")) {
      acp::ReadTextFileRequest q;
      q.session_id = session;
      q.path = script.substr(5);
      q.line = 2;
      q.limit = 1;
      auto r = co_await conn.read_text_file(std::move(q));
      report(session, r ? "read:" + r->content : error_report(r.error()));
    } else if (script == "notifications") {
      // As the hub relays them: the adapter's session start under its own name, the terminal
      // notifications with the sidecar's underscore.
      (void)conn.ext_notification("quarn/claude_session_init",
                                  acp::RawJson{json{{"sessionId", session}, {"claudeSessionId", "claude-1"},
                                                    {"cwd", "/w"}, {"model", "opus"}}.dump()});
      (void)conn.ext_notification("_quarn/terminal_output",
                                  acp::RawJson{R"({"terminalId":"t1","chunk":"ok\n","isIncremental":true,"timestamp":7})"});
      (void)conn.ext_notification("_quarn/terminal_exit", acp::RawJson{R"({"terminalId":"t1","exitCode":0})"});
      report(session, "notified");
    } else if (script == "hang") {
      report(session, "hanging");
      co_await forever();
    } else if (script == "terminal") {
      acp::CreateTerminalRequest t;
      t.session_id = session;
      t.command = "ls";
      auto r = co_await conn.create_terminal(std::move(t));
      report(session, r ? std::string("terminal:ok") : error_report(r.error()));
    }
    acp::PromptResponse done;
    done.stop_reason = "end_turn";
    co_return done;
  }

  boost::asio::awaitable<base::Result<acp::RawJson>> ext_method(std::string name, acp::RawJson params) override {
    const auto p = json::parse(params.text.empty() ? "{}" : params.text);
    if (name == "quarn/initialize") {
      const auto agent = p["_meta"].value("quarn/agentId", "");
      if (agent == "slow") co_await forever();
      if (agent == "sign-in") {
        // As the sidecar refuses a start whose agent asks for a sign-in: the instance runs on.
        const json data{{"agent_id", agent}, {"agent_instance_id", "inst-sign-in"},
                        {"details", "Agent requires OAuth authentication"}, {"oauth_url", "https://example.invalid/x"}};
        co_return base::fail(base::Error(acp::kAuthRequired, "Authentication required", data.dump()));
      }
      json answer{{"protocolVersion", 1}, {"agentCapabilities", json::object()}, {"authMethods", json::array()}};
      if (agent == "no-meta") {
      } else if (agent == "number-id") {
        answer["_meta"] = {{"quarn/agentInstanceId", 7}};
      } else {
        answer["_meta"] = {{"quarn/agentInstanceId", "inst-" + agent}, {"echo", p}};
      }
      co_return acp::RawJson{answer.dump()};
    }
    if (name == "quarn/list_agents") {
      co_return acp::RawJson{R"({"agents":[{"id":"claude-code","nodePackage":{"package":"@x/claude"}},{"id":"codex"},{"id":5}]})"};
    }
    if (name == "quarn/get_session_modes") {
      const auto id = p.value("sessionId", "");
      if (id == "null-modes") co_return acp::RawJson{R"({"modes":null})"};
      if (id == "none") co_return acp::RawJson{"{}"};
      co_return acp::RawJson{R"({"modes":{"currentModeId":"code","availableModes":[]}})"};
    }
    if (name == "quarn/destroy_instance") co_return acp::RawJson{R"({"ok":true,"_meta":null})"};
    if (name == "quarn/set_proxy_model" || name == "quarn/session/remove") co_return acp::RawJson{params.text};
    if (name == "quarn/list_sessions_all") co_return acp::RawJson{R"({"sessions":[{"file_name":"a"},{"file_name":"b"}]})"};
    if (name == "quarn/get_agent_info" || name == "quarn/authenticate") {
      // Refusals of every shape of protocol error, for the texts the desktop makes of them.
      const auto asked = name == "quarn/authenticate" ? p.value("methodId", "") : p.value("agentInstanceId", "");
      if (asked == "refuse-empty") co_return base::fail(base::Error(-32099, "", json("gone").dump()));
      if (asked == "refuse-plain") co_return base::fail(base::Error(-32603, "Refused"));
      if (asked == "refuse-data") co_return base::fail(base::Error(-32603, "Refused", json{{"a", 1}}.dump()));
    }
    if (name == "quarn/get_agent_info") co_return acp::RawJson{R"({"agentId":"claude-code","version":"1.0.0"})"};
    if (name == "quarn/set_authenticate_method" || name == "quarn/authenticate") co_return acp::RawJson{"{}"};
    if (name == "quarn/list_sessions_for_project") {
      co_return acp::RawJson{R"({"sessions":[{"file_name":"x.jsonl","first_message":"hi"}]})"};
    }
    if (name == "quarn/claude_load_session_history") co_return acp::RawJson{R"({"messages":[{"role":"user"}]})"};
    if (name == "quarn/session/updateMcpServers") co_return acp::RawJson{R"({"updated":true})"};
    if (name == "quarn/session/revertToMessage") co_return acp::RawJson{R"({"reverted":true})"};
    co_return base::fail(base::Error(acp::kMethodNotFound, "Method not found",
                                     json("extension method '" + name + "' not supported").dump()));
  }

 private:
  static boost::asio::awaitable<void> forever() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  void report(const std::string& session, const std::string& text) {
    acp::SessionNotification n;
    n.session_id = session;
    n.update = json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
    (void)connection->session_update(n);
  }
  int sessions_ = 0;
};

boost::asio::awaitable<void> serve(acp::AgentSideConnection connection) { (void)co_await connection.run(); }

}  // namespace

int main() {
  boost::asio::io_context io;
  auto agent = std::make_shared<ScriptedAgent>();
  auto connection = acp::AgentSideConnection::open(io.get_executor(), STDIN_FILENO, STDOUT_FILENO, agent);
  if (!connection) {
    std::cerr << "scripted sidecar: " << connection.error().message << "\n";
    return 1;
  }
  agent->connection = *connection;
  std::shared_ptr<std::ofstream> traffic;
  if (const char* file = std::getenv("QUARN_SCRIPTED_TRAFFIC"); file != nullptr && *file != '\0') {
    traffic = std::make_shared<std::ofstream>(file, std::ios::app | std::ios::binary);
    connection->rpc().subscribe([traffic](acp::Direction direction, std::string_view line) {
      if (direction == acp::Direction::incoming) *traffic << line << '\n' << std::flush;
    });
  }
  boost::asio::co_spawn(io, serve(*connection), boost::asio::detached);
  std::cerr << "scripted sidecar ready\n";
  io.run();
  return 0;
}
