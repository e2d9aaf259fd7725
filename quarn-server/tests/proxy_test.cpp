// The sidecar's side of the model proxy: "quarn/set_proxy_model" against an instance that holds a
// real proxy handle, and the event forwarder between a broadcast of events and the hub's message
// channel (played by the test on one io_context, so every step is deterministic).
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp-ext/meta.h"
#include "model-proxy/model_proxy.h"
#include "quarn-server/instance.h"
#include "quarn-server/proxy_forwarder.h"
#include "quarn-server/proxy_methods.h"
#include "quarn-server/spawn_instance.h"
#include "quarn-server/state.h"

namespace quarn_server {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using model_proxy::Provider;

// Both fixtures use this id, and the expected notifications of the forwarder tests spell it out,
// so a change here must be made there too.
const acp_ext::AgentInstanceId kId("0123456789abcdef0123456789abcdef");

// Holds one instance under kId. The fixture and the instance share the same proxy handle, so a
// test can change the settings through the method and read them back directly from the proxy.
class SetProxyModel : public ::testing::Test {
 protected:
  SetProxyModel() : state_(false, "/nonexistent", 0) {
    // This address plays the upstream the agent was started with. It must survive every later
    // change of settings, as an empty Anthropic URL goes back to it.
    auto initial = model_proxy::initial_proxy_config("http://127.0.0.1:9/gateway");
    proxy_ = model_proxy::model_proxy_new(std::move(*initial));
    auto instance = std::make_shared<AgentInstance>();
    instance->id = kId;
    instance->proxy = proxy_;
    state_.state_insert_instance(kId, instance);
  }

  // Takes the parameters by value because it adds the _meta that selects the instance. It can
  // address only kId; tests with a second instance build their own parameters.
  base::Result<base::json::RawJson> set(json params) {
    params["_meta"] = acp_ext::meta_with_agent_instance_id(kId);
    return set_proxy_model(state_, base::json::RawJson{params.dump()});
  }
  // Hands out the settings object now in force. Comparing two of these pointers asks whether it is
  // the same object, not whether the contents are equal.
  std::shared_ptr<const model_proxy::ProxyConfig> config() const { return model_proxy::model_proxy_config(*proxy_); }

