/*
 * Sends HTTP requests through libcurl for coroutines and hands back the response head first and
 * the body piece by piece. The send call takes a driver for its io context from the shared core,
 * sets up one transfer on a curl handle, adds it to the driver and waits for the head. The body
 * then pulls chunks from the transfer's channel, asking the driver to resume a transfer that
 * paused. Ownership runs through a reference that holds both core and transfer: dropping it before
 * the transfer has finished removes the transfer from its driver, so abandoning a request or a
 * body cancels it.
 */
#include "http/client.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "base/channel.h"
#include "base/oneshot.h"
#include "http/curl_multi.h"

namespace quarn_http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunkQueue = 32;  // chunks held for a slow reader before curl pauses

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes of UTF-8
// characters stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// Header lines are handed to libcurl as finished text, so a CR or LF inside a name or value would
// start another header line.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

namespace detail {

// Holds at most one usable driver per execution context. The entries are weak, so the list keeps
// no driver alive; the mutex guards the list, not the drivers.
struct ClientCore {
  std::mutex mutex;
  std::vector<std::pair<asio::execution_context*, std::weak_ptr<Driver>>> drivers;

  ClientCore() {
    // Global setup has to come before other libcurl use and is done once per process, however many
    // clients are made.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  // No lock is needed, because the last owner is gone. Each open body holds the core too, so this
  // runs only after the client and its bodies have let go.
  ~ClientCore() {
    for (auto& [context, weak] : drivers) {
      if (auto driver = weak.lock()) driver_close(driver);
    }
  }

  // The driver of the context that `executor` belongs to; null when that context has shut down.
  std::shared_ptr<Driver> driver_for(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    // Held through lookup and creation, so two sends on the same context from different threads
    // cannot each make a driver.
    std::lock_guard lock(mutex);
    auto found = std::find_if(drivers.begin(), drivers.end(), [&](const auto& entry) { return entry.first == &context; });
    if (found != drivers.end()) {
      if (auto driver = found->second.lock(); driver && !driver_is_dead(*driver)) return driver;
      // The key is a bare address. A dead or expired entry has to go, since a later context may be
      // allocated at the same address and must get a driver of its own.
      drivers.erase(found);
    }
    std::erase_if(drivers, [](const auto& entry) { return entry.second.expired(); });
    auto driver = make_driver(executor);
    if (!driver) return nullptr;
    drivers.emplace_back(&context, driver);
    return driver;
  }

  // Strong references are gathered under the lock and the drivers are called after it is released,
  // so aborting never runs with the list locked and each driver stays alive for its call.
  void abort_all(const std::string& reason) {
    std::vector<std::shared_ptr<Driver>> live;
    {
      std::lock_guard lock(mutex);
      for (auto& [context, weak] : drivers) {
        if (auto driver = weak.lock()) live.push_back(std::move(driver));
      }
    }
    for (auto& driver : live) driver_abort_all(driver, reason);
  }
};

TransferRef::TransferRef(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer)
    : core_(std::move(core)), transfer_(std::move(transfer)) {}

TransferRef& TransferRef::operator=(TransferRef&& other) noexcept {
  if (this != &other) {
    reset();
    core_ = std::move(other.core_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

TransferRef::~TransferRef() { reset(); }

// Safe to call repeatedly: once both pointers are empty it does nothing. The core is released
// last, as that may destroy it and close the drivers.
void TransferRef::reset() {
  // A transfer that has ended needs nothing more from its driver.
  if (transfer_ && transfer_->driver && !transfer_->finished.load()) {
    // The driver is copied out first because the transfer that holds it is moved away in the next
    // call.
    auto driver = transfer_->driver;
    driver_remove(driver, std::move(transfer_));
  }
  transfer_.reset();
  core_.reset();
}

}  // namespace detail

// Gives a chunk, an empty optional at the end of the body, or an error. Chunks already queued are
// delivered before a failure is reported, because the failure is looked at only once the channel
// yields nothing.
asio::awaitable<base::Result<std::optional<std::string>>> HttpBody::next() {
  auto* t = transfer_.get();
  if (!t) co_return base::fail("cancelled");
  auto receiving = t->chunk_rx.receive();
  auto got = co_await std::move(receiving);
  if (got) {
    // Taking a chunk has made room in the queue. The flag, set under the lock, keeps further reads
    // from asking again for the same pause, and the driver is called after the lock is released.
    bool resume = false;
    {
      std::lock_guard lock(t->mutex);
      if (t->paused && !t->unpause_asked) {
        t->unpause_asked = true;
        resume = true;
      }
    }
    if (resume) {
      driver_unpause(t->driver, transfer_.shared());
    }
    co_return std::optional<std::string>(std::move(*got));
  }
  std::lock_guard lock(t->mutex);
  if (t->failure) co_return base::fail(*t->failure);
  co_return std::optional<std::string>();
}

// Joins chunks until the end marker. A failure midway discards what was gathered, and an empty
// body gives an empty string.
asio::awaitable<base::Result<std::string>> HttpBody::read_all() {
  std::string all;
  for (;;) {
    auto reading = next();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return base::fail(std::move(chunk.error()));
    if (!*chunk) co_return all;
    all += **chunk;
  }
}

HttpClient::HttpClient(ClientOptions options)
    : options_(options), core_(std::make_shared<detail::ClientCore>()) {}

HttpClient::~HttpClient() = default;

void HttpClient::abort_all(std::string reason) { core_->abort_all(reason); }

// Completes when the head or an error arrives, not when the body has been read. The url, method
// and body are moved into the transfer because curl is given pointers to some of them.
asio::awaitable<base::Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto driver = core_->driver_for(executor);
  if (!driver) co_return base::fail("client closed");
  auto t = std::make_shared<detail::Transfer>();
  t->easy = detail::driver_take_handle(driver);
  if (!t->easy) co_return base::fail("curl_easy_init failed");
  t->driver = driver;
  t->url = std::move(request.url);
  t->method = std::move(request.method);
  t->body = std::move(request.body);
  t->max_body = options_.max_body_bytes;

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // A header whose name is empty or holds a line break is dropped; one with such a value is
    // still sent, but empty. So "X-A" with "1" gives "X-A: 1", and with "" gives "X-A;".
    if (name.empty() || has_line_break(name)) continue;
    if (lower(name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() || has_line_break(value) ? name + ";" : name + ": " + value;
    t->header_lines = curl_slist_append(t->header_lines, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type of libcurl's own.
  t->header_lines = curl_slist_append(t->header_lines, "Expect:");
  if (!has_content_type) t->header_lines = curl_slist_append(t->header_lines, "Content-Type:");

  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
  if (t->method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so they must stay in the transfer while it runs. The
    // explicit size lets a body contain NUL bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // PUT, DELETE and the like go the POST way with only the verb replaced, so their body is sent
    // as well. A body given with GET is not sent.
    if (t->method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_lines);
  // Other schemes, such as file, are refused both for the first URL and for a redirect target.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options_.max_redirects > 0) {
    t->follows_redirects = true;
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (options_.total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  }
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  t->idle_limit = options_.read_idle_timeout;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  // The driver learns of every socket close first (see Driver::forget_socket).
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &detail::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, driver.get());
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &detail::on_socket_made);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, driver.get());

  // Both channels must be in place before the transfer is added, since its callbacks may run
  // during that very call.
  auto [head_tx, head_rx] = base::OneShot<base::Result<ResponseHead>>::create(executor);
  auto [chunk_tx, chunk_rx] = base::Channel<std::string>::create(executor, kChunkQueue);
  t->head_tx.emplace(std::move(head_tx));
  t->chunk_tx = std::move(chunk_tx);
  t->chunk_rx = std::move(chunk_rx);

  // From here on each way out, including destruction of the waiting coroutine, removes an
  // unfinished transfer.
  detail::TransferRef ref(core_, t);
  // On this thread when the strand is free: the request goes out before this coroutine waits.
  const bool started = detail::driver_add(driver, t);
  if (!started) co_return base::fail("client closed");
  t.reset();
  auto receiving = head_rx.receive();
  auto head = co_await std::move(receiving);
  // Two layers: the outer one is empty when the sender went away without an answer, the inner one
  // carries the request's own error.
  if (!head) co_return base::fail("client closed");
  if (!*head) co_return base::fail(std::move(head->error()));
  // Handing the reference to the body ties the transfer's life to it.
  HttpResponse response{std::move(**head), HttpBody(std::move(ref))};
  co_return response;
}

// Derived from the number alone, so the server's own wording plays no part. Codes not listed, such
// as 299, give the placeholder, so the result is never empty; the views point to literals and stay
// valid.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace quarn_http
