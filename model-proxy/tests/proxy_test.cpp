// The pure parts of the proxy: parsing its settings, joining URLs, preparing upstream requests,
// masking, error replies and the traffic log's lines.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "model-proxy/body_text.h"
#include "model-proxy/model_proxy.h"
#include "model-proxy/translate.h"

namespace model_proxy {
namespace {

using nlohmann::json;

// The error quotes the text after lower-casing, which is how the rows show what was changed: in
// `OPENAİ` the ASCII letters become small and the last letter, outside ASCII, stays. The leading
// space of ` openai` survives too, hence the two spaces in that message.
TEST(ParseProvider, LowerCasesAsciiOnlyAndTrimsNothing) {
  struct Case {
    std::string text;
    std::optional<Provider> provider;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"openai", Provider::openai, ""},
                                         {"OpenAI", Provider::openai, ""},
                                         {"ANTHROPIC", Provider::anthropic, ""},
                                         {"google", Provider::google, ""},
                                         {" openai", std::nullopt, "Unknown provider:  openai"},
                                         {"OPENAİ", std::nullopt, "Unknown provider: openaİ"},
                                         {"", std::nullopt, "Unknown provider: "}}) {
    auto got = parse_provider(c.text);
    if (c.provider) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.provider);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(UpstreamUrls, HttpAndHttpsWithAHostAreAccepted) {
  // Plain http to any host: model servers on the user's own network.
  for (const char* ok : {"https://api.example.com", "https://gw.example.com/v1", "http://127.0.0.1:8080",
                         "http://localhost:3000/v1", "http://[::1]:9/", "http://127.8.9.10", "http://example.com",
                         "http://10.0.0.1:8080/v1", "HTTP://models.lan"}) {
    EXPECT_TRUE(parse_upstream_url(ok).has_value()) << ok;
  }
  for (const char* bad : {"ftp://127.0.0.1/", "file:///etc/passwd", "not a url", "https://", "gopher://localhost/",
                          "https:///no-host"}) {
    EXPECT_FALSE(parse_upstream_url(bad).has_value()) << bad;
  }
}

// The rows cover three ways of joining. A plain base gets the whole endpoint after its trailing
// slashes are dropped. A base ending in the segment `/v1` shares it with the endpoint, so
// `/api/v1` becomes `/api/v1/messages`. A base that already ends in the endpoint is left as it is.
// `/v1x` is not the segment `/v1` and gets the full path, and a query such as `?key=1` moves
// behind the joined path.
TEST(UpstreamUrls, JoinAddsTheEndpointOnceAndKeepsTheQuery) {
  struct Case {
    const char* base;
    const char* endpoint;
    const char* joined;
  };
  for (const auto& c : {
           Case{"https://api.anthropic.com", "/v1/messages", "https://api.anthropic.com/v1/messages"},
           Case{"https://api.anthropic.com/", "/v1/messages", "https://api.anthropic.com/v1/messages"},
           Case{"https://h.example///", "/v1/messages", "https://h.example/v1/messages"},
           Case{"https://h.example/gateway", "/v1/messages", "https://h.example/gateway/v1/messages"},
           Case{"https://h.example/api/v1", "/v1/chat/completions", "https://h.example/api/v1/chat/completions"},
           Case{"https://h.example/api/v1/", "/v1/messages", "https://h.example/api/v1/messages"},
           Case{"https://h.example/v1/chat/completions", "/v1/chat/completions",
                "https://h.example/v1/chat/completions"},
           Case{"https://h.example/v1/messages/", "/v1/messages", "https://h.example/v1/messages"},
           Case{"https://h.example/x?key=1", "/v1/messages", "https://h.example/x/v1/messages?key=1"},
           Case{"http://127.0.0.1:9/v1x", "/v1/messages", "http://127.0.0.1:9/v1x/v1/messages"},
       }) {
    auto base = parse_upstream_url(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    // The joined address is compared as text, so a doubled slash or a misplaced query shows up.
    EXPECT_EQ(upstream_url(*base, c.endpoint), c.joined) << c.base;
  }
}

// User name and password are replaced together by `***`, so the result does not even show whether
// a password was given. An address without them is unchanged.
TEST(UpstreamUrls, UserInformationIsRedacted) {
  EXPECT_EQ(redact_url(boost::urls::url("https://user:pw@h.example/v1")), "https://***@h.example/v1");
  EXPECT_EQ(redact_url(boost::urls::url("https://h.example/v1")), "https://h.example/v1");
}

// Leaving `key` out and passing an empty one are different settings: the first leaves the agent's
// credentials as candidates, the second replaces them with an empty value. `agent` stands for the
// upstream the agent itself was set up with.
ProxyConfig config_with(const char* base, std::optional<std::string> key = std::nullopt,
                        std::optional<const char*> agent = std::nullopt) {
  ProxyConfig config;
  config.base_url = boost::urls::url(base);
  config.api_key = std::move(key);
  // Without an agent address the optional stays empty, so no upstream counts as the agent's own.
  if (agent) config.agent_base_url = boost::urls::url(*agent);
  return config;
}

// Sorts by name, so tests need not depend on the order in which different headers were added.
// Repeated names are all kept, in their original order, so a header sent twice still shows up as a
// difference.
std::multimap<std::string, std::string> as_map(const HeaderList& headers) {
  return {headers.begin(), headers.end()};
}

TEST(UpstreamUrls, UserInformationIsRedactedFromAnyText) {
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const auto& c : {Case{"https://u:p@h.example/v1", "https://***@h.example/v1"},
                        Case{"http://u@127.0.0.1:9", "http://***@127.0.0.1:9"},
                        Case{"ht tp://u:p@bad url", "ht tp://***@bad url"},
                        Case{"https://h.example/a@b", "https://h.example/a@b"},
                        Case{"no scheme u:p@h", "no scheme u:p@h"}}) {
    EXPECT_EQ(redact_url_text(c.text), c.shown) << c.text;
  }
}

// Three sources are tried in order: the exact name in `models`, the `*` entry, then
// `model_override`. No source at all gives an empty optional, meaning the request keeps its own
// model.
TEST(Overrides, TheRequestsModelIsLookedUpFirstThenStar) {
  ProxyConfig config;
  EXPECT_EQ(model_for(config, "a"), std::nullopt);
  config.model_override = "legacy";
  EXPECT_EQ(model_for(config, "a"), "legacy");
  // From here the map wins over `legacy`, which is still set.
  config.models = {{"a", "mapped-a"}, {"*", "star"}};
  EXPECT_EQ(model_for(config, "a"), "mapped-a");
  EXPECT_EQ(model_for(config, "b"), "star");
  // A request that names no model can still match `*`.
  EXPECT_EQ(model_for(config, std::nullopt), "star");
  config.models = {{"a", ""}};
  // An empty string is a real mapping. It must not be taken for a missing one, or the lookup would
  // fall through to `legacy`.
  EXPECT_EQ(model_for(config, "a"), "");
  // Both builders use it.
  config.base_url = boost::urls::url("https://api.anthropic.com");
  auto pass = prepare_anthropic_passthrough(config, {}, nlohmann::json{{"model", "a"}});
  EXPECT_EQ(pass.body["model"], "");
  const nlohmann::json request = {{"model", "zzz"}, {"max_tokens", 1}, {"messages", nlohmann::json::array()}};
  auto translated = prepare_anthropic_to_openai(config, {}, request);
  // `zzz` is not in the map, and the new map has no `*`, so the lookup ends at `model_override`.
  EXPECT_EQ(std::get<PreparedUpstreamRequest>(translated).body["model"], "legacy");
}

// Keeps the agent's secrets from reaching an upstream they were not meant for. The comparison of
// addresses ignores host case, the default port 443 and a trailing slash, but a different port
// (5001 against 5000) is another upstream and gets nothing.
TEST(Credentials, AgentCredentialsGoOnlyToAnthropicOrTheAgentsOwnUpstream) {
  const HeaderList agent{{"x-api-key", "sk-agent"}, {"authorization", "Bearer tok"}};
  const json body = {{"model", "m"}};
  struct Case {
    ProxyConfig config;
    std::multimap<std::string, std::string> credentials;
  };
  // What the upstream should receive when the agent's own credentials pass through: both headers,
  // unchanged.
  const std::multimap<std::string, std::string> forwarded{{"authorization", "Bearer tok"}, {"x-api-key", "sk-agent"}};
  // A configured key takes the place of both agent headers, and goes out in both forms. The last
  // row shows that an empty key also counts as configured: even towards Anthropic the agent's
  // credentials are then not forwarded.
  for (const auto& c : std::vector<Case>{
           {config_with("https://api.anthropic.com"), forwarded},
           {config_with("https://API.anthropic.com:443/"), forwarded},
           {config_with("http://127.0.0.1:5000/gw", std::nullopt, "http://127.0.0.1:5000/gw/"), forwarded},
           {config_with("http://127.0.0.1:5001/gw", std::nullopt, "http://127.0.0.1:5000/gw"), {}},
           {config_with("https://other.example"), {}},
           {config_with("https://other.example", "cfg"), {{"authorization", "Bearer cfg"}, {"x-api-key", "cfg"}}},
           {config_with("https://api.anthropic.com", ""), {{"authorization", "Bearer "}, {"x-api-key", ""}}},
       }) {
    auto prepared = prepare_anthropic_passthrough(c.config, agent, body);
    auto got = as_map(prepared.headers);
    // The version header is added to each of these requests and is no credential, so it is taken
    // out before the comparison.
    got.erase("anthropic-version");
    EXPECT_EQ(got, c.credentials) << c.config.base_url.buffer();
  }
}

// Covers the defaults and the odd inputs. A missing version, or one with bytes outside ASCII,
// becomes `2023-06-01`, while an empty one is passed on as given. In the reply context a body
// without a model gives `unknown`, but a model that is not a string, such as 42, gives an empty
// name. `stream` counts only as a JSON boolean, so the string `"true"` reads as false.
TEST(Preparation, AnthropicPassThroughHeadersBodyAndContext) {
  const auto config = config_with("https://api.anthropic.com");
  struct Case {
    HeaderList headers;
    json body;
    std::string version;
    std::vector<std::string> betas;
    ReplyContext context;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {{"model", "claude"}, {"stream", true}}, "2023-06-01", {}, {ProxyRoute::AnthropicMessages, "claude", true}},
           {{{"anthropic-version", "2024-01-01"}, {"anthropic-beta", "a"}, {"anthropic-beta", "b"}},
            {{"model", 42}, {"stream", "true"}}, "2024-01-01", {"a", "b"}, {ProxyRoute::AnthropicMessages, "", false}},
           {{{"anthropic-version", "caf\xc3\xa9"}}, json::array({1}), "2023-06-01", {}, {ProxyRoute::AnthropicMessages, "unknown", false}},
           {{{"anthropic-version", ""}}, json::object(), "", {}, {ProxyRoute::AnthropicMessages, "unknown", false}},
       }) {
    auto p = prepare_anthropic_passthrough(config, c.headers, c.body);
    EXPECT_EQ(p.endpoint_path, "/v1/messages");
    // The body goes through untouched even when it is an array or has a model of the wrong type;
    // judging it is left to the upstream.
    EXPECT_EQ(p.body, c.body);
    std::vector<std::string> betas;
    // Tells a header that was not sent from one sent empty, which the last row expects.
    std::string version = "(none)";
    for (const auto& [n, v] : p.headers) {
      if (n == "anthropic-beta") betas.push_back(v);
      if (n == "anthropic-version") version = v;
    }
    EXPECT_EQ(version, c.version);
    // Repeated beta headers stay separate and in order; they are not merged into one value.
    EXPECT_EQ(betas, c.betas);
    EXPECT_EQ(p.reply_context.model, c.context.model);
    EXPECT_EQ(p.reply_context.stream, c.context.stream);
  }
}