  ServerState state_;
  std::shared_ptr<model_proxy::ModelProxy> proxy_;
};

// All rows run against the same proxy, in order, so each also checks that nothing of the row
// before it is left over. The schema is matched without regard to case: "OpenAI", "ANTHROPIC" and
// "Google" are all accepted.
TEST_F(SetProxyModel, ReplacesTheSettingsWholeAndKeepsTheAgentsOwnUpstream) {
  struct Case {
    json params;
    Provider provider;
    std::string base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model_override;
    std::map<std::string, std::string, std::less<>> models;
  };
  // The override is the value under "*" in models, and the map itself is kept whole, "*" included.
  // An empty string under "*" is an override that is present but empty, which differs from having
  // none.
  const Case cases[] = {
      {{{"schema", "OpenAI"}, {"url", "https://models.example/v1"}, {"apiKey", "k1"},
        {"models", {{"claude-x", "other"}, {"*", "gpt-main"}}}},
       Provider::openai, "https://models.example/v1", "k1", "gpt-main", {{"claude-x", "other"}, {"*", "gpt-main"}}},
      // No apiKey clears the earlier one; per-model keys without "*" give no override.
      {{{"schema", "ANTHROPIC"}, {"url", "http://localhost:8080"}, {"models", {{"claude-x", "other"}}}},
       Provider::anthropic, "http://localhost:8080", std::nullopt, std::nullopt, {{"claude-x", "other"}}},
      {{{"schema", "openai"}, {"url", "http://127.0.0.2:1/v1"}, {"models", {{"*", ""}}}},
       Provider::openai, "http://127.0.0.2:1/v1", std::nullopt, "", {{"*", ""}}},
      {{{"schema", "openai"}, {"url", "http://[::1]:7/"}}, Provider::openai, "http://[::1]:7/", std::nullopt,
       std::nullopt, {}},
      // Plain http to a model server on the user's own network, and the dialect without a
      // translation, stored as sent.
      {{{"schema", "openai"}, {"url", "http://192.168.1.20:11434/v1"}, {"apiKey", "lan"}}, Provider::openai,
       "http://192.168.1.20:11434/v1", "lan", std::nullopt, {}},
      {{{"schema", "anthropic"}, {"url", "http://models.lan:8080"}}, Provider::anthropic, "http://models.lan:8080",
       std::nullopt, std::nullopt, {}},
      {{{"schema", "Google"}, {"url", "https://generativelanguage.example"}}, Provider::google,
       "https://generativelanguage.example", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto answer = set(c.params);
    ASSERT_TRUE(answer) << c.params << ": " << answer.error().data;
    EXPECT_EQ(answer->text, "{}");
    auto now = config();
    EXPECT_EQ(now->provider, c.provider) << c.params;
    EXPECT_EQ(now->base_url.buffer(), c.base_url);
    EXPECT_EQ(now->api_key, c.api_key) << c.params;
    EXPECT_EQ(now->model_override, c.model_override) << c.params;
    EXPECT_EQ(now->models, c.models) << c.params;
    // The request has no say in these two: after each replacement there is no client version and
    // the renaming is on.
    EXPECT_FALSE(now->client_version);
    EXPECT_TRUE(now->rename_bash_tool);
    ASSERT_TRUE(now->agent_base_url);
    EXPECT_EQ(now->agent_base_url->buffer(), "http://127.0.0.1:9/gateway");
  }
}

TEST_F(SetProxyModel, AnEmptyAnthropicUrlPutsBackTheAgentsOwnModelService) {
  // Moves the proxy away from its own upstream first, with a key and an override, so that there is
  // something to put back and to clear.
  ASSERT_TRUE(set({{"schema", "openai"}, {"url", "https://models.example/v1"}, {"apiKey", "k1"}, {"models", {{"*", "m"}}}}));
  // Whatever key or models come with it: the agent's own key and model go through.
  for (json extra : {json::object(), json{{"apiKey", "k2"}, {"models", {{"*", "default"}}}}}) {
    json params = {{"schema", "Anthropic"}, {"url", ""}};
    // Lays the extra members over the base object, so the second round really sends a key and a
    // model that must be ignored.
    params.update(extra);
    auto answer = set(params);
    ASSERT_TRUE(answer) << params << ": " << answer.error().data;
    EXPECT_EQ(answer->text, "{}");
    auto now = config();
    EXPECT_EQ(now->provider, Provider::anthropic);
    // The URL sent was empty; this is the address the fixture gave the proxy at its construction.
    EXPECT_EQ(now->base_url.buffer(), "http://127.0.0.1:9/gateway");
    EXPECT_FALSE(now->api_key) << params;
    EXPECT_FALSE(now->model_override) << params;
    EXPECT_TRUE(now->models.empty()) << params;
    ASSERT_TRUE(now->agent_base_url);
    EXPECT_EQ(now->agent_base_url->buffer(), "http://127.0.0.1:9/gateway");
    EXPECT_TRUE(model_proxy::forwards_agent_credentials(*now));
  }

  // An agent whose environment named no upstream is back on Anthropic's API.
  auto initial = model_proxy::initial_proxy_config(std::nullopt);
  // A second proxy made without any upstream address, registered in the same state under its own
  // id.
  auto plain = model_proxy::model_proxy_new(std::move(*initial));
  auto instance = std::make_shared<AgentInstance>();
  const acp_ext::AgentInstanceId other("ffffffffffffffffffffffffffffffff");
  instance->id = other;
  instance->proxy = plain;
  state_.state_insert_instance(other, instance);
  // The fixture's set always writes kId into _meta, so the other instance needs its own helper.
  auto with_meta = [&](json params) {
    params["_meta"] = acp_ext::meta_with_agent_instance_id(other);
    return set_proxy_model(state_, base::json::RawJson{params.dump()});
  };
  ASSERT_TRUE(with_meta({{"schema", "openai"}, {"url", "https://models.example/v1"}, {"apiKey", "k1"}}));
  ASSERT_TRUE(with_meta({{"schema", "anthropic"}, {"url", ""}}));
  auto now = model_proxy::model_proxy_config(*plain);
  EXPECT_EQ(now->base_url.buffer(), model_proxy::kDefaultAnthropicBaseUrl);
  EXPECT_FALSE(now->api_key);
  // The default address is used but not recorded as the agent's own, so this stays empty.
  EXPECT_FALSE(now->agent_base_url);
  EXPECT_TRUE(model_proxy::forwards_agent_credentials(*now));
}

TEST_F(SetProxyModel, RefusalsNameTheInputWithoutItsCredentialsAndChangeNothing) {
  // Puts known settings in force, so that a refusal has something it could wrongly change.
  ASSERT_TRUE(set({{"schema", "openai"}, {"url", "https://before.example"}, {"apiKey", "kept"}}));
  const auto before = config();
  struct Case {
    std::string schema;
    std::string url;
    std::string data;
  };
  // The checks run in order: the schema, then whether the URL parses, then its scheme and host.
  // The schema is not trimmed, so " openai" is unknown. User name and password are masked as "***"
  // even where the URL does not parse, as with the space in "exa mple.com". An empty URL is
  // refused for the two schemas other than Anthropic.
  const Case cases[] = {
      {"azure", "https://x.example", "unknown schema 'azure'"},
      {" openai", "https://x.example", "unknown schema ' openai'"},
      {"azure", "not a url", "unknown schema 'azure'"},  // the schema is checked first
      {"google", "not a url", "invalid url 'not a url'"},
      {"openai", "not a url", "invalid url 'not a url'"},
      {"openai", "", "invalid url ''"},
      {"google", "", "invalid url ''"},
      {"openai", "https://user:pw@exa mple.com/v1", "invalid url 'https://***@exa mple.com/v1'"},
      {"openai", "ftp://user:pw@127.0.0.1/v1", "unsupported url 'ftp://***@127.0.0.1/v1': only http and https, with a host"},
      {"openai", "file:///etc/passwd", "unsupported url 'file:///etc/passwd': only http and https, with a host"},
      {"openai", "https:///no-host", "unsupported url 'https:///no-host': only http and https, with a host"},
  };
  for (const auto& c : cases) {
    auto answer = set({{"schema", c.schema}, {"url", c.url}});
    ASSERT_FALSE(answer) << c.schema << " " << c.url;
    // JSON-RPC's code for invalid parameters. The instance without a proxy further down gets
    // -32603, an internal error, since there the request is not to blame.
    EXPECT_EQ(answer.error().code, -32602) << c.url;
    EXPECT_EQ(answer.error().data, json(c.data).dump());
    // Compares pointers: a refusal must not even swap in an equal copy.
    EXPECT_EQ(config(), before) << "the settings in force stay";
  }

  auto plain = std::make_shared<AgentInstance>();
  const acp_ext::AgentInstanceId other("ffffffffffffffffffffffffffffffff");
  plain->id = other;
  state_.state_insert_instance(other, plain);
  // Schema and URL are both wrong here as well, so the answer shows that the missing proxy is
  // noticed before either is checked.
  json params = {{"schema", "azure"}, {"url", "nope"}, {"_meta", acp_ext::meta_with_agent_instance_id(other)}};
  auto without = set_proxy_model(state_, base::json::RawJson{params.dump()});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().code, -32603);
  EXPECT_EQ(without.error().data, json("agent instance does not have a proxy").dump());
}

// What counts is that the variable is set, not what it says: an empty value and "0" turn the proxy
// on just as "1" does. The agent name must match exactly, case included.
TEST(ModelProxyWanted, OnlyClaudeCodeAndOnlyWhileTheVariableIsPresent) {
  ::unsetenv("QUARN_ENABLE_MODEL_PROXY");
  EXPECT_FALSE(model_proxy_wanted("claude-code"));
  for (const char* value : {"", "0", "1"}) {
    ::setenv("QUARN_ENABLE_MODEL_PROXY", value, 1);
    EXPECT_TRUE(model_proxy_wanted("claude-code")) << value;
    EXPECT_FALSE(model_proxy_wanted("codex")) << value;
    EXPECT_FALSE(model_proxy_wanted("Claude-Code")) << value;
  }
  ::setenv("QUARN_ENABLE_MODEL_PROXY", "\xff", 1);
  // The variable is set here, but a lone 0xff byte is not valid UTF-8, and the answer is the same
  // as if it were absent.
  EXPECT_FALSE(model_proxy_wanted("claude-code"));
  ::unsetenv("QUARN_ENABLE_MODEL_PROXY");
}

// ---- The forwarder ------------------------------------------------------------------------------

model_proxy::ModelProxyEvent request_event(std::uint64_t id, model_proxy::HeaderList headers = {}) {
  // Only the id and the headers vary; the tests tell events apart by the id.
  return model_proxy::RequestEvent{.id = id, .method = "POST", .path = "/anthropic/v1/messages",
                                   .headers = std::move(headers), .error = std::nullopt};
}

// The forwarder runs as a coroutine on io_, and it moves only while the test polls. The test plays
// both neighbours: it sends events through sender_, and it receives and answers notifications as
// the hub. Between polls everything stands still.
class Forwarder : public ::testing::Test {
 protected:
  Forwarder() {
    auto [messages, messages_rx] = AgentMessageChannel::create(io_.get_executor(), kAgentMessageCapacity);
    hub_ = std::move(messages_rx);
    // The subscription is taken here and not inside the coroutine, which has not started yet.
    // Events sent before the first poll are therefore held for it and not missed.
    auto events = sender_.subscribe();
    // The future becomes ready when the coroutine finishes and carries any exception it threw.
    done_ = asio::co_spawn(io_, forward_proxy_events(kId, std::move(events), std::move(messages)), asio::use_future);
  }

