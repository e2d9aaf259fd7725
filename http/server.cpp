#include "http/server.h"

#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <sodium.h>

#include "base/race.h"

namespace quarn_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kDrainLimit = std::size_t{4} << 20;
constexpr std::chrono::milliseconds kDrainTime{500};

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;  // on the connection's strand only

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

struct Registry {
  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> open;
  bool draining = false;
  base::CancelToken drained;

  void add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    open.insert(c);
  }
  void remove(const std::shared_ptr<Connection>& c) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      open.erase(c);
      last = draining && open.empty();
    }
    if (last) drained.cancel();
  }
  // Closes the connections that wait for a request (all of them when `all`).
  void close_connections(bool all) {
    std::vector<std::shared_ptr<Connection>> snapshot;
    {
      std::lock_guard lock(mutex);
      draining = true;
      snapshot.assign(open.begin(), open.end());
      if (open.empty()) drained.cancel();
    }
    for (auto& c : snapshot) {
      asio::post(c->stream.get_executor(), [c, all] {
        if (all || !c->busy) c->close();
      });
    }
  }
};

struct Shared {
  ServerOptions options;
  RequestHandler handler;
  base::CancelToken shutdown;
  std::uint16_t port = 0;
  Registry registry;
};

OutgoingResponse refusal(const Shared& s, std::uint16_t status, std::string_view message) {
  if (s.options.refusal) return s.options.refusal(status, message);
  return OutgoingResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::string(message)};
}

// What the access log shows of a request whose head passed the header limit: what the parser read
// of it before it stopped, the request line (when it came whole) and the header fields before the
// one that did not fit.
IncomingRequest oversized_head(const bhttp::request_parser<bhttp::string_body>& parser, const std::string& peer) {
  IncomingRequest out;
  out.peer = peer;
  const auto& req = parser.get();
  out.method = std::string(req.method_string());
  if (out.method.empty()) return out;
  out.target = std::string(req.target());
  out.version = req.version();
  for (const auto& field : req) out.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  return out;
}

