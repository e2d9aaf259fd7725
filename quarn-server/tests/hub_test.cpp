// The hub's handlers against an instance whose thread is played by the test: a coroutine that
// takes the instance's requests and answers them as each case scripts. Everything runs on one
// io_context on the test thread, so each case is deterministic.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "acp/rpc_error.h"
#include "acp-ext/meta.h"
#include "quarn-server/agent_demux.h"
#include "quarn-server/agent_descriptors/agent_descriptor.h"
#include "quarn-server/client_mux.h"
#include "quarn-server/instance.h"
#include "quarn-server/logging.h"
#include "quarn-server/spawn_instance.h"
#include "quarn-server/stderr_watcher.h"
#include "quarn-server/terminal/terminal.h"

namespace quarn_server {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const acp_ext::AgentInstanceId kId("0123456789abcdef0123456789abcdef");

json instance_meta() { return acp_ext::meta_with_agent_instance_id(kId); }

acp::SessionModeState modes(std::string current) {
  acp::SessionModeState m;
  m.current_mode_id = std::move(current);
  acp::SessionMode ask;
  ask.id = "ask";
  ask.name = "Ask";
  m.available_modes.push_back(ask);
  return m;
}

// One hub with one registered instance whose requests land in `requests` and `cancels`.
class Hub : public ::testing::Test {
 protected:
  Hub() : state_(false, "/nonexistent", 0) {
    auto [messages, messages_rx] = AgentMessageChannel::create(io_.get_executor(), kAgentMessageCapacity);
    messages_rx_ = std::move(messages_rx);
    auto [requests, requests_rx] = InstanceRequestChannel::create(io_.get_executor(), kInstanceQueueCapacity);
    auto [cancels, cancels_rx] = CancelRequestChannel::create(io_.get_executor(), kInstanceQueueCapacity);
    requests_rx_ = std::move(requests_rx);
    cancels_rx_ = std::move(cancels_rx);
    instance_ = std::make_shared<AgentInstance>();
    instance_->id = kId;
    instance_->requests = std::move(requests);
    instance_->cancels = std::move(cancels);
    instance_->thread = std::make_shared<InstanceThread>();
    state_.state_insert_instance(kId, instance_);
    demux_.emplace(HubServices{state_, std::move(messages), io_.get_executor(), io_.get_executor(), nullptr});
  }

  // Runs `task` and the io_context until the task is done (the context may stay busy with the
  // test's instance coroutine, so it is stopped once the result is in).
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (io_.stopped()) io_.restart();  // a context that ran out of work stays stopped until then
      io_.run_one();
    }
    return done.get();
  }

  // Runs what is ready (a context that ran out of work stays stopped until restarted).
  void poll() {
    io_.restart();
    io_.poll();
  }

  // The instance's next queued request, taken without waiting.
  std::optional<InstanceRequest> next_request() {
    poll();
    auto got = requests_rx_.try_receive();
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  asio::io_context io_;
  ServerState state_;
  std::shared_ptr<AgentInstance> instance_;
  InstanceRequestChannel::Receiver requests_rx_;
  CancelRequestChannel::Receiver cancels_rx_;
  AgentMessageReceiver messages_rx_;
  std::optional<AgentDemux> demux_;
};

// An instance's queue holds 64 requests (the capacity its start gives it): with 64 waiting, a
// further one waits for room instead of failing, and enters once the instance takes one.
TEST_F(Hub, TheInstanceQueueHoldsSixtyFourRequestsAndAFurtherOneWaitsForRoom) {
  EXPECT_EQ(kInstanceQueueCapacity, 64u);
  int queued = 0;
  for (int i = 0; i < 65; ++i) {
    asio::co_spawn(
        io_,
        [this, i, &queued]() -> asio::awaitable<void> {
          auto [reply, answer] = base::OneShot<base::Result<base::json::RawJson>>::create(io_.get_executor());
          InstanceRequest request{InstanceRequest::ExtMethod{"quarn/n", base::json::RawJson{std::to_string(i)}, std::move(reply)}};
          auto sent = co_await instance_->requests.send(std::move(request));
          if (sent) ++queued;
        },
        asio::detached);
  }
  poll();
  EXPECT_EQ(queued, 64);
  auto first = next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<InstanceRequest::ExtMethod>(first->kind).params.text, "0");
  poll();
  EXPECT_EQ(queued, 65);
}

// Answers every queued request with `answer` while the task under test runs.
template <class T>
asio::awaitable<T> with_instance(asio::awaitable<T> task, InstanceRequestChannel::Receiver& requests,
                                 std::function<void(InstanceRequest&)> answer) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex,
      // Holds the signal: the loop's cancellation slot lives in it until the loop has ended.
      [&requests, answer, stop]() -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await requests.receive();
          if (!next) co_return;  // closed, or cancelled below
          answer(*next);
        }
      },
      asio::bind_cancellation_slot(stop->slot(), asio::detached));
  T out = co_await std::move(task);
  stop->emit(asio::cancellation_type::terminal);
  co_return out;
}

TEST_F(Hub, NewAndLoadedSessionsBothKeepTheirModesFolderAndInstance) {
  acp::NewSessionRequest created;
  created.cwd = "/work/a";
  created.meta = instance_meta();
  auto fresh = run(with_instance(demux_->new_session(created), requests_rx_, [](InstanceRequest& r) {
    auto& n = std::get<InstanceRequest::NewSession>(r.kind);
    acp::NewSessionResponse response;
    response.session_id = "s-new";
    response.modes = modes("ask");
    response.meta = json{{"child", 1}};
    n.reply.send(response);
  }));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->meta, (json{{"quarn/agentInstanceId", kId.str()}, {"quarn/env", json::object()}}));

  acp::LoadSessionRequest loaded;
  loaded.session_id = "s-loaded";
  loaded.cwd = "/work/b";
  loaded.meta = instance_meta();
  auto reloaded = run(with_instance(demux_->load_session(loaded), requests_rx_, [](InstanceRequest& r) {
    auto& l = std::get<InstanceRequest::LoadSession>(r.kind);
    EXPECT_EQ(l.request.session_id, "s-loaded");
    acp::LoadSessionResponse response;
    response.modes = modes("code");
    l.reply.send(response);
  }));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded->meta, instance_meta());

  struct Expect {
    std::string session, mode, cwd;
  };
  for (const auto& e : {Expect{"s-new", "ask", "/work/a"}, Expect{"s-loaded", "code", "/work/b"}}) {
    ASSERT_NE(state_.state_get_session_modes(e.session), nullptr) << e.session;
    EXPECT_EQ(state_.state_get_session_modes(e.session)->current_mode_id, e.mode);
    EXPECT_EQ(state_.state_get_session_cwd(e.session), std::filesystem::path(e.cwd));
    EXPECT_EQ(state_.state_session_instance(e.session), kId);
  }
}

