// JSON-RPC 2.0 over a line transport: the part of the Agent Client Protocol that does not depend
// on which side we play.
//
// Outgoing requests get an integer id and exactly one awaited reply each; when the peer's stream
// ends, every request still waiting fails with -32603 "Internal error", data "server shut down
// unexpectedly", and so does every later request. Each incoming request runs in a task of its own
// while reading goes on, so a slow handler holds up nobody else; its result, or its error, goes
// back under the request's id exactly as the peer wrote it (null, number or string). Incoming
// notifications start their tasks in arrival order. Lines that are not a JSON-RPC message, and
// responses to ids we never sent, are logged and skipped.
//
// Only the envelope is read here (jsonrpc, id, method, params, result, error); params and results
// stay raw JSON text until a handler asks for its record, so a relay can pass them on byte for
// byte.
//
// Handler errors on the wire: a base::Error with a code becomes {code, message, data}, where data
// is Error::data when that holds JSON text (a JSON string of it otherwise) and is left out when
// empty; an Error without a code becomes -32603 "Internal error" with the message as a JSON string
// in data.
//
// Thread safety: none; a connection belongs to one executor (an io_context run by one thread, or
// a strand) and every call, handler and observer runs there. Other threads reach it by posting
// to that executor. Nothing on the per-message path takes a lock. The one exception is opted into
// with share_writer(): other threads may then send notifications themselves
// (notify_from_any_thread), and every line written, whoever writes it, takes the output's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acp/line_transport.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/json_record.h"

namespace acp {

using base::json::RawJson;

// Which way a line crossed the connection.
enum class Direction { incoming, outgoing };

// The params of an outgoing message, written straight into the outgoing line. It refers to the
// caller's value, which must outlive the request() or notify() call it is given to (not the reply).
class ParamsWriter {
 public:
  ParamsWriter() = default;  // no "params" member at all

  template <class R>
  static ParamsWriter record(const R& value) {
    return ParamsWriter(&value, [](const void* v, std::string& out) {
      base::json::write_record(*static_cast<const R*>(v), out);
    });
  }
  // Raw JSON text as it stands; an empty text leaves "params" out.
  static ParamsWriter raw(const RawJson& value) {
    if (value.text.empty()) return ParamsWriter();
    return ParamsWriter(&value, [](const void* v, std::string& out) { out.append(static_cast<const RawJson*>(v)->text); });
  }

  bool empty() const { return fn_ == nullptr; }
  void write(std::string& out) const { fn_(value_, out); }

 private:
  ParamsWriter(const void* value, void (*fn)(const void*, std::string&)) : value_(value), fn_(fn) {}
  const void* value_ = nullptr;
  void (*fn_)(const void*, std::string&) = nullptr;
};

// What the connection calls for incoming messages. `method` is the method as it came on the wire;
// `params` the exact params text (empty when the message had none).
class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  virtual boost::asio::awaitable<base::Result<RawJson>> handle_request(std::string method, RawJson params) = 0;
  // An error is logged; notifications are never answered.
  virtual boost::asio::awaitable<base::Status> handle_notification(std::string method, RawJson params) = 0;
};

class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
 public:
  // Every line that crosses the connection, with its direction and exact text (no line feed). The
  // view is valid only during the call, which must not block: copy what is kept.
  using TrafficObserver = std::function<void(Direction, std::string_view line)>;

  // Takes ownership of both descriptors. Nothing is read until run() is awaited; lines written
  // before that are queued and sent.
  static base::Result<std::shared_ptr<RpcConnection>> open(boost::asio::any_io_executor ex, int in_fd, int out_fd,
                                                           std::shared_ptr<RpcHandler> handler);
  ~RpcConnection();

  // The connection's input work: reads and dispatches until the input ends (success) or reading or
  // writing fails (the error). Awaited once. When it returns, waiting requests have failed and the
  // handler is released once its running tasks have finished (which breaks a handler -> connection
  // ownership cycle); lines written afterwards, such as late responses, still go out.
  boost::asio::awaitable<base::Status> run();

  // Sends a request and waits for its reply: the result's raw text ("null" when the peer sent
  // none), or the peer's error. `method` goes on the wire as given. A cancelled wait fails with
  // "cancelled"; a reply that comes later is then dropped.
  boost::asio::awaitable<base::Result<RawJson>> request(std::string_view method, ParamsWriter params);

  // Queues a notification; never waits. Fails only when the output is broken or closed.
  base::Status notify(std::string_view method, ParamsWriter params);

  // From now on notify_from_any_thread() may be called on other threads. Called on the
  // connection's executor before another thread first uses it.
  void share_writer();
  // notify() for any thread, once share_writer() has been called: the line goes into the one
  // outgoing order with everything else written (and to the observers, which are then called on
  // the calling thread, under the output's lock). Fails when the output is broken or closed.
  base::Status notify_from_any_thread(std::string_view method, ParamsWriter params);

  std::uint64_t subscribe(TrafficObserver observer);
  void unsubscribe(std::uint64_t subscription);

  // Completes when everything written so far has reached the pipe.
  boost::asio::awaitable<base::Status> drain();

  // Closes both streams now; waiting and later requests fail as if the peer had gone, later
  // notifications and responses fail with "connection closed". Lines not yet written are dropped:
  // drain() first to keep them.
  void close();

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  class Reader;
  struct Job;
  struct ParkedWorker;

  RpcConnection(boost::asio::any_io_executor ex, std::unique_ptr<LineTransport> transport,
                std::shared_ptr<RpcHandler> handler);

  void on_line(std::string_view line);
  void start_job(Job job);
  static boost::asio::awaitable<void> work(std::shared_ptr<RpcConnection> self, std::shared_ptr<RpcHandler> handler,
                                           Job job);
  void stop_serving();
  void dispatch_response(std::string_view id, RawJson result, RawJson error);
  void send_response(std::string_view id, const base::Result<RawJson>& outcome);
  template <class Fill>
  base::Status write_line(Fill&& fill);
  void fail_pending();
  void cancel_pending(std::int64_t id);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<LineTransport> transport_;
  std::shared_ptr<RpcHandler> handler_;
  std::unordered_map<std::int64_t, base::detail::Waiter<void(base::Result<RawJson>)>> pending_;
  std::int64_t next_id_ = 0;
  // Tasks that have served their message and wait for the next one: starting a task for every
  // message would cost a trip through the event loop each, even for handlers that never wait.
  std::vector<ParkedWorker> parked_;
  bool input_ended_ = false;
  bool closed_ = false;
  std::vector<std::pair<std::uint64_t, TrafficObserver>> observers_;
  std::uint64_t next_subscription_ = 1;
};

}  // namespace acp