  void poll() {
    // An io_context that has run out of work stays stopped, and poll would then return at once
    // without running anything. The restart clears that state.
    io_.restart();
    io_.poll();
  }
  // The notifications the hub holds now, each left waiting for its answer in `waiting_`.
  std::vector<std::string> take() {
    poll();
    std::vector<std::string> out;
    for (;;) {
      auto got = hub_.try_receive();
      // A message is there only if both levels of the result are filled; either one empty ends the
      // collecting.
      if (!got || !*got) return out;
      // Throws if the message is of any other kind, which fails the test.
      auto& n = std::get<AgentMessage::ExtNotification>((**got).kind);
      EXPECT_EQ(n.method, "_quarn/model_proxy_event");
      out.push_back(n.params.text);
      // The reply has to be kept alive: destroying it counts as an outcome too and lets the
      // forwarder go on to its next event.
      waiting_.push_back(std::move(n.reply));
    }
  }
  // Answers the oldest waiting notification, with success unless told otherwise. It polls
  // afterwards, so by its return the forwarder has taken the answer in and may already have sent
  // the next notification.
  void answer(base::Status outcome = base::Status{}) {
    ASSERT_FALSE(waiting_.empty());
    waiting_.front().send(std::move(outcome));
    waiting_.erase(waiting_.begin());
    poll();
  }
  // Waits for no time at all and only looks, since nothing could finish the coroutine outside a
  // poll.
  bool ended() { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  static std::uint64_t id_of(const std::string& params) { return json::parse(params)["event"]["id"]; }

  // Declared first and so destroyed last, after the hub's receiver that was made on its executor.
  asio::io_context io_;
  base::Broadcast<model_proxy::ModelProxyEvent>::Sender sender_ =
      base::Broadcast<model_proxy::ModelProxyEvent>::create(model_proxy::kProxyEventCapacity);
  AgentMessageReceiver hub_;
  std::vector<Reply<base::Status>> waiting_;
  std::future<void> done_;
};

TEST_F(Forwarder, SendsEachEventAsItsNotificationOneAtATimeInOrder) {
  // The headers cover the cases of the conversion: a repeated name stays as two pairs in order, a
  // value with non-ASCII bytes becomes an empty string, and a tab is kept and escaped. The config
  // carried by the event does not appear in the notification.
  auto upstream = model_proxy::UpstreamRequestEvent{
      .id = 3, .method = "POST", .path = "/v1/chat/completions",
      .headers = {{"authorization", "***"}, {"x-b", "one"}, {"x-b", "two"}, {"x-bin", "caf\xc3\xa9"}, {"x-tab", "a\tb"}},
      .config = std::make_shared<const model_proxy::ProxyConfig>(), .error = std::nullopt};
  sender_.send(request_event(3, {{"x-api-key", "***"}}));
  sender_.send(upstream);
  // The error becomes one line of text, "upstream: rate limited". The status member comes from the
  // event's own status.
  sender_.send(model_proxy::UpstreamResponseEvent{
      .id = 3, .status = 429, .headers = {}, .config = upstream.config,
      .error = model_proxy::ProxyError{model_proxy::UpstreamError{.detail = "rate limited", .upstream_status = 429}}});
  sender_.send(model_proxy::ResponseEvent{.id = 4, .status = 404, .headers = {}, .error = model_proxy::ProxyError{model_proxy::UnknownEndpoint{}}});

  const std::string meta = R"("_meta":{"quarn/agentInstanceId":"0123456789abcdef0123456789abcdef"})";
  // The texts are compared whole, so the order of the members is fixed as well.
  const std::string expected[] = {
      R"({"event":{"type":"request","id":3,"path":"/anthropic/v1/messages","method":"POST","headers":[["x-api-key","***"]],"error":null},)" + meta + "}",
      R"({"event":{"type":"upstream_request","id":3,"path":"/v1/chat/completions","method":"POST","headers":[["authorization","***"],["x-b","one"],["x-b","two"],["x-bin",""],["x-tab","a\tb"]],"error":null},)" + meta + "}",
      R"({"event":{"type":"upstream_response","id":3,"status":429,"headers":[],"error":"upstream: rate limited"},)" + meta + "}",
      R"({"event":{"type":"response","id":4,"status":404,"headers":[],"error":"unknown endpoint"},)" + meta + "}",
  };
  for (const auto& want : expected) {
    auto got = take();
    ASSERT_EQ(got.size(), 1u) << "the next waits for the hub's answer to this one";
    EXPECT_EQ(got[0], want);
    answer();
  }
  EXPECT_TRUE(take().empty());
  // With all events delivered the forwarder waits for more, as the sender is still open.
  EXPECT_FALSE(ended());
}

TEST_F(Forwarder, GoesOnAfterAnErrorAnswerOrADroppedReply) {
  sender_.send(request_event(0));
  sender_.send(request_event(1));
  sender_.send(request_event(2));
  ASSERT_EQ(take().size(), 1u);
  // The error answer to event 0 releases event 1, and the dropped reply to event 1 releases event
  // 2.
  answer(base::fail("Internal error"));
  ASSERT_EQ(take().size(), 1u);
  waiting_.clear();  // the hub dropped the message without answering
  auto last = take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(id_of(last[0]), 2u);
}

TEST_F(Forwarder, AForwarderHeldUpByTheHubLosesTheOldestEventsBeyondItsRoom) {
  sender_.send(request_event(0));
  ASSERT_EQ(take().size(), 1u);  // waits for the hub
  // Event 0 has already left the event channel and takes up no room. Nothing is polled during this
  // loop, so 70 events meet room for 64: the oldest 70 - 64 = 6 are pushed out, and 7 to 70
  // remain.
  for (std::uint64_t id = 1; id <= 70; ++id) sender_.send(request_event(id));
  answer();
  std::vector<std::uint64_t> ids;
  for (;;) {
    auto got = take();
    if (got.empty()) break;
    ids.push_back(id_of(got[0]));
    answer();
  }
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), 7u) << "events 1 to 6 were lost";
  EXPECT_EQ(ids.back(), 70u);
}

