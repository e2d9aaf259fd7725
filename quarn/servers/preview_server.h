// The preview server: a loopback HTTP server through which the built-in MCP endpoint asks the
// window to open a page in the web UI's browser tab.
//
//   POST /open-preview  {"url", "title"?}  -> 200 {"success", "message"}; the event
//                                             "open-browser-url" with the url goes to every window
//   GET  /health                           -> 200 "OK" (a JSON string)
//
// A path matches on its first segment. Every request needs "Authorization: Bearer <token>" with
// the run's secret (401 otherwise), besides the loopback Host and the absence of an Origin header
// that every loopback server of ours requires (403): the server is for the MCP endpoint of this
// run, not for web pages, so there is no cross-origin access. The url must be an http, https or
// file address; a "host:port" address such as localhost:3000 is taken as http. A body is at most
// kPreviewBodyLimit bytes.
//
// Refusals: 404 (empty body) for another first segment, 405 "HTTP method not allowed", 415 "The
// request's content-type is not supported" (a missing Content-Type is read as JSON), 400 "Request
// body deserialize error: <cause>", 400 {"success": false, ...} for an address of another kind,
// 413 for a body over the limit.
//
// Every request, the toolkit's own refusals (Host, Origin) included, gets one access-log line at
// info level on the target "preview_server": the client's address and port, the request line, the
// status, the Referer and User-Agent, and the time it took (duration_text).
//
// Thread safety: the handler keeps no state; requests are served in parallel.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/server.h"

namespace quarn::servers {

inline constexpr std::size_t kPreviewBodyLimit = 64 * 1024;
inline constexpr std::string_view kPreviewTarget = "tarvel_lib::preview_server";

// The body of POST /open-preview.
struct OpenPreviewRequest {
  std::string url;
  std::optional<std::string> title;
};

// Its reply.
struct OpenPreviewResponse {
  bool success = false;
  std::string message;
};

struct PreviewServerContext {
  std::string token;
  // Hands the url to the windows ("open-browser-url").
  std::function<base::Status(const std::string& url)> emit;
};

// The url as the browser tab gets it, or nothing when it is not an http, https or file address
// (nor a "host:port" one, which gets "http://").
std::optional<std::string> preview_address(std::string_view url);

// A duration as a decimal number in the largest unit that keeps it at 1 or more (ns, µs, ms or
// s), with as many decimals as it needs and no trailing zeros: "850ns", "12.5µs", "1.000042ms".
std::string duration_text(std::chrono::nanoseconds took);

// One request of the preview server.
boost::asio::awaitable<quarn_http::OutgoingResponse> handle_preview_request(quarn_http::IncomingRequest request,
                                                                          const PreviewServerContext& context);

// Serves `listener` until `shutdown`; records the port in PortCache first.
boost::asio::awaitable<base::Status> run_preview_server(quarn_http::LoopbackListener listener,
                                                        PreviewServerContext context, base::CancelToken shutdown);

}  // namespace quarn::servers
