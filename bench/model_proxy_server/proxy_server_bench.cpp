// The two native ends of the model proxy's server benchmark (bench/model_proxy_server/bench.mjs
// drives them and the proxies between them):
//
//   proxy_server_bench upstream DELTAS PACE_US THREADS
//     A scripted OpenAI-compatible upstream on 127.0.0.1 (an ephemeral port, printed as
//     {"port":N} on the first line). Every POST is answered with one chat-completion event stream
//     of DELTAS content deltas, one write per delta, PACE_US microseconds apart (0: back to back),
//     then the finish chunk and [DONE]. Keep-alive; runs until standard input ends.
//
//   proxy_server_bench relay PORT
//     A relay on 127.0.0.1 (an ephemeral port, printed as {"port":N}) that connects each accepted
//     connection to 127.0.0.1:PORT and copies bytes both ways on one thread, without reading
//     HTTP: the least a proxy between the load and the upstream costs a call on this machine.
//     Runs until standard input ends.
//
//   proxy_server_bench load URL KIND CONCURRENCY SECONDS [WARMUP_SECONDS]
//     CONCURRENCY connections, each sending one streamed call after the other to URL for SECONDS
//     (after WARMUP_SECONDS that are not counted). KIND is "anthropic" (a Messages request, the
//     reply must end with message_stop) or "openai" (a chat-completion request, the reply must end
//     with [DONE]). Prints one JSON line: calls, failures, calls_per_s, median_ms, p90_ms, p99_ms.
//
// Both ends are plain Beast on a few threads, so that they are never what limits the figures: the
// driver measures them alone (the load straight at the upstream) in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// ---- upstream --------------------------------------------------------------------------------

std::string chunk_frame(const std::string& payload) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  return std::string(size) + payload + "\r\n";
}

std::string sse_data(const std::string& json) { return "data: " + json + "\n\n"; }

struct StreamScript {
  std::string head;
  std::string first;
  std::vector<std::string> deltas;
  std::string tail;
};

StreamScript make_script(int deltas) {
  StreamScript s;
  s.head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  const std::string prefix = R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-model","choices":[{"index":0,)";
  s.first = chunk_frame(sse_data(prefix + R"("delta":{"role":"assistant","content":""},"finish_reason":null}]})"));
  for (int i = 0; i < deltas; ++i) {
    s.deltas.push_back(chunk_frame(sse_data(prefix + R"("delta":{"content":"word)" + std::to_string(i % 10) +
                                            R"( "},"finish_reason":null}]})")));
  }
  s.tail = chunk_frame(sse_data(prefix + R"("delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":)" +
                                std::to_string(deltas) + R"(,"total_tokens":)" + std::to_string(deltas + 12) + "}}")) +
           chunk_frame(sse_data("[DONE]")) + "0\r\n\r\n";
  return s;
}

// With PROXY_BENCH_STAMPS set, each end appends one line per call to that file (upstream: "u
// <request read> <last write>", load: "l <request written> <reply read>", steady-clock
// nanoseconds), so the driver can split a call's added time into the request's way in and the
// reply's way out.
std::FILE* stamp_file() {
  static std::FILE* file = [] {
    const char* path = std::getenv("PROXY_BENCH_STAMPS");
    return path && *path ? std::fopen(path, "a") : nullptr;
  }();
  return file;
}

void stamp(char kind, Clock::time_point a, Clock::time_point b) {
  static std::mutex mutex;
  auto* file = stamp_file();
  if (!file) return;
  std::lock_guard lock(mutex);
  std::fprintf(file, "%c %lld %lld\n", kind, static_cast<long long>(a.time_since_epoch().count()),
               static_cast<long long>(b.time_since_epoch().count()));
  std::fflush(file);
}

asio::awaitable<void> serve_upstream(tcp::socket socket, const StreamScript& script, int pace_us) {
  beast::flat_buffer buffer;
  asio::steady_timer timer(socket.get_executor());
  try {
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, asio::use_awaitable);
      const auto request_read = Clock::now();
      co_await asio::async_write(socket, asio::buffer(script.head + script.first), asio::use_awaitable);
      auto next = Clock::now();
      for (const auto& delta : script.deltas) {
        if (pace_us > 0) {
          next += std::chrono::microseconds(pace_us);
          timer.expires_at(next);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await asio::async_write(socket, asio::buffer(delta), asio::use_awaitable);
      }
      co_await asio::async_write(socket, asio::buffer(script.tail), asio::use_awaitable);
      stamp('u', request_read, Clock::now());
      if (!request.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // the peer went away
  }
}

asio::awaitable<void> accept_upstream(tcp::acceptor& acceptor, const StreamScript& script, int pace_us) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve_upstream(std::move(socket), script, pace_us), asio::detached);
  }
}

int run_upstream(int deltas, int pace_us, int threads) {
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto script = make_script(deltas);
  std::cout << "{\"port\":" << acceptor.local_endpoint().port() << "}" << std::endl;
  asio::co_spawn(io, accept_upstream(acceptor, script, pace_us), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- relay -----------------------------------------------------------------------------------

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> data(64 * 1024);
  try {
    for (;;) {
      const auto n = co_await from.async_read_some(asio::buffer(data), asio::use_awaitable);
      co_await asio::async_write(to, asio::buffer(data.data(), n), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // this side ended: so does what goes the other way once its peer sees the end
  }
  beast::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> relay_connection(tcp::socket client, tcp::endpoint target) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket upstream(client.get_executor());
  try {
    co_await upstream.async_connect(target, asio::use_awaitable);
  } catch (const std::exception&) {
    co_return;
  }
  client.set_option(tcp::no_delay(true));
  upstream.set_option(tcp::no_delay(true));
  co_await (pump(client, upstream) && pump(upstream, client));
}

asio::awaitable<void> accept_relay(tcp::acceptor& acceptor, tcp::endpoint target) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), relay_connection(std::move(socket), target), asio::detached);
  }
}

