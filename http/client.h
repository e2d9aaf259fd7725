// The HTTP client of both programs: libcurl, awaited from Asio coroutines.
//
// Transfers run on the reactor of the execution context that the calling coroutine runs on (an
// io_context or a thread_pool): one curl multi handle per client and context, driven through
// libcurl's socket interface (CURLMOPT_SOCKETFUNCTION / CURLMOPT_TIMERFUNCTION) with asio
// descriptor waits and a steady_timer, on a strand of that context, so every curl call of one
// multi handle runs on one thread at a time, as libcurl wants. The multi handle is the client's
// connection pool on that context: every call shares its connection cache, and any number of
// calls run at once without a thread each. A socket event is handled on the context thread that
// saw it, and the first bytes of a call go out from the caller's own thread when the strand is
// free: no thread of the client's own stands between the caller and the socket (each hop to one
// was a thread wake-up on every event). TLS handshakes and libcurl's protocol work run on the
// context's threads; names are resolved by libcurl's resolver thread, never blocking them.
//
// A call completes once the reply head (status and headers) has arrived; the body is then read as
// a stream of chunks as the bytes arrive (`HttpBody::next`), so a caller can convert while the
// upstream is still sending. A slow reader holds the transfer back (curl pauses it once 32 chunks
// wait) instead of letting chunks pile up; the transfer goes on once the reader has taken one.
//
// Fixed rules: only http and https (also for redirects, which are followed only when
// ClientOptions::max_redirects allows; else a 3xx is returned as it came); no signal handlers; a
// connect timeout, a read-idle timeout (the call fails when no byte arrived for that long; checked
// by the client itself, since libcurl's low-speed check averages over seconds) and a cap on the
// reply body, from ClientOptions. Dropping the `HttpBody` (or the awaiting coroutine, before the
// head came) cancels the transfer.
//
// Lifetime: while no call of a client is open on a context, the client keeps no operation
// pending there (the waits stop in a step of its own, queued behind the reader of the transfer
// that ended last), so io_context::run() returns as it would without it. The easy handles of
// ended transfers are reset and kept, a few per context, for the next calls. A client may outlive a
// context it was used on: when the context shuts down, the client's transfers there end with
// "client closed" and its pool there is closed; a later call from another context gets a pool of
// its own.
//
// Thread safety: an HttpClient may be used from any threads, concurrently. An HttpBody is read
// by one coroutine at a time; chunks resume the reader on its own executor. While its call is the
// only one open, the reader resumes inside the driver's step that read them (or that ended the
// transfer) when that step runs on a thread of the same context and the reader's strand is free:
// what it asks of the client there, a new call or a cancel, is queued behind that step.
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
  // The connection pools close once the client and every body it handed out are gone.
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
