#include "acp/rpc_connection.h"

#include <charconv>
#include <exception>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "acp/rpc_error.h"

namespace acp {

namespace asio = boost::asio;

namespace {

// The members of a JSON-RPC message, read in one pass. The defaulted raw members tell an absent
// member (empty text) from a null one ("null"); "jsonrpc" is not checked, as no peer we meet
// gets it wrong and rejecting would gain nothing.
struct Envelope {
  RawJson id;
  std::optional<std::string> method;
  RawJson params;
  RawJson result;
  RawJson error;
};

struct WireError {
  std::int64_t code = 0;
  std::string message;
  std::optional<RawJson> data;
};

}  // namespace
}  // namespace acp

template <>
struct base::json::RecordTable<acp::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::make_tuple(
      base::json::defaulted("id", &acp::Envelope::id), base::json::field("method", &acp::Envelope::method),
      base::json::defaulted("params", &acp::Envelope::params), base::json::defaulted("result", &acp::Envelope::result),
      base::json::defaulted("error", &acp::Envelope::error));
};

template <>
struct base::json::RecordTable<acp::WireError> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields =
      std::make_tuple(base::json::field("code", &acp::WireError::code), base::json::field("message", &acp::WireError::message),
                      base::json::field("data", &acp::WireError::data));
};

namespace acp {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  if (auto named = spdlog::get("acp")) return named;
  return spdlog::default_logger();
}

bool is_json_text(std::string_view text) {
  base::json::Reader r(text);
  return r.skip_value().has_value() && r.finish().has_value();
}

void append_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Method names are plain ASCII in practice; the escaping writer handles whatever else comes.
void append_string(std::string_view s, std::string& out) { base::json::write_string(s, out); }

void append_error_object(const base::Error& e, std::string& out) {
  out.append("{\"code\":");
  if (e.code) {
    append_int(*e.code, out);
    out.append(",\"message\":");
    append_string(e.message, out);
    if (!e.data.empty()) {
      out.append(",\"data\":");
      if (is_json_text(e.data)) {
        out.append(e.data);
      } else {
        append_string(e.data, out);
      }
    }
  } else {
    append_int(kInternalError, out);
    out.append(",\"message\":\"Internal error\",\"data\":");
    append_string(e.message, out);
  }
  out.push_back('}');
}

// A notification in the form our writer and the SDK's write one,
// {"jsonrpc":"2.0","method":"<plain text>","params":<value>} and nothing after it: read here
// without the record reader's bookkeeping, as the stream of session updates comes. Anything else
// (another order, an id, white space, a fault in the method or the params) is left to the record
// reader, which reads this form to the same envelope.
bool read_plain_notification(std::string_view line, Envelope& env) {
  constexpr std::string_view head = R"({"jsonrpc":"2.0","method":)";
  constexpr std::string_view params_key = R"(,"params":)";
  if (!line.starts_with(head) || line.size() == head.size() || line[head.size()] != '"') return false;
  const std::string_view from_method = line.substr(head.size());
  base::json::Reader method_reader(from_method);
  std::string scratch;
  auto method = method_reader.scan_string(scratch);  // unescaped, as the record reader reads it
  if (!method) return false;
  const std::string_view after_method = from_method.substr(method_reader.offset());
  if (!after_method.starts_with(params_key)) return false;
  const std::string_view from_params = after_method.substr(params_key.size());
  base::json::Reader params_reader(from_params);
  auto params = params_reader.skip_value();
  if (!params || from_params.substr(params_reader.offset()) != "}") return false;
  env.method.emplace(*method);
  env.params.text.assign(*params);
  return true;
}

