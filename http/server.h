// The loopback HTTP servers of both programs, on Boost.Beast: a listener on 127.0.0.1 with a port
// of the operating system's choice, an accept loop with one coroutine per connection
// (read a request, handle it, write the reply, again while the peer keeps the connection), and a
// graceful shutdown.
//
// Every server is for local programs only, never for web pages: a request whose Host header is
// not the listener's own address ("127.0.0.1:<port>" or "localhost:<port>") or that carries an
// Origin header is refused with 403 before any handler sees it (a page in a browser could
// otherwise reach the port through DNS rebinding or a cross-origin request). A request whose head
// passes 64 KiB is refused with 431, with what was read of it in the access log, and its
// connection closed after the reply.
//
// Shutdown (the token given to serve_http cancelled): the server stops accepting, closes the
// listener, closes connections that wait for their next request, lets requests in progress finish
// and closes their connections after the reply; when that takes longer than the deadline it calls
// `on_deadline` (which should make the handlers end, for instance by aborting their upstream
// calls) and closes every connection.
//
// Thread safety: run serve_http on any executor; each connection gets a strand of its own, so
// handlers of different connections run in parallel on a multi-threaded io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancel_token.h"
#include "base/error.h"
#include "http/client.h"

namespace quarn_http {

struct LoopbackListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 at `port` (0: a port of the operating system's choice) and listens. Fails with
// the operating system's error text (a port another socket listens on is refused).
base::Result<LoopbackListener> bind_loopback_listener(const boost::asio::any_io_executor& executor,
                                                      std::uint16_t port = 0);

struct IncomingRequest {
  std::string method;   // as received ("POST", or an extension token)
  std::string target;   // the request target, query included
  HeaderList headers;   // names lower-cased, in the order received
  std::string peer;     // the client's address and port ("127.0.0.1:50312"), empty when unknown
  unsigned version = 11;  // HTTP version times ten
  // Reads the whole body, at most ServerOptions::max_body_bytes; fails with Beast's text (such as
  // "body limit exceeded"). A handler that does not call it gets the connection closed after its
  // reply.
  std::function<boost::asio::awaitable<base::Result<std::string>>()> read_body;
};

struct OutgoingResponse {
  std::uint16_t status = 200;
  HeaderList headers;
  std::string body;
};

using RequestHandler = std::function<boost::asio::awaitable<OutgoingResponse>(IncomingRequest)>;

struct ServerOptions {
  std::size_t max_body_bytes = std::size_t{8} << 20;
  std::chrono::milliseconds shutdown_deadline{30'000};
  std::function<void()> on_deadline;
  // The reply to a refused request (foreign Host, Origin present); plain text when empty.
  std::function<OutgoingResponse(std::uint16_t status, std::string_view message)> refusal;
  // An access log: called once per request as soon as its reply is known, the server's own
  // refusals included, with the request (its body not readable), the reply's status and the time
  // since the request's head was read. On the connection's strand; it must not block.
  std::function<void(const IncomingRequest& request, std::uint16_t status, std::chrono::nanoseconds took)> access_log;
};

// Serves `listener` with `handler` until `shutdown` is cancelled and the connections have drained
// (see above). Fails only when accepting fails for a reason other than the shutdown.
boost::asio::awaitable<base::Status> serve_http(LoopbackListener listener, ServerOptions options,
                                                RequestHandler handler, base::CancelToken shutdown);

// True when `host` (a Host header) names 127.0.0.1 or localhost with exactly `port`.
bool host_is_loopback_port(std::string_view host, std::uint16_t port);

// Compares two secrets in time that depends only on their lengths (sodium_memcmp).
bool secret_equals(std::string_view given, std::string_view expected);

// The value of the first header `name` (lower case), if any.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name);

// Whether the request carries "Authorization: Bearer <token>" with exactly `token` (compared in
// constant time; the scheme's letter case does not matter).
bool bearer_matches(const HeaderList& headers, std::string_view token);

// Whether a Content-Type value names application/json (parameters such as a charset allowed).
bool is_json_content_type(std::string_view content_type);

}  // namespace quarn_http
