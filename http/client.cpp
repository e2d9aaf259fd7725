#include "http/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/channel.h"
#include "base/oneshot.h"

namespace quarn_http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunkQueue = 32;  // chunks held for a slow reader before curl pauses

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

namespace detail {

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_lines = nullptr;
  std::string url;
  std::string method;
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  std::size_t max_body = 0;
  std::chrono::milliseconds idle_limit{0};
  bool follows_redirects = false;
  std::chrono::steady_clock::time_point last_activity;  // worker thread only

  // Worker thread only.
  std::optional<base::OneShot<base::Result<ResponseHead>>::Sender> head_tx;
  ResponseHead head;
  bool head_sent = false;
  std::size_t received = 0;
  bool over_cap = false;
  base::Channel<std::string>::Sender chunk_tx;

  // The reader's side.
  base::Channel<std::string>::Receiver chunk_rx;
  std::atomic<bool> paused{false};
  std::mutex mutex;
  std::optional<base::Error> failure;  // set before chunk_tx is dropped

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_lines) curl_slist_free_all(header_lines);
  }
};

struct Add {
  std::shared_ptr<Transfer> transfer;
};
struct Remove {
  std::shared_ptr<Transfer> transfer;
};
struct Unpause {
  std::shared_ptr<Transfer> transfer;
};
struct AbortAll {
  std::string reason;
};
using Command = std::variant<Add, Remove, Unpause, AbortAll>;

struct ClientCore {
  CURLM* multi = nullptr;
  std::thread worker;
  std::mutex mutex;
  std::deque<Command> commands;
  bool stopping = false;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;  // worker thread only

  ClientCore() {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    worker = std::thread([this] { run(); });
  }

  ~ClientCore() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    worker.join();
    curl_multi_cleanup(multi);
  }

  void post(Command command) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  static void deliver_head(Transfer& t) {
    if (t.head_sent) return;
    t.head_sent = true;
    if (t.head.status == 0) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.head.status = static_cast<std::uint16_t>(code);
    }
    if (t.head_tx) std::move(*t.head_tx).send(std::move(t.head));
    t.head_tx.reset();
  }

  // Ends a transfer: its reader learns the outcome, the handle leaves the multi.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<base::Error> failure) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t.get());
    if (!t->head_sent) {
      t->head_sent = true;
      if (t->head_tx) std::move(*t->head_tx).send(base::fail(failure ? *failure : base::Error("no reply")));
      t->head_tx.reset();
    }
    if (failure) {
      std::lock_guard lock(t->mutex);
      t->failure = std::move(failure);
    }
    t->chunk_tx = {};
  }

  base::Error transfer_error(Transfer& t, CURLcode code) {
    if (t.over_cap) return base::Error(fmt::format("reply body exceeds {} bytes", t.max_body));
    if (t.error_text[0] != '\0') return base::Error(t.error_text);
    return base::Error(curl_easy_strerror(code));
  }

  void handle(Command& command) {
    if (auto* add = std::get_if<Add>(&command)) {
      auto& t = add->transfer;
      if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
        active.emplace(t.get(), t);
        finish(t, base::Error(curl_multi_strerror(rc)));
        return;
      }
      t->last_activity = std::chrono::steady_clock::now();
      active.emplace(t.get(), t);
    } else if (auto* remove = std::get_if<Remove>(&command)) {
      if (active.contains(remove->transfer.get())) finish(remove->transfer, base::Error("cancelled"));
    } else if (auto* unpause = std::get_if<Unpause>(&command)) {
      if (active.contains(unpause->transfer.get())) {
        unpause->transfer->paused = false;
        unpause->transfer->last_activity = std::chrono::steady_clock::now();
        curl_easy_pause(unpause->transfer->easy, CURLPAUSE_CONT);
      }
    } else if (auto* abort = std::get_if<AbortAll>(&command)) {
      std::vector<std::shared_ptr<Transfer>> all;
      for (auto& [raw, t] : active) all.push_back(t);
      for (auto& t : all) finish(t, base::Error(abort->reason));
    }
  }

  void run() {
    for (;;) {
      std::deque<Command> batch;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        batch.swap(commands);
      }
      for (auto& command : batch) handle(command);
      batch.clear();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = active.find(raw);
        if (it == active.end()) continue;
        auto t = it->second;
        const CURLcode code = msg->data.result;
        if (code == CURLE_OK) {
          deliver_head(*t);
          finish(t, std::nullopt);
        } else {
          finish(t, transfer_error(*t, code));
        }
      }
      curl_multi_poll(multi, nullptr, 0, expire_idle(), nullptr);
    }
    std::vector<std::shared_ptr<Transfer>> all;
    for (auto& [raw, t] : active) all.push_back(t);
    for (auto& t : all) finish(t, base::Error("client closed"));
  }

  // Fails the transfers that received nothing for their idle limit (a reader that holds a
  // transfer paused does not count against it); returns how long the poll may sleep.
  int expire_idle() {
    const auto now = std::chrono::steady_clock::now();
    auto sleep = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<Transfer>> expired;
    for (auto& [raw, t] : active) {
      if (t->idle_limit.count() <= 0 || t->paused.load()) continue;
      const auto due = t->last_activity + t->idle_limit;
      if (due <= now) {
        expired.push_back(t);
      } else {
        sleep = std::min(sleep, std::chrono::ceil<std::chrono::milliseconds>(due - now));
      }
    }
    for (auto& t : expired) {
      finish(t, base::Error(fmt::format("no data from the server for {} ms", t->idle_limit.count())));
    }
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(sleep.count(), 1));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_activity = std::chrono::steady_clock::now();
    const size_t n = size * count;
    std::string_view line(data, n);
    if (t.head_sent) return n;  // trailers
    if (line.starts_with("HTTP/")) {
      t.head = {};
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        unsigned code = 0;
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + static_cast<unsigned>(line[i] - '0');
        }
        t.head.status = static_cast<std::uint16_t>(code);
      }
      return n;
    }
    if (trim(line).empty()) {
      // The end of a header block: an informational one is followed by the real head, and so is
      // a redirect that libcurl follows.
      if (t.follows_redirects && (t.head.status == 301 || t.head.status == 302 || t.head.status == 303 ||
                                  t.head.status == 307 || t.head.status == 308)) {
        for (const auto& [name, value] : t.head.headers)
          if (name == "location" && !value.empty()) return n;
      }
      if (t.head.status >= 200 || t.head.status == 0) deliver_head(t);
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.head.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = std::chrono::steady_clock::now();
    deliver_head(t);
    if (t.max_body != 0 && t.received + n > t.max_body) {
      t.over_cap = true;
      return 0;  // fails the transfer with a write error
    }
    // Marked before the attempt, so a reader that empties the queue meanwhile sees the mark.
    t.paused = true;
    if (t.chunk_tx.try_send(std::string(data, n))) {
      t.paused = false;
      t.received += n;
      return n;
    }
    return CURL_WRITEFUNC_PAUSE;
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

void TransferRef::reset() {
  if (core_ && transfer_) core_->post(Remove{std::move(transfer_)});
  transfer_.reset();
  core_.reset();
}

}  // namespace detail