int run_relay(unsigned short target_port) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "{\"port\":" << acceptor.local_endpoint().port() << "}" << std::endl;
  asio::co_spawn(io, accept_relay(acceptor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port)),
                 asio::detached);
  std::thread runner([&io] { io.run(); });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  io.stop();
  runner.join();
  return 0;
}

// ---- load ------------------------------------------------------------------------------------

struct Target {
  std::string host;
  std::string port;
  std::string path;
  bool anthropic = true;
};

struct Tally {
  std::mutex mutex;
  std::vector<double> ms;
  long failures = 0;
};

http::request<http::string_body> make_request(const Target& target) {
  http::request<http::string_body> request{http::verb::post, target.path, 11};
  request.set(http::field::host, target.host + ":" + target.port);
  request.set(http::field::content_type, "application/json");
  request.keep_alive(true);
  if (target.anthropic) {
    request.set("x-api-key", "sk-bench");
    request.set("anthropic-version", "2023-06-01");
    request.body() =
        R"({"model":"claude-sonnet-4-5","max_tokens":1024,"stream":true,"system":"You are a concise assistant.",)"
        R"("messages":[{"role":"user","content":"Count words for me."}]})";
  } else {
    request.set(http::field::authorization, "Bearer sk-bench");
    request.body() =
        R"({"model":"bench-model","max_tokens":1024,"stream":true,"stream_options":{"include_usage":true},)"
        R"("messages":[{"role":"system","content":"You are a concise assistant."},{"role":"user","content":"Count words for me."}]})";
  }
  request.prepare_payload();
  return request;
}

asio::awaitable<void> load_connection(const Target& target, Clock::time_point count_from, Clock::time_point until,
                                      Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto request = make_request(target);
  const std::string_view end_marker = target.anthropic ? "message_stop" : "[DONE]";
  std::vector<double> mine;
  long failed = 0;
  while (Clock::now() < until) {
    try {
      auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
      tcp::socket socket(executor);
      co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      // Replies are read 64 KiB at a time, as Node's sockets read (a bare flat_buffer reads 512
      // bytes at a time, which would cost a reply sent whole many more reads than one sent in
      // small pieces).
      beast::flat_buffer buffer;
      buffer.reserve(64 * 1024);
      bool open = true;
      while (open && Clock::now() < until) {
        const auto start = Clock::now();
        co_await http::async_write(socket, request, asio::use_awaitable);
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
        const auto end = Clock::now();
        const auto& reply = parser.get();
        const bool ok = reply.result() == http::status::ok && reply.body().find(end_marker) != std::string::npos;
        if (start >= count_from) {
          stamp('l', start, end);
          if (ok) {
            mine.push_back(std::chrono::duration<double, std::milli>(end - start).count());
          } else {
            ++failed;
          }
        }
        open = reply.keep_alive();
      }
    } catch (const std::exception&) {
      if (Clock::now() >= count_from) ++failed;
    }
  }
  std::lock_guard lock(tally.mutex);
  tally.ms.insert(tally.ms.end(), mine.begin(), mine.end());
  tally.failures += failed;
}

double percentile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

int run_load(const std::string& url, const std::string& kind, int concurrency, double seconds, double warmup) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    std::cerr << "not a URL: " << url << "\n";
    return 2;
  }
  Target target;
  target.host = parsed->host();
  target.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  target.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  target.anthropic = kind == "anthropic";

  const int threads = std::clamp(concurrency, 1, 4);
  asio::io_context io(threads);
  Tally tally;
  const auto begin = Clock::now();
  const auto count_from = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto until = count_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < concurrency; ++i) {
    asio::co_spawn(io, load_connection(target, count_from, until, tally), asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
  const double measured = std::chrono::duration<double>(Clock::now() - count_from).count();

  std::sort(tally.ms.begin(), tally.ms.end());
  std::printf(
      "{\"calls\":%zu,\"failures\":%ld,\"seconds\":%.3f,\"calls_per_s\":%.1f,\"median_ms\":%.3f,\"p90_ms\":%.3f,"
      "\"p99_ms\":%.3f}\n",
      tally.ms.size(), tally.failures, measured, static_cast<double>(tally.ms.size()) / measured,
      percentile(tally.ms, 0.5), percentile(tally.ms, 0.9), percentile(tally.ms, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "upstream") {
    return run_upstream(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]));
  }
  if (args.size() == 2 && args[0] == "relay") {
    return run_relay(static_cast<unsigned short>(std::stoi(args[1])));
  }
  if ((args.size() == 5 || args.size() == 6) && args[0] == "load") {
    return run_load(args[1], args[2], std::stoi(args[3]), std::stod(args[4]), args.size() == 6 ? std::stod(args[5]) : 1.0);
  }
  std::cerr << "usage: proxy_server_bench upstream DELTAS PACE_US THREADS\n"
               "       proxy_server_bench relay PORT\n"
               "       proxy_server_bench load URL anthropic|openai CONCURRENCY SECONDS [WARMUP_SECONDS]\n";
  return 2;
}