std::optional<std::int64_t> parse_id(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// One incoming request or notification for a task to serve.
struct RpcConnection::Job {
  bool is_request = false;
  std::string id;  // the request's id exactly as the peer wrote it
  std::string method;
  RawJson params;
};

// A task waiting for its next message. It holds neither the connection nor the handler: run()
// keeps both alive while messages can come, and drops whoever is still parked when it ends.
struct RpcConnection::ParkedWorker {
  asio::any_completion_handler<void(Job)> resume;
};

namespace {
// Parked tasks beyond this many end instead: a burst of slow requests should not leave a crowd.
constexpr std::size_t kMaxParkedWorkers = 8;
}  // namespace

class RpcConnection::Reader : public LineSink {
 public:
  explicit Reader(RpcConnection& c) : c_(c) {}
  void on_line(std::string_view line) override { c_.on_line(line); }

 private:
  RpcConnection& c_;
};

base::Result<std::shared_ptr<RpcConnection>> RpcConnection::open(asio::any_io_executor ex, int in_fd, int out_fd,
                                                                 std::shared_ptr<RpcHandler> handler) {
  auto transport = LineTransport::open(ex, in_fd, out_fd);
  if (!transport) return base::fail(std::move(transport.error()));
  return std::shared_ptr<RpcConnection>(new RpcConnection(std::move(ex), std::move(*transport), std::move(handler)));
}

RpcConnection::RpcConnection(asio::any_io_executor ex, std::unique_ptr<LineTransport> transport,
                             std::shared_ptr<RpcHandler> handler)
    : executor_(std::move(ex)), transport_(std::move(transport)), handler_(std::move(handler)) {}

RpcConnection::~RpcConnection() = default;

asio::awaitable<base::Status> RpcConnection::run() {
  auto self = shared_from_this();
  // Serving ends with this frame, also when it is destroyed unfinished with its io_context.
  struct StopServing {
    RpcConnection* connection;
    ~StopServing() { connection->stop_serving(); }
  } stop_serving_guard{this};
  Reader reader(*this);
  auto status = co_await transport_->read_lines(reader);
  stop_serving();
  fail_pending();
  // Running handler tasks hold their own reference; no new ones can start.
  handler_.reset();
  co_return status;
}

void RpcConnection::on_line(std::string_view line) {
  for (std::size_t i = 0; i < observers_.size(); ++i) observers_[i].second(Direction::incoming, line);

  // The record reader would also take an array as a positional record; a message is an object.
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] != '{') {
    logger()->warn("acp: skipped a line that is not a JSON-RPC message object");
    return;
  }
  if (Envelope plain; read_plain_notification(line, plain)) {
    start_job(Job{false, std::string(), std::move(*plain.method), std::move(plain.params)});
    return;
  }
  auto env = base::json::read_record<Envelope>(line);
  if (!env) {
    // The line itself is not logged: it may carry credentials.
    logger()->warn("acp: skipped a malformed message: {}", env.error().message);
    return;
  }
  if (env->method) {
    start_job(Job{!env->id.text.empty(), std::move(env->id.text), std::move(*env->method), std::move(env->params)});
    return;
  }
  if (!env->id.text.empty()) {
    dispatch_response(env->id.text, std::move(env->result), std::move(env->error));
    return;
  }
  logger()->warn("acp: skipped a message with neither method nor id");
}

void RpcConnection::start_job(Job job) {
  if (!parked_.empty()) {
    // The parked task runs the job right here, until it waits for something or parks again.
    auto resume = std::move(parked_.back().resume);
    parked_.pop_back();
    std::move(resume)(std::move(job));
    return;
  }
  asio::co_spawn(executor_, work(shared_from_this(), handler_, std::move(job)), asio::detached);
}

asio::awaitable<void> RpcConnection::work(std::shared_ptr<RpcConnection> self, std::shared_ptr<RpcHandler> handler,
                                          Job job) {
  RpcConnection* const connection = self.get();
  for (;;) {
    if (job.is_request) {
      base::Result<RawJson> outcome = base::fail(internal_error("no outcome"));
      try {
        // Made in a statement of its own: g++ 12 may destroy argument temporaries of a coroutine
        // called inside a co_await expression twice.
        auto handling = handler->handle_request(std::move(job.method), std::move(job.params));
        outcome = co_await std::move(handling);
      } catch (const std::exception& e) {
        outcome = base::fail(internal_error(e.what()));
      }
      self->send_response(job.id, outcome);
    } else {
      base::Status outcome;
      const std::string method = job.method;
      try {
        auto handling = handler->handle_notification(std::move(job.method), std::move(job.params));
        outcome = co_await std::move(handling);
      } catch (const std::exception& e) {
        outcome = base::fail(internal_error(e.what()));
      }
      if (!outcome) logger()->warn("acp: handling notification {} failed: {}", method, outcome.error().message);
    }
    if (connection->input_ended_ || connection->parked_.size() >= kMaxParkedWorkers) co_return;
    // Reading goes on (run() holds the connection and the handler), so letting go here is safe.
    self.reset();
    handler.reset();
    auto park = [connection](auto resume) {
      connection->parked_.push_back(ParkedWorker{asio::any_completion_handler<void(Job)>(std::move(resume))});
    };
    auto next = asio::async_initiate<const asio::use_awaitable_t<>, void(Job)>(park, asio::use_awaitable);
    job = co_await std::move(next);
    self = connection->shared_from_this();
    handler = connection->handler_;
  }
}

void RpcConnection::stop_serving() {
  input_ended_ = true;
  // Their frames go with the handlers; nothing in them refers to the connection any longer.
  auto parked = std::move(parked_);
  parked_.clear();
}

void RpcConnection::dispatch_response(std::string_view id_text, RawJson result, RawJson error) {
  const auto id = parse_id(id_text);
  auto it = id ? pending_.find(*id) : pending_.end();
  if (it == pending_.end()) {
    logger()->warn("acp: response to unknown request {}", id_text);
    return;
  }
  auto node = pending_.extract(it);
  base::Result<RawJson> outcome = RawJson{};
  if (!error.text.empty() && error.text != "null") {
    auto e = base::json::read_record<WireError>(error.text);
    if (!e) {
      outcome = base::fail(internal_error("invalid error object: " + e.error().message));
    } else if (e->code < INT32_MIN || e->code > INT32_MAX) {
      outcome = base::fail(internal_error("error code out of range"));
    } else {
      outcome = base::fail(base::Error(static_cast<std::int32_t>(e->code), std::move(e->message),
                                       e->data ? std::move(e->data->text) : std::string()));
    }
  } else {
    outcome = result.text.empty() ? RawJson{"null"} : std::move(result);
  }
  // The requester resumes right here, before the next line is read: its next request then goes
  // out without another trip through the event loop.
  std::move(node.mapped()).complete_here(std::move(outcome));
}