TEST_F(Hub, AFailedSessionStoresNothing) {
  acp::LoadSessionRequest loaded;
  loaded.session_id = "s-bad";
  loaded.cwd = "/work/c";
  loaded.meta = instance_meta();
  auto reloaded = run(with_instance(demux_->load_session(loaded), requests_rx_, [](InstanceRequest& r) {
    std::get<InstanceRequest::LoadSession>(r.kind).reply.send(base::fail(base::Error(-32002, "Resource not found")));
  }));
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().code, -32002);
  EXPECT_EQ(state_.state_get_session_modes("s-bad"), nullptr);
  EXPECT_FALSE(state_.state_get_session_cwd("s-bad"));
  EXPECT_FALSE(state_.state_session_instance("s-bad"));
}

acp::PromptResponse stopped(std::string reason, std::optional<json> meta = std::nullopt) {
  acp::PromptResponse r;
  r.stop_reason = std::move(reason);
  r.meta = std::move(meta);
  return r;
}

acp::PromptRequest prompt_request(std::string session) {
  acp::PromptRequest p;
  p.session_id = std::move(session);
  p.meta = instance_meta();
  return p;
}

TEST_F(Hub, EachPromptHasItsOwnSignalAndCancelFiresEveryOneOfTheSession) {
  auto first = asio::co_spawn(io_, demux_->prompt(prompt_request("s")), asio::use_future);
  auto second = asio::co_spawn(io_, demux_->prompt(prompt_request("s")), asio::use_future);
  auto other = asio::co_spawn(io_, demux_->prompt(prompt_request("t")), asio::use_future);
  std::vector<InstanceRequest> held;
  for (int i = 0; i < 3; ++i) {
    auto r = next_request();
    ASSERT_TRUE(r);
    held.push_back(std::move(*r));
  }
  // The second prompt ends on its own: the first is not affected by it.
  std::get<InstanceRequest::Prompt>(held[1].kind).reply.send(stopped("end_turn", json{{"c", 1}}));
  poll();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(second.get()->stop_reason, "end_turn");
  EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(std::get<InstanceRequest::Prompt>(held[0].kind).cancel->fired());

  acp::CancelNotification cancel;
  cancel.session_id = "s";
  cancel.meta = instance_meta();
  auto cancelled = asio::co_spawn(io_, demux_->cancel(cancel), asio::use_future);
  poll();
  // Answered at once, before the child has been told anything.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto answer = first.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stop_reason, "cancelled");
  EXPECT_EQ(*answer->meta, instance_meta());
  EXPECT_TRUE(std::get<InstanceRequest::Prompt>(held[0].kind).cancel->fired());
  EXPECT_FALSE(std::get<InstanceRequest::Prompt>(held[2].kind).cancel->fired());  // another session
  // The cancellation went to its own lane, not behind the queue.
  auto told = cancels_rx_.try_receive();
  ASSERT_TRUE(told && *told);
  EXPECT_EQ((*told)->notification.session_id, "s");
  (*told)->reply.send(base::Status{});
  poll();
  EXPECT_TRUE(cancelled.get());
  EXPECT_NE(other.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::get<InstanceRequest::Prompt>(held[2].kind).reply.send(stopped("end_turn"));
  poll();
  EXPECT_EQ(other.get()->stop_reason, "end_turn");
}

TEST_F(Hub, APromptWhoseInstanceGoesAwayIsCancelled) {
  auto pending = asio::co_spawn(io_, demux_->prompt(prompt_request("s")), asio::use_future);
  auto taken = next_request();
  ASSERT_TRUE(taken);
  taken.reset();  // the instance thread ends without answering
  poll();
  auto answer = pending.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stop_reason, "cancelled");
  EXPECT_EQ(*answer->meta, instance_meta());

  // Other requests to a vanished instance fail with an error instead.
  requests_rx_ = InstanceRequestChannel::Receiver();
  acp::AuthenticateRequest auth;
  auth.method_id = "m";
  auth.meta = instance_meta();
  auto refused = run(demux_->authenticate(auth));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, acp::kInternalError);
}

TEST_F(Hub, ModeChangesReplayARememberedSignInOnceAfterMinus32000) {
  struct Case {
    const char* name;
    bool remembered;
    std::vector<std::optional<int>> mode_answers;  // nullopt: success, else the error code
    std::optional<int> expected_error;
    int expected_mode_calls;
    int expected_auth_calls;
  };
  const Case cases[] = {
      {"accepted at once", true, {std::nullopt}, std::nullopt, 1, 0},
      {"replayed and accepted", true, {-32000, std::nullopt}, std::nullopt, 2, 1},
      {"refused twice", true, {-32000, -32000}, -32000, 2, 1},
      {"nothing remembered", false, {-32000}, -32000, 1, 0},
      {"another error", true, {-32602}, -32602, 1, 0},
  };
  for (const auto& c : cases) {
    if (c.remembered) {
      acp::AuthenticateRequest remembered;
      remembered.method_id = "login";
      state_.state_set_auth_method(kId, std::make_shared<const acp::AuthenticateRequest>(remembered));
    } else {
      state_.state_set_auth_method(kId, nullptr);
    }
    int mode_calls = 0, auth_calls = 0;
    acp::SetSessionModeRequest change;
    change.session_id = "s";
    change.mode_id = "code";
    change.meta = instance_meta();
    auto answer = run(with_instance(demux_->set_session_mode(change), requests_rx_, [&](InstanceRequest& r) {
      if (auto* m = std::get_if<InstanceRequest::SetSessionMode>(&r.kind)) {
        const auto& scripted = c.mode_answers.at(static_cast<std::size_t>(mode_calls++));
        if (scripted) {
          m->reply.send(base::fail(base::Error(*scripted, "refused")));
        } else {
          acp::SetSessionModeResponse accepted;
          accepted.meta = json{{"child", 1}};
          m->reply.send(accepted);
        }
      } else if (auto* a = std::get_if<InstanceRequest::Authenticate>(&r.kind)) {
        ++auth_calls;
        EXPECT_EQ(a->request.method_id, "login");
        a->reply.send(acp::AuthenticateResponse{});
      }
    }));
    EXPECT_EQ(mode_calls, c.expected_mode_calls) << c.name;
    EXPECT_EQ(auth_calls, c.expected_auth_calls) << c.name;
    if (c.expected_error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().code, *c.expected_error) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(*answer->meta, instance_meta()) << c.name;
    }
  }
}

// The sign-in to replay is only one the child accepted: a refused authenticate keeps the earlier.
TEST_F(Hub, ARefusedAuthenticateKeepsTheRememberedRequest) {
  auto authenticate = [&](const char* method_id, bool accept) {
    const json params = {{"agentInstanceId", kId.str()}, {"methodId", method_id}};
    return run(with_instance(demux_->ext_method("quarn/authenticate", base::json::RawJson{params.dump()}), requests_rx_,
                             [accept](InstanceRequest& r) {
                               auto& a = std::get<InstanceRequest::Authenticate>(r.kind);
                               if (accept) a.reply.send(acp::AuthenticateResponse{});
                               else a.reply.send(base::fail(base::Error(acp::kAuthRequired, "Authentication required")));
                             }));
  };
  ASSERT_TRUE(authenticate("login", true));
  ASSERT_NE(state_.state_get_auth_method(kId), nullptr);
  EXPECT_EQ(state_.state_get_auth_method(kId)->method_id, "login");
  auto refused = authenticate("other", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, acp::kAuthRequired);
  ASSERT_NE(state_.state_get_auth_method(kId), nullptr);
  EXPECT_EQ(state_.state_get_auth_method(kId)->method_id, "login");
}

