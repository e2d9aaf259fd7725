#include "model-proxy/proxy_server.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/server.h"
#include "model-proxy/translate.h"

namespace model_proxy {

namespace asio = boost::asio;

namespace {

quarn_http::OutgoingResponse to_outgoing(ProxyReply reply) {
  return quarn_http::OutgoingResponse{reply.status, std::move(reply.headers), std::move(reply.body)};
}

// The reply to a request the server refuses before the proxy sees it: Anthropic-shaped, so the
// agent's client library reports it as it would any error of the API.
quarn_http::OutgoingResponse refusal(std::uint16_t status, std::string_view message) {
  const char* type = status == 403 ? "permission_error" : "api_error";
  nlohmann::json body = {{"error", {{"message", message}, {"type", type}}}, {"type", "error"}};
  return quarn_http::OutgoingResponse{
      status,
      {{"content-type", "application/json"}, {"x-should-retry", "false"}},
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// The path behind "/<secret>", without the query; nullopt when the secret is not there.
std::optional<std::string> path_behind_secret(std::string_view target, std::string_view secret) {
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  std::string_view given;
  if (path.size() > secret.size() && path.front() == '/') given = path.substr(1, secret.size());
  // Compared whole, in constant time, whatever the path holds.
  const bool matches = quarn_http::secret_equals(given, secret);
  if (!matches) return std::nullopt;
  std::string_view rest = path.substr(1 + secret.size());
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest);
}

// Hands the heap's free pages back to the system once the proxy has had no call for a moment.
// A burst of streams leaves glibc's per-thread arenas holding the pages their buffers used (free,
// but resident, and scattered so that the arena's top cannot shrink); without this the resident
// size grows with every burst. One wait at most is pending, from the end of a call until the
// proxy has been quiet for kQuiet: while calls come and go it looks again every kQuiet instead of
// being started anew at the end of each call (a start is a task handed to another pool thread
// and a timer armed, on the way to every reply).
class IdleTrim : public std::enable_shared_from_this<IdleTrim> {
 public:
  static constexpr std::chrono::milliseconds kQuiet{200};

  explicit IdleTrim(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void call_started() {
    std::lock_guard lock(mutex_);
    ++open_;
  }

  void call_ended() {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (--open_ == 0) {
        idle_since_ = std::chrono::steady_clock::now();
        start = !waiting_;
        waiting_ = true;
      }
    }
    if (start) asio::co_spawn(executor_, wait(shared_from_this()), asio::detached);
  }

 private:
  static asio::awaitable<void> wait(std::shared_ptr<IdleTrim> self) {
    asio::steady_timer timer(self->executor_);
    for (;;) {
      auto due = std::chrono::steady_clock::time_point{};
      bool trim = false;
      {
        std::lock_guard lock(self->mutex_);
        const auto now = std::chrono::steady_clock::now();
        // A call still open: look again once it may have ended and the quiet time passed.
        due = self->open_ > 0 ? now + kQuiet : self->idle_since_ + kQuiet;
        trim = self->open_ == 0 && due <= now;
        if (trim) self->waiting_ = false;
      }
      if (trim) {
        malloc_trim(0);
        co_return;
      }
      timer.expires_at(due);
      auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) {
        std::lock_guard lock(self->mutex_);
        self->waiting_ = false;
        co_return;
      }
    }
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  bool waiting_ = false;  // a wait() is running
  std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace

asio::awaitable<base::Status> serve_proxy_connections(ModelProxyListener listener, ProxyServerState state) {
  quarn_http::ClientOptions client_options;
  client_options.connect_timeout = state.limits.connect_timeout;
  client_options.read_idle_timeout = state.limits.read_idle_timeout;
  client_options.max_body_bytes = state.limits.max_upstream_body;
  state.http_client = std::make_shared<quarn_http::HttpClient>(client_options);

  quarn_http::ServerOptions options;
  options.max_body_bytes = state.limits.max_request_body;
  options.shutdown_deadline = state.limits.shutdown_deadline;
  options.on_deadline = [client = state.http_client] { client->abort_all("the model proxy is shutting down"); };
  options.refusal = refusal;

  auto shared = std::make_shared<const ProxyServerState>(std::move(state));
  // The executor is taken in a statement of its own (g++ 12 and temporaries of a co_await).
  auto executor = co_await asio::this_coro::executor;
  auto trim = std::make_shared<IdleTrim>(executor);
  quarn_http::RequestHandler handler =
      [shared, trim](quarn_http::IncomingRequest in) -> asio::awaitable<quarn_http::OutgoingResponse> {
    auto path = path_behind_secret(in.target, shared->secret);
    if (!path) co_return to_outgoing(proxy_error_into_response(UnknownEndpoint{}));
    ProxyRequest request{std::move(in.method), std::move(*path), std::move(in.headers), std::move(in.read_body)};
    trim->call_started();
    std::optional<ProxyOutcome> outcome;
    try {
      auto handling = proxy_handle_request(*shared, std::move(request));
      auto handled = co_await std::move(handling);
      outcome.emplace(std::move(handled));
    } catch (...) {
      trim->call_ended();
      throw;
    }
    trim->call_ended();
    co_return to_outgoing(proxy_error_response(std::move(*outcome)));
  };
  quarn_http::LoopbackListener loopback{std::move(listener.acceptor), listener.port};
  auto shutdown = shared->shutdown;
  auto serving = quarn_http::serve_http(std::move(loopback), std::move(options), std::move(handler), shutdown);
  co_return co_await std::move(serving);
}

}  // namespace model_proxy
