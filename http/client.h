// The HTTP client of both programs: libcurl, awaited from Asio coroutines.
//
// One `HttpClient` owns one curl multi handle and one thread that drives it (curl_multi_poll,
// woken by curl_multi_wakeup when a coroutine adds, pauses or drops a transfer). That thread is
// the client's connection pool: every call of the client shares the multi handle's connection
// cache, and any number of calls run at once without a thread each. The multi handle is not
// driven by the io_context's own reactor on purpose: libcurl's socket callbacks would have to
// hand each socket to asio as a foreign descriptor on whatever thread runs the context, and the
// callbacks would then run on the callers' threads; one thread of our own keeps every curl call
// on one thread, where libcurl wants it, and costs one thread per client (one per proxy).
//
// A call completes once the reply head (status and headers) has arrived; the body is then read as
// a stream of chunks as the bytes arrive (`HttpBody::next`), so a caller can convert while the
// upstream is still sending. A slow reader holds the transfer back (curl pauses it) instead of
// letting chunks pile up.
//
// Fixed rules: only http and https (also for redirects, which are followed only when
// ClientOptions::max_redirects allows; else a 3xx is returned as it came); no signal handlers; a connect timeout, a read-idle timeout (the call fails
// when no byte arrived for that long; checked by the client's thread, since libcurl's low-speed
// check averages over seconds) and a cap on the reply body, from ClientOptions. Dropping
// the `HttpBody` (or the awaiting coroutine, before the head came) cancels the transfer.
//
// Thread safety: an HttpClient may be used from any threads, concurrently. An HttpBody is read
// by one coroutine at a time; chunks resume the reader on its own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace quarn_http {

// Header lines in the order they came or go; names as given (replies: lower case).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // No byte for this long (from the request's start, or from the last byte) fails the call with
  // "no data from the server for <n> ms"; zero: no limit. Time the reader holds the transfer
  // paused does not count.
  std::chrono::milliseconds read_idle_timeout{0};
  std::size_t max_body_bytes = 0;  // zero: no cap
  // The whole exchange, connect to the body's last byte; zero: no limit. Fails the call with
  // libcurl's time-out text.
  std::chrono::milliseconds total_timeout{0};
  // Redirects followed (http and https only), each hop's body dropped; zero: none, a 3xx is
  // returned as it came. More hops than this fail the call.
  long max_redirects = 0;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers;
  std::string body;
};

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;  // names lower-cased
};

namespace detail {
struct Transfer;
struct ClientCore;
// Cancels its transfer when dropped.
class TransferRef {
 public:
  TransferRef() = default;
  TransferRef(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer);
  TransferRef(TransferRef&&) noexcept = default;
  TransferRef& operator=(TransferRef&& other) noexcept;
  TransferRef(const TransferRef&) = delete;
  TransferRef& operator=(const TransferRef&) = delete;
  ~TransferRef();
  void reset();
  Transfer* get() const { return transfer_.get(); }
  const std::shared_ptr<Transfer>& shared() const { return transfer_; }
  ClientCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<ClientCore> core_;
  std::shared_ptr<Transfer> transfer_;
};
}  // namespace detail

class HttpBody {
 public:
  HttpBody() = default;
  explicit HttpBody(detail::TransferRef transfer) : transfer_(std::move(transfer)) {}
  HttpBody(HttpBody&&) noexcept = default;
  HttpBody& operator=(HttpBody&&) noexcept = default;

  // The next bytes of the body; nullopt once the body has ended; a failure of the transfer (its
  // libcurl text, or "reply body exceeds <n> bytes") once it failed.
  boost::asio::awaitable<base::Result<std::optional<std::string>>> next();
  // The rest of the body, whole.
  boost::asio::awaitable<base::Result<std::string>> read_all();
  // Stops the transfer; the rest of the body is not read.
  void cancel() { transfer_.reset(); }

 private:
  detail::TransferRef transfer_;
};

struct HttpResponse {
  ResponseHead head;
  HttpBody body;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  // The thread stops once the client and every body it handed out are gone.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the reply head. Fails with libcurl's text for a URL it cannot
  // use, a refused or timed-out connection, a name that does not resolve, a TLS failure and so on.
  boost::asio::awaitable<base::Result<HttpResponse>> send(HttpRequest request);

  // Fails every open call (head or body) with `reason`; later calls are served as usual.
  void abort_all(std::string reason);

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<detail::ClientCore> core_;
};

// The standard reason phrase of an HTTP status ("OK" for 200), or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

}  // namespace quarn_http