TEST_F(Hub, ExtensionNamesMatchWholeAndCaseSensitively) {
  for (std::string name : {"quarn/session/getMessages", "quarn/LIST_AGENTS", "quarn/list_agents ", "quarn/list_agent",
                           "quarn/Session/revertToMessage", "quarn/get_session_mode", "quarn/session/Remove"}) {
    auto answer = run(demux_->ext_method(name, base::json::RawJson{"{}"}));
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().code, acp::kMethodNotFound) << name;
    EXPECT_EQ(answer.error().data, json("extension method '" + name + "' not supported").dump()) << name;
  }
  // The exact name is served: a session it knows nothing of is no error.
  auto removed = run(demux_->ext_method("quarn/session/remove", base::json::RawJson{R"({"sessionId":"never"})"}));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->text, R"({"success":false})");
  auto destroyed = run(demux_->ext_method("quarn/destroy_instance", base::json::RawJson{json{{"quarn/agentInstanceId", "x"}}.dump()}));
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(destroyed->text, R"({"_meta":null,"ok":true})");
}

// Every served name answers params it cannot read with its own error, never "Method not found";
// the data is the method's fixed text, whatever the reader found wrong.
TEST_F(Hub, ParamsThatDoNotReadGetTheirMethodsError) {
  struct Case {
    const char* method;
    const char* params;
    int code;
    const char* data;
  };
  const Case cases[] = {
      {"quarn/initialize", "5", -32603, "failed to parse initialize request"},
      {"quarn/list_agents", "5", -32603, "failed to parse list agents request"},
      {"quarn/get_agent_info", "{}", -32602, "invalid get_agent_info params"},
      {"quarn/get_agent_info", R"({"agentInstanceId":5})", -32602, "invalid get_agent_info params"},
      {"quarn/destroy_instance", "{}", -32602, "invalid destroy_instance params"},
      {"quarn/destroy_instance", "[]", -32602, "invalid destroy_instance params"},
      {"quarn/authenticate", "5", -32602, "missing agentInstanceId"},
      {"quarn/authenticate", R"({"agentInstanceId":5,"methodId":"m"})", -32602, "missing agentInstanceId"},
      {"quarn/authenticate", R"({"agentInstanceId":"x"})", -32602, "missing methodId"},
      {"quarn/set_authenticate_method", R"({"agentInstanceId":"x"})", -32602, "invalid set_authenticate_method params"},
      {"quarn/set_proxy_model", "5", -32602, "invalid params"},
      {"quarn/set_proxy_model", R"({"schema":"openai"})", -32602, "invalid params"},
      {"quarn/get_session_modes", "5", -32603, "failed to parse get_session_modes request"},
      {"quarn/get_session_modes", "{}", -32603, "failed to parse get_session_modes request"},
      {"quarn/list_sessions_all", "5", -32602, "invalid params"},
      {"quarn/list_sessions_all", "[]", -32602, "invalid params"},
      {"quarn/list_sessions_for_project", "{}", -32602, "invalid params"},
      {"quarn/list_sessions_for_project", R"({"projectPath":"/p","agentType":5})", -32602, "invalid params"},
      {"quarn/claude_load_session_history", R"({"sessionId":"s"})", -32602, "invalid params"},
      {"quarn/claude_load_session_history", R"({"sessionId":1,"projectId":"p"})", -32602, "invalid params"},
      {"quarn/session/remove", "{}", -32602, "invalid params"},
      {"quarn/session/remove", R"({"sessionId":null})", -32602, "invalid params"},
      {"quarn/session/revertToMessage", "{}", -32602, "missing sessionId"},
      {"quarn/session/revertToMessage", R"({"sessionId":1})", -32602, "missing sessionId"},
      {"quarn/session/updateMcpServers", "[]", -32602, "missing sessionId"},
  };
  const std::map<int, std::string> messages{{-32602, "Invalid params"}, {-32603, "Internal error"}};
  for (const auto& c : cases) {
    auto answer = run(demux_->ext_method(c.method, base::json::RawJson{c.params}));
    ASSERT_FALSE(answer) << c.method << " " << c.params;
    EXPECT_EQ(answer.error().code, c.code) << c.method << " " << c.params;
    EXPECT_EQ(answer.error().message, messages.at(c.code)) << c.method << " " << c.params;
    EXPECT_EQ(answer.error().data, json(c.data).dump()) << c.method << " " << c.params;
  }
}

