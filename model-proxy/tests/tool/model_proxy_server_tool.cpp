// One model proxy on a runtime of its own, for the peer tests in tests/model_proxy/:
//   model_proxy_server_tool [AGENT_BASE_URL]
// AGENT_BASE_URL plays the agent's own ANTHROPIC_BASE_URL (the initial upstream). The limits come
// from the QUARN_MODEL_PROXY_* variables. Standard output carries JSON lines:
//   {"baseUrl":"http://127.0.0.1:<port>/<secret>/anthropic","port":<port>,"secret":"..."}   first
//   {"event":{...}}            one per traffic event (the forwarder's record: type, id, path,
//                              method, status, headers, error)
//   {"configured":true} / {"error":"..."}   the answer to a config line
//   {"serverExited":true,"ok":<bool>}  and  {"eventsEnded":true}
// Standard input takes JSON lines: {"schema","url","apiKey","models"} (as quarn/set_proxy_model
// reads them) and {"shutdown":true}; the end of input also shuts the proxy down. The traffic log
// and the server task's lines go to standard error.
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "model-proxy/model_proxy.h"

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Guards standard output. Lines come from the main thread and from coroutines on the runtime
// threads, and two of them must not mix.
std::mutex out_mutex;

// Compact output keeps each object on one line, as the protocol needs. Bytes that are not valid
// UTF-8, possible in header values, are replaced instead of making dump throw. The flush lets a
// peer reading through a pipe see the line at once.
void print(const json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

// A list of pairs rather than an object, so that repeated header names and their order survive.
json headers_json(const model_proxy::HeaderList& headers) {
  json out = json::array();
  for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
  return out;
}

json event_json(const model_proxy::ModelProxyEvent& event) {
  json out;
  // The error member is present in each record, as null when there was no failure.
  const auto error = [](const std::optional<model_proxy::ProxyError>& failure) -> json {
    return failure ? json(model_proxy::proxy_error_fmt(*failure)) : json(nullptr);
  };
  if (const auto* req = std::get_if<model_proxy::RequestEvent>(&event)) {
    out = {{"type", "request"}, {"id", req->id}, {"path", req->path}, {"method", req->method},
           {"headers", headers_json(req->headers)}, {"error", error(req->error)}};
  } else if (const auto* up = std::get_if<model_proxy::UpstreamRequestEvent>(&event)) {
    out = {{"type", "upstream_request"}, {"id", up->id}, {"path", up->path}, {"method", up->method},
           {"headers", headers_json(up->headers)}, {"error", error(up->error)}};
  } else if (const auto* res = std::get_if<model_proxy::UpstreamResponseEvent>(&event)) {
    out = {{"type", "upstream_response"}, {"id", res->id}, {"status", res->status},
           {"headers", headers_json(res->headers)}, {"error", error(res->error)}};
  } else {
    // Whatever is not one of the three kinds above must be a ResponseEvent; std::get would throw
    // for any other.
    const auto& r = std::get<model_proxy::ResponseEvent>(event);
    out = {{"type", "response"}, {"id", r.id}, {"status", r.status}, {"headers", headers_json(r.headers)},
           {"error", error(r.error)}};
  }
  out["log"] = model_proxy::proxy_event_log_line(event);
  return out;
}

// Takes the receiver by value so that it lives in the coroutine frame for as long as the loop
// waits on it. A failed result and an empty one both end the loop.
asio::awaitable<void> print_events(model_proxy::ModelProxyEventReceiver receiver) {
  for (;;) {
    auto waiting = model_proxy::next_proxy_event(receiver);
    auto next = co_await std::move(waiting);
    if (!next || !*next) break;
    print(json{{"event", event_json(**next)}});
  }
  print(json{{"eventsEnded", true}});
}

// Builds a complete configuration from one input line and installs it as the last step. An unknown
// schema or a bad URL returns before that, so the previous configuration stays in force.
json configure(model_proxy::ModelProxy& proxy, const json& line) {
  const std::string schema = line.value("schema", "");
  const std::string url = line.value("url", "");
  auto provider = model_proxy::parse_provider(schema);
  if (!provider) return {{"error", "unknown schema '" + schema + "'"}};
  auto parsed = model_proxy::parse_upstream_url(url);
  // The URL is echoed in redacted form, since the text given may contain credentials.
  if (!parsed) return {{"error", "invalid url '" + model_proxy::redact_url_text(url) + "'"}};
  model_proxy::ProxyConfig config;
  config.provider = *provider;
  config.base_url = std::move(*parsed);
  if (line.contains("apiKey") && line["apiKey"].is_string()) config.api_key = line["apiKey"].get<std::string>();
  if (line.contains("models") && line["models"].is_object()) {
    for (const auto& [name, target] : line["models"].items()) {
      if (target.is_string()) config.models.emplace(name, target.get<std::string>());
    }
    // A "*" entry stays in the map and also becomes the override: {"*":"m"} sets model_override to
    // "m".
    if (auto star = config.models.find(std::string_view("*")); star != config.models.end()) {
      config.model_override = star->second;
    }
  }
  // The new configuration replaces the old one as a whole, so the agent's own base URL has to be
  // carried over or it would be lost.
  config.agent_base_url = model_proxy::model_proxy_config(proxy)->agent_base_url;
  model_proxy::model_proxy_set_config(proxy, std::move(config));
  return {{"configured", true}};
}

}  // namespace