template <class Fill>
base::Status RpcConnection::write_line(Fill&& fill) {
  if (closed_) return base::fail("connection closed");
  if (const auto& broken = transport_->write_error()) return base::fail(*broken);
  auto slot = transport_->begin_line();
  fill(slot.buffer);
  const std::string_view line = transport_->end_line(slot);
  for (std::size_t i = 0; i < observers_.size(); ++i) observers_[i].second(Direction::outgoing, line);
  if (const auto& broken = transport_->write_error()) return base::fail(*broken);
  return {};
}

void RpcConnection::send_response(std::string_view id, const base::Result<RawJson>& outcome) {
  auto written = write_line([&](std::string& out) {
    out.append("{\"jsonrpc\":\"2.0\",\"id\":");
    out.append(id);
    if (outcome) {
      out.append(",\"result\":");
      out.append(outcome->text.empty() ? std::string_view("null") : std::string_view(outcome->text));
    } else {
      out.append(",\"error\":");
      append_error_object(outcome.error(), out);
    }
    out.push_back('}');
  });
  if (!written) logger()->warn("acp: response to request {} not sent: {}", id, written.error().message);
}

asio::awaitable<base::Result<RawJson>> RpcConnection::request(std::string_view method, ParamsWriter params) {
  if (input_ended_ || closed_) co_return base::fail(connection_closed());
  const std::int64_t id = next_id_++;
  auto written = write_line([&](std::string& out) {
    out.append("{\"jsonrpc\":\"2.0\",\"id\":");
    append_int(id, out);
    out.append(",\"method\":");
    append_string(method, out);
    if (!params.empty()) {
      out.append(",\"params\":");
      params.write(out);
    }
    out.push_back('}');
  });
  if (!written) co_return base::fail(connection_closed());
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(base::Result<RawJson>)>(
      [this, id](auto handler) {
        auto [it, inserted] = pending_.emplace(
            std::piecewise_construct, std::forward_as_tuple(id),
            std::forward_as_tuple(base::detail::tracked_executor(handler, executor_), std::move(handler)));
        (void)inserted;
        // The type-erased handler forwards the caller's cancellation to a slot of its own.
        auto slot = it->second.handler.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
            auto self = weak.lock();
            if (self && base::detail::is_cancel(type)) self->cancel_pending(id);
          });
        }
      },
      asio::use_awaitable);
}

namespace {
void write_notification(std::string_view method, const ParamsWriter& params, std::string& out) {
  out.append("{\"jsonrpc\":\"2.0\",\"method\":");
  append_string(method, out);
  if (!params.empty()) {
    out.append(",\"params\":");
    params.write(out);
  }
  out.push_back('}');
}
}  // namespace

base::Status RpcConnection::notify(std::string_view method, ParamsWriter params) {
  return write_line([&](std::string& out) { write_notification(method, params, out); });
}

void RpcConnection::share_writer() { transport_->share_output(); }

base::Status RpcConnection::notify_from_any_thread(std::string_view method, ParamsWriter params) {
  // `closed_` belongs to the owner's thread; a closed connection has closed its transport, which
  // writable() reads under the lock.
  auto slot = transport_->begin_line();
  if (!transport_->writable(slot)) {
    if (const auto& broken = transport_->write_error()) return base::fail(*broken);
    return base::fail("connection closed");
  }
  write_notification(method, params, slot.buffer);
  auto line = transport_->end_line_elsewhere(slot);
  if (!line) return base::fail(std::move(line.error()));
  for (std::size_t i = 0; i < observers_.size(); ++i) observers_[i].second(Direction::outgoing, *line);
  return {};
}

void RpcConnection::fail_pending() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, waiter] : pending) std::move(waiter).complete(base::Result<RawJson>(base::fail(connection_closed())));
}

void RpcConnection::cancel_pending(std::int64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto node = pending_.extract(it);
  std::move(node.mapped()).complete(base::Result<RawJson>(base::fail(base::kChannelCancelled)));
}

std::uint64_t RpcConnection::subscribe(TrafficObserver observer) {
  const auto id = next_subscription_++;
  auto lock = transport_->hold_output();  // other threads' writes call the observers too
  observers_.emplace_back(id, std::move(observer));
  return id;
}

void RpcConnection::unsubscribe(std::uint64_t subscription) {
  auto lock = transport_->hold_output();
  std::erase_if(observers_, [&](const auto& o) { return o.first == subscription; });
}

asio::awaitable<base::Status> RpcConnection::drain() { co_return co_await transport_->drain(); }

void RpcConnection::close() {
  closed_ = true;
  transport_->close();
  fail_pending();
}

}  // namespace acp