asio::awaitable<base::Result<std::optional<std::string>>> HttpBody::next() {
  auto* t = transfer_.get();
  if (!t) co_return base::fail("cancelled");
  auto receiving = t->chunk_rx.receive();
  auto got = co_await std::move(receiving);
  if (got) {
    if (t->paused.load()) {
      transfer_.core()->post(detail::Unpause{transfer_.shared()});
    }
    co_return std::optional<std::string>(std::move(*got));
  }
  std::lock_guard lock(t->mutex);
  if (t->failure) co_return base::fail(*t->failure);
  co_return std::optional<std::string>();
}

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

void HttpClient::abort_all(std::string reason) { core_->post(detail::AbortAll{std::move(reason)}); }

asio::awaitable<base::Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto t = std::make_shared<detail::Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) co_return base::fail("curl_easy_init failed");
  t->url = std::move(request.url);
  t->method = std::move(request.method);
  t->body = std::move(request.body);
  t->max_body = options_.max_body_bytes;

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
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
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    if (t->method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_lines);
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
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  t->idle_limit = options_.read_idle_timeout;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::ClientCore::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::ClientCore::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  auto [head_tx, head_rx] = base::OneShot<base::Result<ResponseHead>>::create(executor);
  auto [chunk_tx, chunk_rx] = base::Channel<std::string>::create(executor, kChunkQueue);
  t->head_tx.emplace(std::move(head_tx));
  t->chunk_tx = std::move(chunk_tx);
  t->chunk_rx = std::move(chunk_rx);

  detail::TransferRef ref(core_, t);
  core_->post(detail::Add{t});
  t.reset();
  auto receiving = head_rx.receive();
  auto head = co_await std::move(receiving);
  if (!head) co_return base::fail("client closed");
  if (!*head) co_return base::fail(std::move(head->error()));
  HttpResponse response{std::move(**head), HttpBody(std::move(ref))};
  co_return response;
}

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