// Stops sending and reads and drops what the peer still sends, briefly: closing with unread bytes
// in the socket would reset the connection and could destroy the reply before the peer read it.
asio::awaitable<void> drain_input(Connection& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char sink[16384];
  std::size_t drained = 0;
  while (!ec && drained < kDrainLimit) {
    c.stream.expires_after(kDrainTime);
    auto reading = c.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    auto [read_ec, n] = co_await std::move(reading);
    ec = read_ec;
    drained += n;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, std::shared_ptr<Shared> s) {
  beast::flat_buffer buffer;
  // The peer of a connection does not change: it is asked for once, not for every request.
  std::string peer;
  {
    beast::error_code peer_ec;
    const auto remote = c->stream.socket().remote_endpoint(peer_ec);
    if (!peer_ec) peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  // Replies are first written straight from the handler's step (see below): the socket's own
  // calls report "would block" instead of waiting. The asynchronous operations are unaffected.
  bool direct_writes = false;
  {
    beast::error_code nb_ec;
    c->stream.socket().non_blocking(true, nb_ec);
    direct_writes = !nb_ec;
  }
  for (;;) {
    c->busy = false;
    if (s->shutdown.cancelled()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's bound is checked when the body is read, so that a request with too big a body
    // still gets its reply.
    parser.body_limit(boost::none);
    auto read_head = bhttp::async_read_header(c->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [read_ec, read_n] = co_await std::move(read_head);
    (void)read_n;
    if (read_ec == bhttp::error::header_limit) {
      // Refused like any other request, with its line in the access log; the connection ends
      // after the reply, as the rest of the head was never read.
      const auto refused_at = std::chrono::steady_clock::now();
      c->busy = true;
      auto out = refusal(*s, 431, "request header fields too large");
      if (s->options.access_log) {
        s->options.access_log(oversized_head(parser, peer), out.status, std::chrono::steady_clock::now() - refused_at);
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), parser.get().version()};
      for (auto& [name, value] : out.headers) res.insert(name, value);
      res.body() = std::move(out.body);
      res.keep_alive(false);
      res.prepare_payload();
      auto write = bhttp::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
      auto [write_ec, write_n] = co_await std::move(write);
      (void)write_n;
      if (!write_ec) {
        auto draining = drain_input(*c);
        co_await std::move(draining);
      }
      break;
    }
    if (read_ec) break;
    const auto head_read = std::chrono::steady_clock::now();
    c->busy = true;
    auto& req = parser.get();
    bool keep_alive = req.keep_alive();
    const unsigned version = req.version();

    IncomingRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.version = version;
    in.peer = peer;
    std::optional<std::string> host;
    bool has_origin = false;
    for (const auto& field : req) {
      auto name = lower(field.name_string());
      if (name == "host" && !host) host = std::string(field.value());
      if (name == "origin") has_origin = true;
      in.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    bool body_taken = parser.is_done();
    in.read_body = [&]() -> asio::awaitable<base::Result<std::string>> {
      body_taken = true;
      const auto declared = parser.content_length();
      if (declared && *declared > s->options.max_body_bytes) {
        co_return base::fail(std::string(bhttp::make_error_code(bhttp::error::body_limit).message()));
      }
      parser.body_limit(s->options.max_body_bytes);
      // What already came with the head is parsed here: async_read would hand even a body that is
      // all in the buffer back through the scheduler (a wake-up of another thread, on the path of
      // every call).
      parser.eager(true);
      while (!parser.is_done() && buffer.size() > 0) {
        beast::error_code put_ec;
        const auto used = parser.put(buffer.data(), put_ec);
        buffer.consume(used);
        if (put_ec == bhttp::error::need_more) break;
        if (put_ec) {
          keep_alive = false;
          co_return base::fail(put_ec.message());
        }
        if (used == 0) break;
      }
      if (!parser.is_done()) {
        auto read = bhttp::async_read(c->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read);
        (void)n;
        if (ec) {
          keep_alive = false;
          co_return base::fail(ec.message());
        }
      }
      co_return std::move(parser.get().body());
    };

    // What the access log shows of the request, kept before the handler takes it.
    std::optional<IncomingRequest> logged;
    if (s->options.access_log) logged = IncomingRequest{in.method, in.target, in.headers, in.peer, in.version, {}};
    OutgoingResponse out;
    if (has_origin) {
      out = refusal(*s, 403, "requests from web pages are not accepted");
    } else if (!host || !host_is_loopback_port(*host, s->port)) {
      out = refusal(*s, 403, "unexpected host");
    } else {
      try {
        auto handled = s->handler(std::move(in));
        out = co_await std::move(handled);
      } catch (const std::exception& e) {
        out = refusal(*s, 500, e.what());
      }
    }
    if (logged) s->options.access_log(*logged, out.status, std::chrono::steady_clock::now() - head_read);
    bool unread_body = !body_taken || !parser.is_done();
    if (unread_body) keep_alive = false;  // the unread body stands between us and the next request
    if (s->shutdown.cancelled()) keep_alive = false;

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), version};
    for (auto& [name, value] : out.headers) res.insert(name, value);
    res.body() = std::move(out.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    // A reply mostly fits the socket's send buffer whole, so it goes out here, in the step that
    // made it: an asynchronous write that completes at once has its completion queued on the pool
    // behind whatever the step left there, and the connection read its next request only after
    // that ran (often on another thread, woken for it). What the socket does not take at once is
    // written asynchronously from where the direct write stopped.
    bhttp::response_serializer<bhttp::string_body> serializer{res};
    beast::error_code write_ec;
    if (direct_writes) {
      bhttp::write(c->stream.socket(), serializer, write_ec);
      if (write_ec == asio::error::would_block || write_ec == asio::error::try_again) write_ec = {};
    }
    if (!write_ec && !serializer.is_done()) {
      auto write = bhttp::async_write(c->stream, serializer, asio::as_tuple(asio::use_awaitable));
      auto [async_ec, write_n] = co_await std::move(write);
      (void)write_n;
      write_ec = async_ec;
    }
    if (!write_ec && unread_body) {
      auto draining = drain_input(*c);
      co_await std::move(draining);
    }
    if (write_ec || !keep_alive) break;
  }
  c->close();
  s->registry.remove(c);
}

}  // namespace

base::Result<LoopbackListener> bind_loopback_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  // A port of our last run may still have connections closing (TIME_WAIT, or FIN_WAIT2 while a
  // client keeps its idle connection); they block a new bind unless both the old listener (whose
  // accepted sockets inherit it) and the new one set this option. On Linux it does not let us
  // share a port that another socket listens on.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return base::fail(ec.message());
  return LoopbackListener{std::move(acceptor), bound.port()};
}

namespace {

asio::awaitable<base::Status> serve_on_strand(LoopbackListener listener, ServerOptions options, RequestHandler handler,
                                              base::CancelToken shutdown) {
  auto s = std::make_shared<Shared>();
  s->options = std::move(options);
  s->handler = std::move(handler);
  s->shutdown = shutdown;
  s->port = listener.port;
  auto& acceptor = listener.acceptor;
  base::Status outcome;
  while (!shutdown.cancelled()) {
    auto accept = acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    auto stop = shutdown.wait();
    auto raced = co_await base::race(std::move(accept), std::move(stop));
    if (raced.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(raced));
    if (ec) {
      if (shutdown.cancelled()) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        continue;  // the peer gave up, or we are short of descriptors for a moment
      }
      outcome = base::fail(ec.message());
      break;
    }
    // Replies are streamed in many small writes (one per event); without this Nagle holds each
    // write back until the peer's delayed acknowledgement of the one before.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto c = std::make_shared<Connection>(std::move(socket));
    s->registry.add(c);
    asio::co_spawn(c->stream.get_executor(), serve_connection(c, s), asio::detached);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);

  s->registry.close_connections(false);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(s->options.shutdown_deadline);
  auto drained = s->registry.drained.wait();
  auto expired = deadline.async_wait(asio::use_awaitable);
  auto first = co_await base::race(std::move(drained), std::move(expired));
  if (first.index() == 1) {
    if (s->options.on_deadline) s->options.on_deadline();
    s->registry.close_connections(true);
    auto rest = s->registry.drained.wait();
    co_await std::move(rest);
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<base::Status> serve_http(LoopbackListener listener, ServerOptions options, RequestHandler handler,
                                         base::CancelToken shutdown) {
  // The accept loop runs on a strand of its own: the race between the next accept and the
  // shutdown cancels the losing branch, and an operation may only be cancelled from where it
  // completes (on a multi-threaded context the accept could complete on one thread while the
  // shutdown's branch cancels it from another).
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto loop = serve_on_strand(std::move(listener), std::move(options), std::move(handler), std::move(shutdown));
  auto serving = asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  co_return co_await std::move(serving);
}

bool host_is_loopback_port(std::string_view host, std::uint16_t port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto name = lower(host.substr(0, colon));
  if (name != "127.0.0.1" && name != "localhost") return false;
  return host.substr(colon + 1) == std::to_string(port);
}

bool secret_equals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

bool bearer_matches(const HeaderList& headers, std::string_view token) {
  const auto value = header_value(headers, "authorization");
  if (!value) return false;
  constexpr std::string_view kScheme = "bearer ";
  if (value->size() < kScheme.size() || lower(value->substr(0, kScheme.size())) != kScheme) return false;
  auto given = value->substr(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
  return secret_equals(given, token);
}

bool is_json_content_type(std::string_view content_type) {
  auto essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  return lower(essence) == "application/json";
}

}  // namespace quarn_http
