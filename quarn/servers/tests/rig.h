// What the loopback servers' tests share: a runtime to run coroutines on, stub HTTP servers whose
// replies the test writes, and a client call that returns status, headers and body at once.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/cancel_token.h"
#include "http/client.h"
#include "http/server.h"
#include "quarn/framework/runtime.h"

namespace quarn::servers::testing {

namespace asio = boost::asio;

struct Reply {
  unsigned status = 0;
  quarn_http::HeaderList headers;
  std::string body;
  std::string error;  // the client's failure text, when there was no reply

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

class Rig {
 public:
  Rig() : runtime_(2, 2) {}
  ~Rig() {
    for (auto& s : stops_) s.cancel();
    for (auto& f : served_) f.wait();
  }

  framework::Runtime& runtime() { return runtime_; }

  template <class T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(runtime_.io(), std::move(body), asio::use_future).get();
  }

  // Serves `handler` on a fresh loopback port until the rig ends; returns the port.
  std::uint16_t serve(quarn_http::RequestHandler handler, quarn_http::ServerOptions options = {}) {
    auto listener = quarn_http::bind_loopback_listener(runtime_.io().get_executor());
    EXPECT_TRUE(listener.has_value());
    const auto port = listener->port;
    options.shutdown_deadline = std::chrono::milliseconds(500);
    base::CancelToken stop;
    stops_.push_back(stop);
    served_.push_back(asio::co_spawn(
        runtime_.io(), quarn_http::serve_http(std::move(*listener), std::move(options), std::move(handler), stop),
        asio::use_future));
    return port;
  }

  // Serves an already bound listener with a server coroutine of the test's.
  template <class Start>
  void serve_with(Start start) {
    base::CancelToken stop;
    stops_.push_back(stop);
    served_.push_back(asio::co_spawn(runtime_.io(), start(stop), asio::use_future));
  }

  Reply call(std::string method, std::string url, quarn_http::HeaderList headers = {}, std::string body = {}) {
    return run([](std::string m, std::string u, quarn_http::HeaderList h, std::string b) -> asio::awaitable<Reply> {
      quarn_http::ClientOptions options;
      options.total_timeout = std::chrono::seconds(20);
      quarn_http::HttpClient client(options);
      quarn_http::HttpRequest request{std::move(m), std::move(u), std::move(h), std::move(b)};
      auto sending = client.send(std::move(request));
      auto response = co_await std::move(sending);
      Reply out;
      if (!response) {
        out.error = response.error().message;
        co_return out;
      }
      out.status = response->head.status;
      out.headers = response->head.headers;
      auto reading = response->body.read_all();
      auto body_text = co_await std::move(reading);
      out.body = body_text ? *body_text : "error: " + body_text.error().message;
      co_return out;
    }(std::move(method), std::move(url), std::move(headers), std::move(body)));
  }

 private:
  framework::Runtime runtime_;
  std::vector<base::CancelToken> stops_;
  std::vector<std::future<base::Status>> served_;
};

inline std::string url_of(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// A handler that answers every request with one fixed reply.
inline quarn_http::RequestHandler fixed(unsigned status, std::string content_type, std::string body,
                                        quarn_http::HeaderList extra = {}) {
  return [=](quarn_http::IncomingRequest) -> asio::awaitable<quarn_http::OutgoingResponse> {
    quarn_http::OutgoingResponse out{static_cast<std::uint16_t>(status), extra, body};
    if (!content_type.empty()) out.headers.emplace_back("content-type", content_type);
    co_return out;
  };
}

}  // namespace quarn::servers::testing