// The override changes what the upstream sees, while the reply context keeps the name the agent
// asked for.
TEST(Preparation, TheOverrideReplacesTheModelOfObjectsOnly) {
  auto config = config_with("https://api.anthropic.com");
  config.model_override = "big-model";
  auto object = prepare_anthropic_passthrough(config, {}, json{{"model", 42}});
  EXPECT_EQ(object.body["model"], "big-model");
  // The context is taken from the request as it came: the agent sent 42, which is no string, so
  // its name is empty even though the body now carries `big-model`.
  EXPECT_EQ(object.reply_context.model, "");
  auto array = prepare_openai_passthrough(config, {}, json::array({1, 2}));
  // An array has no place for a model, so the override leaves it alone instead of failing or
  // turning it into an object.
  EXPECT_EQ(array.body, json::array({1, 2}));
  const json request = {{"model", "claude-x"}, {"max_tokens", 10}, {"stream", true},
                        {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  auto translated = prepare_anthropic_to_openai(config, {}, request);
  ASSERT_TRUE(std::holds_alternative<PreparedUpstreamRequest>(translated));
  const auto& t = std::get<PreparedUpstreamRequest>(translated);
  EXPECT_EQ(t.body["model"], "big-model");
  // The translated request goes out under `big-model`, yet the reply can still be labelled with
  // the agent's own `claude-x`.
  EXPECT_EQ(t.reply_context.model, "claude-x");
  EXPECT_TRUE(t.reply_context.stream);
  EXPECT_EQ(t.endpoint_path, "/v1/chat/completions");
}

// When the agent sends both credentials, the one in `x-api-key` wins: `k` goes out as the bearer
// token, and neither `Bearer a` nor the original key header is passed on.
TEST(Preparation, TranslationTakesTheAgentsKeyAsBearerAndRefusesAnUnreadableRequest) {
  const json request = {{"model", "m"}, {"max_tokens", 1}, {"messages", json::array()}};
  auto t = prepare_anthropic_to_openai(config_with("https://api.anthropic.com"),
                                       {{"authorization", "Bearer a"}, {"x-api-key", "k"}}, request);
  ASSERT_TRUE(std::holds_alternative<PreparedUpstreamRequest>(t));
  EXPECT_EQ(as_map(std::get<PreparedUpstreamRequest>(t).headers),
            (std::multimap<std::string, std::string>{{"authorization", "Bearer k"}, {"content-type", "application/json"}}));
  // A request that cannot be read comes back as the other alternative of the result, not as an
  // exception, so callers have to check which one they hold. Here `model` and `messages` are
  // missing.
  auto bad = prepare_anthropic_to_openai(config_with("https://api.anthropic.com"), {}, json{{"max_tokens", 1}});
  ASSERT_TRUE(std::holds_alternative<ProxyError>(bad));
  EXPECT_TRUE(std::get<MalformedRequest>(std::get<ProxyError>(bad)).message.starts_with("deserialize: "));
  // A configured key with a control character goes out empty rather than breaking the header.
  auto ctl = prepare_openai_passthrough(config_with("https://x.example", "a\nb"), {}, json::object());
  // The whole value is dropped, including the `Bearer ` prefix.
  EXPECT_EQ(as_map(ctl.headers), (std::multimap<std::string, std::string>{{"authorization", ""}}));
}

// Masking replaces the value and keeps the header, its position and any repeats, so an event still
// shows which credentials were present. Names such as `x-auth-token` and `x-client-secret` are
// covered as well as the standard ones.
TEST(Masking, CredentialLikeHeadersAreMaskedInEvents) {
  const HeaderList in{{"Authorization", "Bearer s"}, {"x-api-key", "k"}, {"cookie", "c"}, {"set-cookie", "c"},
                      {"x-auth-token", "t"}, {"x-client-secret", "s"}, {"content-type", "application/json"},
                      {"anthropic-beta", "b1"}, {"anthropic-beta", "b2"}};
  const HeaderList expected{{"authorization", "[masked]"}, {"x-api-key", "[masked]"}, {"cookie", "[masked]"},
                            {"set-cookie", "[masked]"}, {"x-auth-token", "[masked]"}, {"x-client-secret", "[masked]"},
                            {"content-type", "application/json"}, {"anthropic-beta", "b1"}, {"anthropic-beta", "b2"}};
  // Both lists are compared in order, so a header that is moved, merged or dropped fails the test.
  EXPECT_EQ(mask_headers(in), expected);
}

// Applies to headers that are not masked too; their values keep their case.
TEST(Masking, EveryNameIsLowerCased) {
  const HeaderList in{{"User-Agent", "Quarn/unknown"}, {"HTTP-Referer", "https://r"}, {"X-Title", "Quarn"}};
  const HeaderList expected{{"user-agent", "Quarn/unknown"}, {"http-referer", "https://r"}, {"x-title", "Quarn"}};
  EXPECT_EQ(mask_headers(in), expected);
}

TEST(ErrorBodies, DecodedByTheDeclaredCharacterSet) {
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    std::string text;
  };
  // Strings with a zero byte inside are given an explicit length, as they would otherwise end at
  // that byte. In the latin1 row 0x80 becomes the euro sign, which exists in windows-1252 but not
  // in ISO-8859-1. In the mark row `FE FF` means big-endian UTF-16, so `00 68` is `h` although the
  // header says latin1. The `//TRANSLIT` label is treated as unknown: read as latin1, the two
  // bytes of `é` would have become two characters.
  const Case cases[] = {
      {"no charset is UTF-8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"bad UTF-8 becomes U+FFFD", "caf\xE9!", "text/plain", "caf\xEF\xBF\xBD!"},
      {"latin1 reads as windows-1252", "caf\xE9 \x80", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"quoted label among parameters", "\xE9", "text/html; q=1; Charset=\"windows-1252\"", "\xC3\xA9"},
      {"another set iconv knows", "\xE9", "text/plain; charset=iso-8859-7", "\xCE\xB9"},
      {"UTF-16 without a mark is little-endian", std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
      {"a byte-order mark decides", std::string("\xFE\xFF\0h", 4), "text/plain; charset=latin1", "h"},
      {"an unknown label falls back to UTF-8", "caf\xC3\xA9", "text/plain; charset=x-nothing", "caf\xC3\xA9"},
      {"a label with suffixes is not handed on", "caf\xC3\xA9", "text/plain; charset=latin1//TRANSLIT", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.name;
}

// An upstream status is passed on if it can be an HTTP status; with none, or with 1000, the reply
// is a 500. The hint is true for 408, 409, 429 and the server errors listed, and false for the
// other client errors and for faults found by the proxy itself. The message with quotes and a line
// break checks that the JSON body is escaped.
TEST(ErrorReplies, StatusTypeAndRetryHintByKindRetryingAlso408409And429) {
  struct Case {
    ProxyError error;
    std::uint16_t status;
    std::string type;
    std::string message;
    std::string retry;
  };
  for (const auto& c : std::vector<Case>{
           {UnknownEndpoint{}, 404, "not_found", "unknown endpoint", "false"},
           {MalformedRequest{"a \"b\"\nc"}, 400, "invalid_request_error", "a \"b\"\nc", "false"},
           {UnsupportedTranslation{Provider::anthropic, Provider::google}, 404, "not_found",
            "unsupported translation from anthropic to google", "false"},
           {UpstreamError{"x", std::nullopt}, 500, "api_error", "x", "true"},
           {UpstreamError{"x", 400}, 400, "api_error", "x", "false"},
           {UpstreamError{"x", 401}, 401, "authentication_error", "x", "false"},
           {UpstreamError{"x", 403}, 403, "permission_error", "x", "false"},
           {UpstreamError{"x", 404}, 404, "not_found_error", "x", "false"},
           {UpstreamError{"x", 408}, 408, "api_error", "x", "true"},
           {UpstreamError{"x", 409}, 409, "api_error", "x", "true"},
           {UpstreamError{"x", 429}, 429, "rate_limit_error", "x", "true"},
           {UpstreamError{"x", 503}, 503, "api_error", "x", "true"},
           {UpstreamError{"x", 1000}, 500, "api_error", "x", "true"},
       }) {
    auto reply = proxy_error_into_response(c.error);
    EXPECT_EQ(reply.status, c.status) << c.message;
    const HeaderList headers{{"content-type", "application/json"}, {"x-should-retry", c.retry}};
    EXPECT_EQ(reply.headers, headers) << c.status;
    const json expected = {{"error", {{"message", c.message}, {"type", c.type}}}, {"type", "error"}};
    // `dump` writes compact JSON with sorted keys, and the reply has to match it byte for byte.
    EXPECT_EQ(reply.body, expected.dump()) << c.status;
  }
}

TEST(ErrorReplies, EventsCarryABoundedUpstreamDetail) {
  const std::string long_body(10000, 'e');
  // The prefix is 32 characters, so the whole detail has 10032, far above what an event may carry.
  ProxyError error = UpstreamError{"HTTP 500 Internal Server Error: " + long_body, 500};
  auto shortened = std::get<UpstreamError>(error_for_event(error));
  // The margin of 64 leaves room for a short addition after the cut, so the test does not fix its
  // wording.
  EXPECT_LT(shortened.detail.size(), kEventDetailLimit + 64);
  EXPECT_TRUE(shortened.detail.starts_with("HTTP 500 Internal Server Error: eee"));
  // Shortening touches the text alone; the status must survive it.
  EXPECT_EQ(shortened.upstream_status, 500);
  // The reply to the agent keeps the whole text.
  EXPECT_NE(proxy_error_into_response(error).body.find(long_body), std::string::npos);
}

TEST(RenameBash, OnlyToolUseBlocksNamedExactlyBash) {
  json value = {{"content", json::array({{{"type", "tool_use"}, {"name", "Bash"}},
                                         {{"type", "tool_use"}, {"name", "bash"}},
                                         {{"type", "server_tool_use"}, {"name", "Bash"}}})},
                {"message", {{"content_block", {{"type", "tool_use"}, {"name", "Bash"}}}}}};
  // A copy, so that the untouched original can serve as the expected value and then as input for
  // the enabled run.
  json off = value;
  rename_bash_tool_uses(off, false);
  EXPECT_EQ(off, value);
  rename_bash_tool_uses(value, true);
  // Both the type and the name have to match exactly. `bash` in small letters and the
  // `server_tool_use` block keep their names, while the second rename reaches a block nested under
  // `message`.
  EXPECT_EQ(value["content"][0]["name"], "mcp__acp__Bash");
  EXPECT_EQ(value["content"][1]["name"], "bash");
  EXPECT_EQ(value["content"][2]["name"], "Bash");
  EXPECT_EQ(value["message"]["content_block"]["name"], "mcp__acp__Bash");
}

// No normalizing takes place: a trailing slash, a capital letter in the path or a lower-case
// method makes it an unknown route. The paths here do not include the secret that the base URL
// carries in front of them.
TEST(Routes, ExactMethodAndPathOnly) {
  EXPECT_EQ(find_route("POST", "/anthropic/v1/messages"), ProxyRoute::AnthropicMessages);
  EXPECT_EQ(find_route("POST", "/openai/v1/chat/completions"), ProxyRoute::OpenAiChatCompletions);
  for (auto [m, p] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/anthropic/v1/messages"}, {"POST", "/anthropic/v1/messages/"},
           {"POST", "/Anthropic/v1/messages"}, {"post", "/anthropic/v1/messages"}, {"POST", "/"}}) {
    EXPECT_FALSE(find_route(m, p).has_value()) << m << " " << p;
  }
}

// A bad setting keeps the default of its own limit and does not affect the others. The entire
// value must be a number above zero, so `12x` is refused rather than read as 12, and neither `0`
// nor `-3` can switch a timeout off.
TEST(Limits, EnvironmentOverridesOnlyWithPositiveIntegers) {
  std::map<std::string, std::string> env{{"QUARN_MODEL_PROXY_CONNECT_TIMEOUT_MS", "1500"},
                                         {"QUARN_MODEL_PROXY_READ_TIMEOUT_MS", "-3"},
                                         {"QUARN_MODEL_PROXY_MAX_REQUEST_BYTES", "1024"},
                                         {"QUARN_MODEL_PROXY_MAX_UPSTREAM_BYTES", "12x"},
                                         {"QUARN_MODEL_PROXY_SHUTDOWN_DEADLINE_MS", "0"}};
  // The lookup is passed in as a function, so the test never touches the real environment of the
  // process.
  auto limits = proxy_limits_from_env([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  const ProxyLimits defaults;
  EXPECT_EQ(limits.connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(limits.read_idle_timeout, defaults.read_idle_timeout);
  EXPECT_EQ(limits.max_request_body, 1024u);
  EXPECT_EQ(limits.max_upstream_body, defaults.max_upstream_body);
  EXPECT_EQ(limits.shutdown_deadline, defaults.shutdown_deadline);
}

TEST(Proxy, SecretsAreRandomHexAndTheBaseUrlCarriesOne) {
  auto a = model_proxy_new(ProxyConfig{});
  auto b = model_proxy_new(ProxyConfig{});
  const auto& secret = model_proxy_secret(*a);
  // 32 hexadecimal digits hold 128 bits, which makes an accidental match between the two proxies
  // practically impossible.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, model_proxy_secret(*b));
  // The secret is the first path segment, and the agent appends its endpoint after `/anthropic`.
  EXPECT_EQ(model_proxy_base_url(4321, "abc"), "http://127.0.0.1:4321/abc/anthropic");
}

TEST(Proxy, InitialConfigKeepsTheAgentsOwnUpstream) {
  auto plain = initial_proxy_config(std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->base_url.buffer(), kDefaultAnthropicBaseUrl);
  // Without an address of the agent's own, the default is used and nothing is recorded as the
  // agent's upstream.
  EXPECT_FALSE(plain->agent_base_url.has_value());
  auto own = initial_proxy_config("http://127.0.0.1:7000/scripted");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->base_url.buffer(), "http://127.0.0.1:7000/scripted");
  // The same address is both the target and the agent's own upstream, so credentials may be
  // forwarded although the host is not Anthropic's.
  EXPECT_TRUE(forwards_agent_credentials(*own));
  EXPECT_FALSE(initial_proxy_config("ftp://x").has_value());
}

// Readers hold a snapshot and are not affected by a later change, so a request that began under
// one configuration can finish under it.
TEST(Proxy, SetConfigReplacesTheSnapshotWholeAndKeepsOldSnapshotsAlive) {
  auto proxy = model_proxy_new(ProxyConfig{});
  // Taken before the change and held across it; the handle must keep the old configuration alive
  // and unaltered.
  auto before = model_proxy_config(*proxy);
  ProxyConfig next;
  next.provider = Provider::openai;
  next.model_override = "";
  model_proxy_set_config(*proxy, std::move(next));
  auto after = model_proxy_config(*proxy);
  EXPECT_EQ(before->provider, Provider::anthropic);
  EXPECT_EQ(after->provider, Provider::openai);
  // An empty override must arrive as a set value and not be lost as if none had been given.
  EXPECT_EQ(after->model_override, std::optional<std::string>(""));
}

TEST(TrafficLog, OneLinePerEventKind) {
  auto config = std::make_shared<const ProxyConfig>(config_with("https://user:pw@gw.example:8443/x"));
  struct Case {
    ModelProxyEvent event;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {RequestEvent{0, "GET", "/nope", {}, UnknownEndpoint{}}, "REQ(0) to ROUTER: HTTP GET /nope: unknown endpoint"},
           {RequestEvent{3, "POST", "/anthropic/v1/messages", {}, std::nullopt},
            "REQ(3) to ROUTER: HTTP POST /anthropic/v1/messages"},
           {UpstreamRequestEvent{3, "POST", "/v1/messages", {}, config, std::nullopt},
            "REQ(3) to https://gw.example (anthropic) HTTP POST /v1/messages"},
           {UpstreamResponseEvent{3, 429, {}, config, UpstreamError{"HTTP 429 Too Many Requests: slow", 429}},
            "RES(3) from https://gw.example (anthropic) HTTP 429 Too Many Requests: upstream: HTTP 429 Too Many "
            "Requests: slow"},
           {ResponseEvent{3, 200, {}, std::nullopt}, "RES(3) from ROUTER: HTTP 200 OK"},
           {ResponseEvent{4, 599, {}, std::nullopt}, "RES(4) from ROUTER: HTTP 599 <unknown status code>"},
       }) {
    // An error is appended after a colon, a known status gets its reason phrase, and 599 gets a
    // placeholder instead of failing.
    EXPECT_EQ(proxy_event_log_line(c.event), c.line);
  }
}

}  // namespace
}  // namespace model_proxy

namespace model_proxy {
namespace {

// Shutdown is requested while no coroutine has run yet. The server has to notice the earlier
// request when it starts; waiting for a new signal would leave `io.run` blocked for good.
TEST(ProxyLifecycle, ShutdownBeforeTheServerRunsStopsItAtOnceAndTheEventsEnd) {
  boost::asio::io_context io;
  auto proxy = model_proxy_new(ProxyConfig{});
  // Subscribed before the shutdown, so this receiver is there to see the end of the channel.
  auto receiver = model_proxy_subscribe(*proxy);
  auto listener = bind_model_proxy_listener(io.get_executor());
  ASSERT_TRUE(listener.has_value());
  // Copied now because the listener is moved into the server task below.
  const auto port = listener->port;
  model_proxy_shutdown(*proxy);
  model_proxy_shutdown(*proxy);  // idempotent
  bool ended = false;
  boost::asio::co_spawn(io, run_model_proxy_server(std::move(*listener), "id", proxy), boost::asio::detached);
  // The lambda uses `receiver` and `ended` by reference. Both live until the end of the test, and
  // so past `io.run`.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto waiting = next_proxy_event(receiver);
    // An awaitable can only be moved, so the named one has to be handed over to be awaited.
    auto next = co_await std::move(waiting);
    // The result has two layers. The outer one says that the wait itself worked, and an empty
    // inner one says that the channel ended. An event or a failed wait leaves the flag false.
    ended = next.has_value() && !next->has_value();
  }, boost::asio::detached);
  proxy.reset();  // the last handle outside the server task
  io.run();       // returns only once the server has stopped and the channel has ended
  EXPECT_TRUE(ended);
  // The port is closed.
  boost::asio::io_context probe;
  // Uses a context of its own, since the first one has run out of work; a blocking connect needs
  // no running loop.
  boost::asio::ip::tcp::socket socket(probe);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  // Any error will do, as the exact code for a refused connection is not what matters here.
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace model_proxy