TEST_F(Hub, SessionModesProxyAndForwardedSessionMethods) {
  auto none = run(demux_->ext_method("quarn/get_session_modes", base::json::RawJson{R"({"sessionId":"never"})"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "{}");
  state_.state_set_session_modes("s", std::make_shared<const acp::SessionModeState>(modes("ask")));
  auto stored = run(demux_->ext_method("quarn/get_session_modes", base::json::RawJson{R"({"sessionId":"s"})"}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(stored->text)["modes"]["currentModeId"], "ask");

  struct Failure {
    const char* method;
    std::string params;
    int code;
    std::string data;
  };
  const std::string ours = kId.str();
  const Failure failures[] = {
      {"quarn/set_proxy_model", R"({"schema":"openai","url":"http://x"})", -32603, "missing 'meta' field"},
      {"quarn/set_proxy_model", R"({"_meta":{"quarn/agentInstanceId":"other"},"schema":"openai","url":"http://x"})",
       -32603, "agent instance not found: other"},
      {"quarn/set_proxy_model", R"({"_meta":{"quarn/agentInstanceId":")" + ours + R"("},"schema":"openai","url":"u"})",
       -32603, "agent instance does not have a proxy"},
      {"quarn/session/updateMcpServers", R"({"sessionId":"unmapped"})", -32603, "no agent instance found for session unmapped"},
  };
  state_.state_map_session("gone", AgentInstanceId("destroyed"));
  for (const auto& f : failures) {
    auto answer = run(demux_->ext_method(f.method, base::json::RawJson{f.params}));
    ASSERT_FALSE(answer) << f.method << " " << f.params;
    EXPECT_EQ(answer.error().code, f.code) << f.params;
    EXPECT_EQ(answer.error().data, json(f.data).dump()) << f.params;
  }
  auto destroyed = run(demux_->ext_method("quarn/session/revertToMessage", base::json::RawJson{R"({"sessionId":"gone"})"}));
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().data, json("agent instance destroyed not found").dump());

  // A mapped session's request reaches its instance exactly as it came, and the child's reply,
  // error or not, comes back unchanged.
  state_.state_map_session("s", kId);
  const std::string params = R"({"sessionId":"s","conversationIndex":3, "x":[1]})";
  for (const std::string method : {"quarn/session/revertToMessage", "quarn/session/updateMcpServers"}) {
    auto answer = run(with_instance(demux_->ext_method(method, base::json::RawJson{params}), requests_rx_,
                                    [&](InstanceRequest& r) {
                                      auto& ext = std::get<InstanceRequest::ExtMethod>(r.kind);
                                      EXPECT_EQ(ext.method, method);
                                      EXPECT_EQ(ext.params.text, params);
                                      ext.reply.send(base::json::RawJson{R"({"reverted" : true})"});
                                    }));
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->text, R"({"reverted" : true})");
  }
  auto refused = run(with_instance(demux_->ext_method("quarn/session/updateMcpServers", base::json::RawJson{params}),
                                   requests_rx_, [](InstanceRequest& r) {
                                     std::get<InstanceRequest::ExtMethod>(r.kind).reply.send(
                                         base::fail(base::Error(-32601, "Method not found", R"({"method":"x"})")));
                                   }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32601);
  EXPECT_EQ(refused.error().data, R"({"method":"x"})");
}

// Answers every message the child's side queues toward the desktop program with success.
asio::awaitable<void> desktop_answers(AgentMessageReceiver& messages, std::vector<std::string>& seen) {
  for (;;) {
    auto next = co_await messages.receive();
    if (!next) co_return;
    if (auto* n = std::get_if<AgentMessage::SessionNotification>(&next->kind)) {
      auto read = read_update_params(n->params.text);
      seen.push_back("update:" + (read ? read->session_id : std::string("?")));
      n->reply.send(base::Status{});
    } else if (auto* e = std::get_if<AgentMessage::ExtNotification>(&next->kind)) {
      seen.push_back(e->method + ":" + e->params.text);
      e->reply.send(base::Status{});
    }
  }
}

acp::SessionNotification update_of(std::string session) {
  acp::SessionNotification n;
  n.session_id = std::move(session);
  n.update = json{{"sessionUpdate", "available_commands_update"}};
  return n;
}

TEST_F(Hub, ClaudeSessionInitIsStoredAndRelayedUnderItsName) {
  ClientMux mux(state_, demux_->services().messages, kId);
  std::vector<std::string> seen;
  asio::co_spawn(io_, desktop_answers(messages_rx_, seen), asio::detached);
  const std::string init = R"({"sessionId":"s1","claudeSessionId":"c1","cwd":"/w"})";
  auto relayed = run(mux.ext_notification("quarn/claude_session_init", base::json::RawJson{init}));
  EXPECT_TRUE(relayed);
  EXPECT_EQ(state_.state_get_claude_session("s1"), (ClaudeSession{"c1", "/w"}));
  // One that does not read stores nothing, and still reaches the desktop program.
  auto broken = run(mux.ext_notification("quarn/claude_session_init", base::json::RawJson{R"({"sessionId":"s2"})"}));
  EXPECT_TRUE(broken);
  EXPECT_EQ(state_.state_get_claude_session("s2"), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"quarn/claude_session_init:" + init,
                                            R"(quarn/claude_session_init:{"sessionId":"s2"})"}));
}

TEST_F(Hub, ToolCallsTrackTheirTerminalsAndADestroyedInstanceIsHeardNoMore) {
  ClientMux mux(state_, demux_->services().messages, kId);
  std::vector<std::string> seen;
  asio::co_spawn(io_, desktop_answers(messages_rx_, seen), asio::detached);
  auto tool_update = [](std::string session, json update) {
    acp::SessionNotification n;
    n.session_id = std::move(session);
    n.update = std::move(update);
    return n;
  };
  const json terminal_a = {{"type", "terminal"}, {"terminalId", "term-a"}};
  const json terminal_b = {{"type", "terminal"}, {"terminalId", "term-b"}};
  const json text = {{"type", "content"}, {"content", {{"type", "text"}, {"text", "x"}}}};
  // A call showing two terminals tracks both under it.
  EXPECT_TRUE(run(mux.session_update(tool_update(
      "s", {{"sessionUpdate", "tool_call"}, {"toolCallId", "call-1"}, {"content", json::array({terminal_a, text, terminal_b})}}))));
  EXPECT_EQ(state_.state_get_terminal_tool_call("term-a"), (TerminalToolCall{"call-1", "s", kId}));
  EXPECT_EQ(state_.state_get_terminal_tool_call("term-b"), (TerminalToolCall{"call-1", "s", kId}));
  // An update that shows one of them under another call moves that one; one without content, or
  // without a terminal in it, changes nothing.
  EXPECT_TRUE(run(mux.session_update(tool_update(
      "t", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-2"}, {"content", json::array({terminal_b})}}))));
  EXPECT_TRUE(run(mux.session_update(tool_update("t", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-3"}}))));
  EXPECT_TRUE(run(mux.session_update(tool_update(
      "t", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-4"}, {"content", json::array({text})}}))));
  EXPECT_EQ(state_.state_get_terminal_tool_call("term-a"), (TerminalToolCall{"call-1", "s", kId}));
  EXPECT_EQ(state_.state_get_terminal_tool_call("term-b"), (TerminalToolCall{"call-2", "t", kId}));
  poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"update:s", "update:t", "update:t", "update:t"}));

  // Once the instance is destroyed, what its child still sends is answered and goes nowhere.
  state_.state_remove_instance(kId);
  EXPECT_TRUE(run(mux.session_update(tool_update(
      "s", {{"sessionUpdate", "tool_call"}, {"toolCallId", "late"}, {"content", json::array({terminal_a})}}))));
  EXPECT_TRUE(run(mux.ext_notification("quarn/claude_session_init",
                                       base::json::RawJson{R"({"sessionId":"s","claudeSessionId":"c","cwd":"/w"})"})));
  poll();
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(state_.state_get_terminal_tool_call("term-a"), (TerminalToolCall{"call-1", "s", kId}));
  EXPECT_EQ(state_.state_get_claude_session("s"), std::nullopt);
}

TEST_F(Hub, NotificationsAfterASessionAnswerWaitInOrderUntilTheAnswerIsOut) {
  ClientMux mux(state_, demux_->services().messages, kId);
  std::vector<std::string> seen;
  asio::co_spawn(io_, desktop_answers(messages_rx_, seen), asio::detached);
  auto before = run(mux.session_update(update_of("earlier")));
  EXPECT_TRUE(before);
  auto released = std::make_shared<CancelSignal>();
  mux.hold_until(released, io_.get_executor());
  asio::co_spawn(io_, mux.session_update(update_of("a")), asio::detached);
  // An update that comes as its params text waits its turn the same way.
  asio::co_spawn(io_,
                 mux.session_update_params(
                     base::json::RawJson{R"({"sessionId":"a2","update":{"sessionUpdate":"available_commands_update"}})"}),
                 asio::detached);
  asio::co_spawn(io_, mux.ext_notification("quarn/claude_session_init", base::json::RawJson{R"({"sessionId":"a"})"}),
                 asio::detached);
  poll();
  EXPECT_EQ(seen, std::vector<std::string>{"update:earlier"});
  released->fire();
  // One that comes while the held ones are only just let go still goes after them.
  asio::co_spawn(io_, mux.session_update(update_of("b")), asio::detached);
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"update:earlier", "update:a", "update:a2",
                                            R"(quarn/claude_session_init:{"sessionId":"a"})", "update:b"}));
}

// The desktop connection as the instance's writer sees it: a connection over a pipe whose far end
// the test reads, shared for other threads' writes.
class DesktopPipe {
 public:
  explicit DesktopPipe(asio::io_context& io) {
    int to_desktop[2];
    int from_desktop[2];
    EXPECT_EQ(::pipe2(to_desktop, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_desktop, O_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(to_desktop[0], F_SETFL, O_NONBLOCK), 0);
    read_end_ = to_desktop[0];
    write_end_ = from_desktop[1];
    auto rpc = acp::RpcConnection::open(io.get_executor(), from_desktop[0], to_desktop[1], std::make_shared<Unused>());
    EXPECT_TRUE(rpc.has_value());
    rpc_ = std::move(*rpc);
    rpc_->share_writer();
    writer = std::make_shared<DesktopWriter>(target_logger("quarn_server"));
    writer->open(rpc_);
  }
  ~DesktopPipe() {
    writer->close();
    rpc_->close();
    ::close(read_end_);
    ::close(write_end_);
  }

  // The session ids of the updates written since the last call.
  std::vector<std::string> updates() {
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0;) pending_.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      const json line = json::parse(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
      EXPECT_EQ(line["method"], "session/update");
      EXPECT_EQ(line["params"]["_meta"], instance_meta());
      out.push_back(line["params"]["sessionId"]);
    }
    return out;
  }

  // The bytes written toward the desktop that the test has not read yet.
  std::size_t unread() const {
    int n = 0;
    EXPECT_EQ(::ioctl(read_end_, FIONREAD, &n), 0);
    return static_cast<std::size_t>(n);
  }

  std::shared_ptr<DesktopWriter> writer;

 private:
  struct Unused : acp::RpcHandler {
    asio::awaitable<base::Result<base::json::RawJson>> handle_request(std::string, base::json::RawJson) override {
      co_return base::fail("unused");
    }
    asio::awaitable<base::Status> handle_notification(std::string, base::json::RawJson) override { co_return base::Status{}; }
  };
  std::shared_ptr<acp::RpcConnection> rpc_;
  int read_end_ = -1;
  int write_end_ = -1;
  std::string pending_;
};

// What the test, as the hub's loop, finds queued in the channel: "update:<session>" or the kind.
std::vector<std::string> queued_in(AgentMessageReceiver& messages, std::vector<AgentMessage>& kept) {
  std::vector<std::string> out;
  for (;;) {
    auto got = messages.try_receive();
    if (!got || !*got) return out;
    auto& kind = (**got).kind;
    if (auto* n = std::get_if<AgentMessage::SessionNotification>(&kind)) {
      auto read = read_update_params(n->params.text);
      out.push_back("update:" + (read ? read->session_id : std::string("?")));
    } else if (auto* e = std::get_if<AgentMessage::ExtNotification>(&kind)) {
      out.push_back("ext:" + e->method);
    } else if (std::holds_alternative<AgentMessage::RequestPermission>(kind)) {
      out.push_back("permission");
    } else {
      out.push_back("other");
    }
    kept.push_back(std::move(**got));
  }
}

// Answers what the test took from the channel, as the hub's loop would once it has written it.
void answer_all(std::vector<AgentMessage>& kept) {
  for (auto& m : kept) {
    if (auto* n = std::get_if<AgentMessage::SessionNotification>(&m.kind)) n->reply.send(base::Status{});
    if (auto* e = std::get_if<AgentMessage::ExtNotification>(&m.kind)) e->reply.send(base::Status{});
    if (auto* p = std::get_if<AgentMessage::RequestPermission>(&m.kind)) {
      acp::RequestPermissionResponse answer;
      answer.outcome.outcome = "cancelled";
      p->reply.send(std::move(answer));
    }
  }
  kept.clear();
}

// An update is written by the instance itself only while nothing else of the instance is on its
// way through the hub: a request or notification still waiting for its answer, a hold, or what was
// held by it; otherwise it takes the channel behind them, and what reaches the desktop keeps the
// order in which the child sent it.
TEST_F(Hub, UpdatesSkipTheChannelOnlyWhileNothingOfTheInstanceIsOnItsWay) {
  DesktopPipe desktop(io_);
  ClientMux mux(state_, demux_->services().messages, kId, desktop.writer);
  std::vector<AgentMessage> kept;
  auto update = [&](std::string session) {
    asio::co_spawn(io_, mux.session_update_params(base::json::RawJson{
                            R"({"sessionId":")" + session + R"(","update":{"sessionUpdate":"agent_message_chunk"}})"}),
                   [](std::exception_ptr, base::Status s) { EXPECT_TRUE(s); });
    poll();
  };

  update("u1");
  EXPECT_EQ(desktop.updates(), std::vector<std::string>{"u1"});
  EXPECT_EQ(queued_in(messages_rx_, kept), std::vector<std::string>{});

  // A permission request waits for the user: updates after it queue behind it until it is answered.
  acp::RequestPermissionRequest ask;
  ask.session_id = "p";
  asio::co_spawn(io_, mux.request_permission(ask), asio::detached);
  poll();
  update("u2");
  update("u3");
  EXPECT_EQ(desktop.updates(), std::vector<std::string>{});
  EXPECT_EQ(queued_in(messages_rx_, kept), (std::vector<std::string>{"permission", "update:u2", "update:u3"}));
  answer_all(kept);
  poll();
  update("u4");
  EXPECT_EQ(desktop.updates(), std::vector<std::string>{"u4"});

  // So does one after an extension notification whose answer is not back yet.
  asio::co_spawn(io_, mux.ext_notification("quarn/claude_session_init", base::json::RawJson{R"({"sessionId":"c"})"}),
                 asio::detached);
  poll();
  update("u5");
  EXPECT_EQ(desktop.updates(), std::vector<std::string>{});
  EXPECT_EQ(queued_in(messages_rx_, kept), (std::vector<std::string>{"ext:quarn/claude_session_init", "update:u5"}));
  answer_all(kept);
  poll();

  // After a hold (a session answer on its way), the first update goes through the hub even when
  // the hold has been let go before it came, and the next ones once that one is answered.
  auto released = std::make_shared<CancelSignal>();
  mux.hold_until(released, io_.get_executor());
  update("u6");
  EXPECT_EQ(queued_in(messages_rx_, kept), std::vector<std::string>{});
  released->fire();
  poll();
  update("u7");
  EXPECT_EQ(desktop.updates(), std::vector<std::string>{});
  EXPECT_EQ(queued_in(messages_rx_, kept), (std::vector<std::string>{"update:u6", "update:u7"}));
  answer_all(kept);
  poll();
  auto later = std::make_shared<CancelSignal>();
  mux.hold_until(later, io_.get_executor());
  later->fire();
  poll();
  update("u8");
  EXPECT_EQ(queued_in(messages_rx_, kept), std::vector<std::string>{"update:u8"});
  answer_all(kept);
  poll();
  update("u9");
  EXPECT_EQ(desktop.updates(), std::vector<std::string>{"u9"});

  // Once the hub no longer serves, the writer is closed and updates take the channel again.
  desktop.writer->close();
  update("u10");
  EXPECT_EQ(desktop.updates(), std::vector<std::string>{});
  EXPECT_EQ(queued_in(messages_rx_, kept), std::vector<std::string>{"update:u10"});
  answer_all(kept);
  poll();
}

// Each record of the "quarn_server" logger, at debug level, with the number of bytes the desktop
// had waiting when it was logged.
class WrittenWhenLogged : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WrittenWhenLogged(const DesktopPipe& desktop) : desktop_(desktop) {}
  // The bytes waiting at the first record holding `text`, or nothing when none holds it.
  std::optional<std::size_t> at(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& [line, unread] : records_)
      if (line.find(text) != std::string::npos) return unread;
    return std::nullopt;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.emplace_back(std::string(msg.payload.data(), msg.payload.size()), desktop_.unread());
  }
  void flush_() override {}

 private:
  const DesktopPipe& desktop_;
  std::vector<std::pair<std::string, std::size_t>> records_;
};

// An update the instance writes itself is logged as the hub's loop logs a relayed one: its arrival
// ("Received message", "Forwarding to tarvel") before the write, its outcome after it.
TEST_F(Hub, AnUpdatesArrivalIsLoggedBeforeItsWriteAndItsOutcomeAfter) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<base::Status>(ClientMux&)> send;
  };
  const Case cases[] = {
      {"record", [](ClientMux& mux) { return mux.session_update(update_of("u")); }},
      // Its arrival records held back for the write.
      {"params text",
       [](ClientMux& mux) {
         return mux.session_update_params(
             base::json::RawJson{R"({"sessionId":"u","update":{"sessionUpdate":"agent_message_chunk"}})"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopPipe desktop(io_);
    auto sink = std::make_shared<WrittenWhenLogged>(desktop);
    auto logger = target_logger("quarn_server");
    const auto level = logger->level();
    logger->set_level(spdlog::level::debug);
    logger->sinks().push_back(sink);
    ClientMux mux(state_, demux_->services().messages, kId, desktop.writer);
    EXPECT_TRUE(run(c.send(mux)));
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    logger->set_level(level);

    EXPECT_EQ(sink->at("Instance " + kId.str() + " exists"), std::optional<std::size_t>(0));
    EXPECT_EQ(sink->at("AgentMessage handler: Received message"), std::optional<std::size_t>(0));
    EXPECT_EQ(sink->at("[AgentMessage::SessionNotification] Forwarding to tarvel: session=u"), std::optional<std::size_t>(0));
    const auto response = sink->at("[AgentMessage::SessionNotification] Response from tarvel: session=u, result=Ok(())");
    ASSERT_TRUE(response.has_value());
    EXPECT_GT(*response, 0u);
    EXPECT_EQ(desktop.updates(), std::vector<std::string>{"u"});
  }
}

// A descriptor whose steps fail as a case scripts.
class ScriptedDescriptor : public AgentDescriptor {
 public:
  explicit ScriptedDescriptor(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  Task<base::Result<AgentCommand>> get_command() const override {
    if (command_error) co_return base::fail(*command_error);
    co_return AgentCommand{"/bin/true", {}, {}, std::nullopt};
  }
  Task<base::Result<bool>> is_installed() const override { co_return installed; }
  Task<base::Status> install() const override {
    if (install_error) co_return base::fail(*install_error);
    co_return base::Status{};
  }
  Task<base::Result<bool>> check_update() const override {
    if (update_error) co_return base::fail(*update_error);
    co_return false;
  }
  Task<base::Status> update() const override { co_return base::Status{}; }
  DescriptorView as_any() const override { return DescriptorView(static_cast<const NodePackageDescriptor*>(nullptr)); }

  bool installed = true;
  std::optional<base::Error> install_error, update_error, command_error;

 private:
  std::string id_;
};

// The records of the "quarn_server" logger while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), logger_(target_logger("quarn_server")) {
    sink_->set_pattern("%l %v");
    level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
};

// A descriptor's failure is an internal error whose message says only "Internal error": the
// start-up's log lines and the get-command reply carry its data, the cause.
TEST_F(Hub, StartUpFailuresKeepTheirCause) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<std::string> install_error, update_error, command_error;
    std::vector<std::string> logged;
    std::optional<std::string> reply_data;  // of the -32603 reply; nullopt: the install error as it was
  };
  const Case cases[] = {
      {"install", false, "connection refused", std::nullopt, std::nullopt,
       {R"(error Failed to install agent 'scripted': Internal error: "connection refused")"}, std::nullopt},
      {"update check, then the command", true, std::nullopt, "release host down", "no installed version found",
       {R"(warning Failed to check for updates of agent 'scripted': Internal error: "release host down". Starting the installed version)",
        R"(error Failed to get command for agent scripted: Internal error: "no installed version found")"},
       R"(get command for agent scripted: Internal error: "no installed version found")"},
  };
  for (const auto& c : cases) {
    auto descriptor = std::make_shared<ScriptedDescriptor>("scripted");
    descriptor->installed = c.installed;
    if (c.install_error) descriptor->install_error = acp::internal_error(*c.install_error);
    if (c.update_error) descriptor->update_error = acp::internal_error(*c.update_error);
    if (c.command_error) descriptor->command_error = acp::internal_error(*c.command_error);
    state_.state_register_descriptor(AgentId("scripted"), descriptor);
    LogCapture log;
    const json params = {{"protocolVersion", 1}, {"clientCapabilities", json::object()}, {"_meta", {{"quarn/agentId", "scripted"}}}};
    auto answer = run(demux_->ext_method("quarn/initialize", base::json::RawJson{params.dump()}));
    ASSERT_FALSE(answer) << c.name;
    const base::Error expected = c.reply_data ? acp::internal_error(*c.reply_data) : *descriptor->install_error;
    EXPECT_EQ(answer.error().code, expected.code) << c.name;
    EXPECT_EQ(answer.error().message, expected.message) << c.name;
    EXPECT_EQ(answer.error().data, expected.data) << c.name;
    for (const auto& line : c.logged) EXPECT_NE(log.text().find(line + "\n"), std::string::npos) << c.name << ":\n" << log.text();
  }
  // quarn/list_agents leaves an agent without a command out, and says why.
  LogCapture log;
  auto listed = run(demux_->ext_method("quarn/list_agents", base::json::RawJson{"{}"}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->text.find("scripted"), std::string::npos) << listed->text;
  EXPECT_NE(log.text().find(R"(warning Failed to get command for agent 'scripted': Internal error: "no installed version found". Skipping this agent.)"),
            std::string::npos)
      << log.text();
}

// Terminals made one after the other get ids of their own; waiting for one that a tool call shows
// names that call in the log and sends the desktop nothing of its own (its end reaches the desktop
// as the terminal's own exit notification).
TEST_F(Hub, TerminalsHaveIdsOfTheirOwnAndAWaitNamesTheToolCallShowingIt) {
  ClientMux mux(state_, demux_->services().messages, kId);
  std::vector<std::string> seen;
  asio::co_spawn(io_, desktop_answers(messages_rx_, seen), asio::detached);
  state_.state_set_instance_agent(kId, AgentId("claude-code"));
  const auto create = [&] {
    acp::CreateTerminalRequest request;
    request.session_id = "s";
    request.command = "true";
    auto created = run(mux.create_terminal(std::move(request)));
    EXPECT_TRUE(created) << (created ? "" : created.error().data);
    return created ? created->terminal_id : std::string();
  };
  const std::string shown = create();
  const std::string other = create();
  EXPECT_EQ(shown.size(), 36u);
  EXPECT_EQ(other.size(), 36u);
  EXPECT_NE(shown, other);
  state_.state_track_tool_call_terminal(shown, TerminalToolCall{"call-7", "s", kId});

  LogCapture log;
  for (const auto& id : {shown, other}) {
    acp::WaitForTerminalExitRequest wait;
    wait.session_id = "s";
    wait.terminal_id = id;
    auto exited = run(mux.wait_for_terminal_exit(std::move(wait)));
    ASSERT_TRUE(exited) << id;
    EXPECT_EQ(exited->exit_code, 0u);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find(fmt::format("info [quarn-acp] DEBUG: Found mapping - terminal={}, tool_call=call-7, "
                                  "agent=claude-code, session=s\n",
                                  shown)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info [quarn-acp] DEBUG: Waiting to see if agent sends completion update for tool_call=call-7\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("info [quarn-acp] DEBUG: No mapping found for terminal {} ", other)), std::string::npos)
      << text;
  EXPECT_EQ(state_.state_get_terminal_tool_call(shown), (TerminalToolCall{"call-7", "s", kId})) << "the entry stays";
  poll();
  for (const auto& message : seen) EXPECT_TRUE(message.starts_with("_quarn/terminal_")) << message;
  terminal::TerminalManager::instance().release_all();
}

TEST(SpawnRetries, OnlyEagainIsTriedAgainAndOnlyTenTimes) {
  struct Case {
    const char* name;
    int failures;  // before a success; -1: never succeeds
    int error;
    int expected_calls;
    bool started;
  };
  const Case cases[] = {
      {"at once", 0, EAGAIN, 1, true},
      {"after three refusals", 3, EAGAIN, 4, true},
      {"after ten refusals", 10, EAGAIN, 11, true},
      {"never: ten retries, then the error", -1, EAGAIN, 11, false},
      {"another error is not retried", -1, ENOENT, 1, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    int calls = 0;
    auto start = [&]() -> std::expected<std::shared_ptr<quarn_platform::ProcessJob>, quarn_platform::SpawnFailure> {
      ++calls;
      if (c.failures < 0 || calls <= c.failures) return std::unexpected(quarn_platform::SpawnFailure{"fork", c.error});
      return std::shared_ptr<quarn_platform::ProcessJob>();
    };
    auto done = asio::co_spawn(io, start_child_with_retries("a", start, std::chrono::milliseconds(1)), asio::use_future);
    io.run();
    auto outcome = done.get();
    EXPECT_EQ(calls, c.expected_calls) << c.name;
    EXPECT_EQ(outcome.has_value(), c.started) << c.name;
    if (!c.started) {
      EXPECT_EQ(outcome.error().os_error, c.error) << c.name;
    }
  }
}

TEST(ClientMuxMeta, SessionUpdatesKeepTheChildsMembersUnderTheInstanceKey) {
  struct Case {
    std::optional<json> meta;
    json expected;
  };
  const Case cases[] = {
      {std::nullopt, {{"quarn/agentInstanceId", kId.str()}}},
      {json{{"a", 1}}, {{"a", 1}, {"quarn/agentInstanceId", kId.str()}}},
      {json{{"quarn/agentInstanceId", "other"}}, {{"quarn/agentInstanceId", kId.str()}}},
      {json("text"), {{"quarn/agentInstanceId", kId.str()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_instance_meta(c.meta, kId), c.expected);
}

TEST(ClientMuxRelay, UpdateParamsKeepTheirTextAndGetTheInstanceKeyInMeta) {
  const std::string key = R"("quarn/agentInstanceId":"0123456789abcdef0123456789abcdef")";
  const std::string chunk = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"h\u00e9"}})";
  struct Case {
    std::string params;
    std::optional<std::string> relayed;  // nothing: left to the record reading
    UpdateKind kind = UpdateKind::other;
  };
  const Case cases[] = {
      {R"({"sessionId":"s","update":)" + chunk + "}", R"({"sessionId":"s","update":)" + chunk + R"(,"_meta":{)" + key + "}}"},
      {R"( { "_meta" : { "a" : 1 } , "sessionId" : "s", "update" : )" + chunk + R"( , "x": [1] } )",
       R"( { "_meta" : {"a":1,)" + key + R"(} , "sessionId" : "s", "update" : )" + chunk + R"( , "x": [1] } )"},
      {R"({"sessionId":"s","update":{},"_meta":{}})", R"({"sessionId":"s","update":{},"_meta":{)" + key + "}}"},
      // The child's `_meta` is merged as a tree and written with its members in byte order of their
      // names; the key replaces a member of its name (however spelled), a value that is not an
      // object is dropped.
      {R"({"sessionId":"s","update":{},"_meta":{"z":1, "a":{"y":2,"b":3}}})",
       R"({"sessionId":"s","update":{},"_meta":{"a":{"b":3,"y":2},)" + key + R"(,"z":1}})"},
      {R"({"sessionId":"s","update":{},"_meta":{"b":2,"quarn\/agentInstanceId":"other"}})",
       R"({"sessionId":"s","update":{},"_meta":{"b":2,)" + key + "}}"},
      {R"({"sessionId":"s","update":{},"_meta":null})", R"({"sessionId":"s","update":{},"_meta":{)" + key + "}}"},
      {R"({"sessionId":"s","update":{},"_meta":"text"})", R"({"sessionId":"s","update":{},"_meta":{)" + key + "}}"},
      // The kinds the shared state keeps something of; the later of repeated members counts.
      {R"({"sessionId":"s","update":{"sessionUpdate":"current_mode_update","currentModeId":"ask"}})", std::nullopt,
       UpdateKind::current_mode},
      {R"({"sessionId":"s","update":{"sessionUpdate":"plan","sessionUpdate":"tool_call"}})", std::nullopt,
       UpdateKind::tool_call},
      {R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","sessionUpdate":1}})", std::nullopt},
      {R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update"}})", std::nullopt, UpdateKind::tool_call_update},
      {R"({"sessionId":"s","update":"tool_call"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_update_params(c.params);
    ASSERT_TRUE(read) << c.params;
    EXPECT_EQ(read->session_id, "s") << c.params;
    EXPECT_EQ(read->kind, c.kind) << c.params;
    std::string relayed = c.params;
    mark_instance(relayed, *read, kId);
    if (c.relayed) {
      EXPECT_EQ(relayed, *c.relayed);
    }
    // The same value as the record way gives.
    auto record = base::json::read_record<acp::SessionNotification>(c.params);
    ASSERT_TRUE(record) << c.params;
    record->meta = merge_instance_meta(record->meta, kId);
    EXPECT_EQ(json::parse(relayed), json::parse(base::json::write_record(*record))) << c.params;
  }
  for (const std::string refused : {
           R"(["s",{}])", R"({"update":{}})", R"({"sessionId":1,"update":{}})", R"({"sessionId":"s"})",
           R"({"sessionId":"s","sessionId":"t","update":{}})", R"({"sessionId":"s","update":{},"update":{}})",
           R"({"sessionId":"s","update":{},"_meta":{},"_meta":{}})", R"({"sessionId":"s","update":{})",
           R"({"sessionId":"s","update":{}} x)", R"({"sessionId":"s","update":{"a":tru}})",
           "{\"sessionId\":\"s\",\"update\":\"\xff\"}", ""}) {
    EXPECT_FALSE(read_update_params(refused)) << refused;
  }
}

TEST_F(Hub, UpdateParamsReachTheDesktopWithTheKeyAndKeepTheSharedStateAsRecordsDo) {
  ClientMux mux(state_, demux_->services().messages, kId);
  std::vector<std::string> relayed;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await messages_rx_.receive();
          if (!next) co_return;
          auto& n = std::get<AgentMessage::SessionNotification>(next->kind);
          relayed.push_back(n.params.text);
          n.reply.send(base::Status{});
        }
      },
      asio::detached);
  state_.state_set_session_modes("s", std::make_shared<const acp::SessionModeState>(modes("code")));
  const std::string mode = R"({"sessionId":"s","update":{"sessionUpdate":"current_mode_update","currentModeId":"ask"}})";
  const std::string call =
      R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"c1","content":[{"type":"terminal","terminalId":"t1"}]}})";
  EXPECT_TRUE(run(mux.session_update_params(base::json::RawJson{mode})));
  EXPECT_TRUE(run(mux.session_update_params(base::json::RawJson{call})));
  EXPECT_EQ(state_.state_get_session_modes("s")->current_mode_id, "ask");
  EXPECT_EQ(state_.state_get_terminal_tool_call("t1"), (TerminalToolCall{"c1", "s", kId}));
  // Params the one-pass reading refuses are read as a record: a repeated member is an error there
  // too, and nothing is relayed.
  auto refused = run(mux.session_update_params(base::json::RawJson{R"({"sessionId":"s","sessionId":"s","update":{}})"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32602);
  poll();
  const std::string key = R"(,"_meta":{"quarn/agentInstanceId":"0123456789abcdef0123456789abcdef"}})";
  EXPECT_EQ(relayed, (std::vector<std::string>{mode.substr(0, mode.size() - 1) + key, call.substr(0, call.size() - 1) + key}));
}

TEST(TerminalNotifier, RefusesValuesWithoutMethodOrParamsAndQueuesTheRestInOrder) {
  asio::io_context io;
  auto [sender, receiver] = AgentMessageChannel::create(io.get_executor(), 4);
  auto notify = terminal_notifier(sender);
  const std::pair<json, const char*> refused[] = {
      {json{{"method", "x"}}, "Missing params in notification"},
      {json{{"params", json::object()}}, "Missing method in notification"},
      {json{{"method", 1}, {"params", 2}}, "Missing method in notification"},
  };
  for (const auto& [note, text] : refused) {
    std::optional<base::Status> got;
    asio::co_spawn(io, notify(note), [&](std::exception_ptr, base::Status s) { got = std::move(s); });
    io.restart();
    io.run();
    ASSERT_TRUE(got.has_value()) << note.dump();
    ASSERT_FALSE(got->has_value()) << note.dump();
    EXPECT_EQ(got->error().message, text);
  }

  // Delivered under its own name; the notifier completes once the connection has taken it.
  std::optional<base::Status> done;
  asio::co_spawn(io, notify(json{{"method", "_quarn/terminal_exit"}, {"params", {{"terminalId", "t"}}}}),
                 [&](std::exception_ptr, base::Status s) { done = std::move(s); });
  io.restart();
  io.poll();
  auto queued = receiver.try_receive();
  ASSERT_TRUE(queued && *queued);
  auto& n = std::get<AgentMessage::ExtNotification>((*queued)->kind);
  EXPECT_EQ(n.method, "_quarn/terminal_exit");
  EXPECT_EQ(n.params.text, R"({"terminalId":"t"})");
  EXPECT_FALSE(done.has_value());
  n.reply.send(base::Status{});
  io.restart();
  io.run();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());

  // Once the hub's loop has let go of the channel, a notification is lost with one error line of
  // the hub's own, and the terminal goes on (it is told nothing to warn about).
  receiver = AgentMessageReceiver();
  LogCapture log;
  std::optional<base::Status> lost;
  asio::co_spawn(io, notify(json{{"method", "_quarn/terminal_output"}, {"params", {{"terminalId", "t"}}}}),
                 [&](std::exception_ptr, base::Status s) { lost = std::move(s); });
  io.restart();
  io.run();
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->has_value());
  std::vector<std::string> failures;
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);)
    if (line.find("terminal notification") != std::string::npos) failures.push_back(line);
  ASSERT_EQ(failures.size(), 1u) << log.text();
  EXPECT_EQ(failures[0].rfind("error [quarn-acp] Failed to send terminal notification: ", 0), 0u) << failures[0];
}