int main(int argc, char** argv) {
  // Logging goes to standard error because standard output must hold nothing but JSON lines.
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("[%l] %n: %v");
  spdlog::set_default_logger(logger);

  std::optional<std::string_view> agent_base_url;
  if (argc > 1) agent_base_url = argv[1];
  auto initial = model_proxy::initial_proxy_config(agent_base_url);
  if (!initial) {
    print(json{{"error", initial.error().message}});
    return 1;
  }

  asio::io_context io;
  // Keeps io.run() from returning while no work is pending; it is released during shutdown.
  auto work = asio::make_work_guard(io);
  auto proxy = model_proxy::model_proxy_new(std::move(*initial), model_proxy::proxy_limits_from_env());
  auto listener = model_proxy::bind_model_proxy_listener(io.get_executor());
  if (!listener) {
    print(json{{"error", listener.error().message}});
    return 1;
  }
  // Read now, because the listener is moved into the server coroutine below.
  const auto port = listener->port;
  // The subscription is made right here, before any thread runs the context, so the first request
  // cannot slip past it. The log gets a subscription of its own.
  asio::co_spawn(io, print_events(model_proxy::model_proxy_subscribe(*proxy)), asio::detached);
  asio::co_spawn(io, model_proxy::log_proxy_events(model_proxy::model_proxy_subscribe(*proxy)), asio::detached);
  std::atomic<bool> exited{false};
  auto server = [](model_proxy::ModelProxyListener l, std::shared_ptr<model_proxy::ModelProxy> p,
                   std::atomic<bool>& done) -> asio::awaitable<void> {
    auto running = model_proxy::run_model_proxy_server(std::move(l), "0123456789abcdef0123456789abcdef", std::move(p));
    co_await std::move(running);
    print(json{{"serverExited", true}});
    done = true;
  };
  asio::co_spawn(io, server(std::move(*listener), proxy, exited), asio::detached);
  // Comes before the threads start. The coroutines spawned above cannot run yet, which makes this
  // the first line on standard output.
  print(json{{"baseUrl", model_proxy::model_proxy_base_url(port, model_proxy::model_proxy_secret(*proxy))},
             {"port", port},
             {"secret", model_proxy::model_proxy_secret(*proxy)}});

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    // With exceptions turned off, malformed text gives a discarded value, which is answered with
    // an error line while the tool keeps running.
    auto line = json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      print(json{{"error", "not a JSON object"}});
      continue;
    }
    if (line.value("shutdown", false)) break;
    print(configure(*proxy, line));
  }
  model_proxy::model_proxy_shutdown(*proxy);
  proxy.reset();  // the event channel ends once the server has stopped too
  // Without this the joins would wait forever. Once the guard is gone, each run() returns when the
  // remaining coroutines have finished, and the threads must be joined before `io` is destroyed.
  work.reset();
  for (auto& t : threads) t.join();
  return 0;
}
