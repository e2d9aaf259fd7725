// The step between raw JSON-RPC and protocol records, shared by the agent side and the client
// side: reading a record from params (-32602 "Invalid params" when it does not read) and from a
// result, and writing one back. Internal to acp/.
//
// Thread safety: the same as the RpcConnection used.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "acp/rpc_connection.h"
#include "acp/rpc_error.h"
#include "base/json_record.h"

namespace acp::detail {

// Params of a received message as record R. Absent params read as an empty object, so that the
// error names the first missing field.
template <class R>
base::Result<R> read_params(const RawJson& params) {
  auto r = base::json::read_record<R>(params.text.empty() ? std::string_view("{}") : std::string_view(params.text));
  if (!r) r = base::fail(invalid_params(r.error().message));
  return r;
}

// Sends `request` and reads the reply as Resp. A null result reads as an empty object: peers
// answer methods without a result that way as well.
template <class Resp, class Req>
boost::asio::awaitable<base::Result<Resp>> call(std::shared_ptr<RpcConnection> rpc, std::string_view method,
                                                Req request) {
  auto raw = co_await rpc->request(method, ParamsWriter::record(request));
  if (!raw) co_return base::fail(std::move(raw.error()));
  auto response = base::json::read_record<Resp>(raw->text == "null" ? std::string_view("{}") : std::string_view(raw->text));
  if (!response) co_return base::fail(internal_error(response.error().message));
  co_return std::move(*response);
}

// Serves one request: params -> Req, the handler's member function, Resp -> result text.
template <class Req, class Resp, class Handler>
boost::asio::awaitable<base::Result<RawJson>> serve(Handler& handler,
                                                    boost::asio::awaitable<base::Result<Resp>> (Handler::*fn)(Req),
                                                    const RawJson& params) {
  auto request = read_params<Req>(params);
  if (!request) co_return base::fail(std::move(request.error()));
  auto response = co_await (handler.*fn)(std::move(*request));
  if (!response) co_return base::fail(std::move(response.error()));
  RawJson out;
  base::json::write_record(*response, out.text);
  co_return out;
}

inline boost::asio::awaitable<base::Status> failed_notification(base::Error error) {
  co_return base::fail(std::move(error));
}

// Serves one notification: params -> Req, then the handler's member function. Not a coroutine of
// its own: what it returns is the handler's task, so that a stream of notifications costs one
// coroutine frame fewer each (asio keeps two freed frames per thread for reuse; a third frame
// alive at once is a heap allocation every time).
template <class Req, class Handler>
boost::asio::awaitable<base::Status> serve_notification(Handler& handler,
                                                        boost::asio::awaitable<base::Status> (Handler::*fn)(Req),
                                                        const RawJson& params) {
  auto request = read_params<Req>(params);
  if (!request) return failed_notification(std::move(request.error()));
  return (handler.*fn)(std::move(*request));
}

}  // namespace acp::detail