// The watcher over a real pipe: what it reports, and that it reads on to the end whatever the
// bytes are (a child whose diagnostics are not UTF-8 must not block on a full pipe).
TEST(StderrWatcher, ReportsSignInAndMissingModulesAndDrainsEverything) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [module_tx, module_rx] = base::Channel<bool>::create(io.get_executor(), 1);
  auto [url_tx, url_rx] = base::Channel<std::string>::create(io.get_executor(), 1);
  auto done = asio::co_spawn(io,
                             log_agent_stderr(StderrWatch{.stderr_fd = fds[0],
                                                          .data_dir = "/nonexistent",
                                                          .debug = false,
                                                          .start_time = 0,
                                                          .agent_id = "a",
                                                          .instance_id = "i",
                                                          .pid = 1,
                                                          .missing_module = std::move(module_tx),
                                                          .sign_in_urls = std::move(url_tx)}),
                             asio::use_future);
  std::string text =
      "https://not-after-the-phrase.example\n"
      "   \n"
      "bad bytes \xff\xfe here\n"
      "Please visit the following URL to authorize https://same-line.example\n"
      "something else\n"
      "  https://sign-in.example/x?y=1  \n"
      "Error [ERR_MODULE_NOT_FOUND]: Cannot find package\n";
  // Well past a pipe's capacity, so that a watcher that stopped reading would block the writer.
  for (int i = 0; i < 20000; ++i) text += "noise line \x80\x81 number " + std::to_string(i) + "\n";
  std::thread writer([fd = fds[1], text] {
    std::size_t off = 0;
    while (off < text.size()) {
      auto n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto url = asio::co_spawn(io, url_rx.receive(), asio::use_future);
  auto module = asio::co_spawn(io, module_rx.receive(), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  writer.join();
  io.poll();
  auto got_url = url.get();
  ASSERT_TRUE(got_url);
  EXPECT_EQ(*got_url, "https://sign-in.example/x?y=1");
  auto got_module = module.get();
  EXPECT_TRUE(got_module);
}

}  // namespace
}  // namespace quarn_server