TEST_F(Forwarder, EndsWhenTheChannelEndsAfterTheEventsStillHeld) {
  sender_.send(request_event(0));
  sender_.send(request_event(1));
  // Replacing the sender closes the event channel while both events are still in it.
  sender_ = {};
  ASSERT_EQ(take().size(), 1u);
  answer();
  ASSERT_EQ(take().size(), 1u);
  // The last event is out, but its answer is still due, and the forwarder does not finish before
  // it has come.
  EXPECT_FALSE(ended());
  answer();
  EXPECT_TRUE(ended());
  // Getting the future would rethrow an exception from the coroutine, so this tells a normal end
  // from a failed one.
  EXPECT_NO_THROW(done_.get());
}

TEST_F(Forwarder, EndsWhenTheHubChannelIsClosedAndLeavesNoWorkBehind) {
  sender_.send(request_event(0));
  ASSERT_EQ(take().size(), 1u);
  // Without this the forwarder would still be waiting for its answer to event 0 and would not get
  // to event 1.
  waiting_.clear();
  hub_ = AgentMessageReceiver();  // the hub's loop has gone
  sender_.send(request_event(1));
  poll();
  EXPECT_TRUE(ended());
  // Nothing keeps polling: the context runs out of work although the event channel is still open.
  io_.restart();
  // The result is the number of handlers run, so 0 means that no timer or retry is still going.
  EXPECT_EQ(io_.run_for(std::chrono::milliseconds(50)), 0u);
  EXPECT_EQ(sender_.send(request_event(2)), 0u) << "the forwarder's receiver is gone";
}

}  // namespace
}  // namespace quarn_server
