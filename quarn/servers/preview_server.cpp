/*
 * Answers the preview server's HTTP requests and passes accepted addresses on to the windows.
 * run_preview_server records the port, then serves until shutdown, giving each request to
 * handle_preview_request, which checks the bearer token, then the path, then the method. For
 * open-preview the body is read and parsed, preview_address accepts or refuses the url, and the
 * context's emit callback receives the result. Requests share only the context, which they read
 * and do not change. access_line and duration_text produce the log line for a finished request.
 */
#include "quarn/servers/preview_server.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>


#include "base/json_record.h"
#include "quarn/framework/log.h"
#include "quarn/servers/port_manager.h"

// Ties the JSON keys to the struct's members for read_record. The specialisation has to stand
// before the first use of the record type with the JSON helpers, hence its place above the
// server's namespace.
template <>
struct base::json::RecordTable<quarn::servers::OpenPreviewRequest> {
  static constexpr std::string_view name = "OpenPreviewRequest";
  static constexpr auto fields = std::make_tuple(base::json::field("url", &quarn::servers::OpenPreviewRequest::url),
                                                 base::json::field("title", &quarn::servers::OpenPreviewRequest::title));
};

template <>
struct base::json::RecordTable<quarn::servers::OpenPreviewResponse> {
  static constexpr std::string_view name = "OpenPreviewResponse";
  static constexpr auto fields =
      std::make_tuple(base::json::field("success", &quarn::servers::OpenPreviewResponse::success),
                      base::json::field("message", &quarn::servers::OpenPreviewResponse::message));
};

namespace quarn::servers {

namespace asio = boost::asio;
namespace log = framework::log;
using quarn_http::IncomingRequest;
using quarn_http::OutgoingResponse;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// A reply without a body, such as the 404, carries no content-type.
OutgoingResponse text_reply(std::uint16_t status, std::string body) {
  OutgoingResponse out{status, {}, std::move(body)};
  if (!out.body.empty()) out.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  return out;
}

// `body` must already be serialised JSON; it is sent as it stands.
OutgoingResponse json_reply(std::uint16_t status, std::string body) {
  return OutgoingResponse{status, {{"content-type", "application/json"}}, std::move(body)};
}

// The first segment of the request target's path.
std::string_view first_segment(std::string_view target) {
  // The query goes first, so a slash inside it cannot be taken for a path separator:
  // "/health?next=/a" gives "health". Extra leading slashes are skipped, and "/" gives an empty
  // segment, which matches no route.
  target = target.substr(0, target.find_first_of("?#"));
  while (target.starts_with('/')) target.remove_prefix(1);
  return target.substr(0, target.find('/'));
}

// "Some(\"title\")" or "None", as the arrival line shows the title.
std::string shown_title(const std::optional<std::string>& title) {
  if (!title) return "None";
  // Dumping as JSON escapes quotes and line breaks, so a title stays on one log line. The
  // `replace` handler matters because dump would otherwise throw on invalid UTF-8.
  return fmt::format("Some({})", nlohmann::json(*title).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A missing header shows as "-" in quotes. The version is held as major times ten plus minor, so
// 11 prints as 1.1. The query string is left out of the logged target.
std::string access_line(const IncomingRequest& request, std::uint16_t status, std::chrono::nanoseconds took) {
  const auto header = [&](std::string_view name) {
    auto v = quarn_http::header_value(request.headers, name);
    return v ? fmt::format("\"{}\"", *v) : std::string("\"-\"");
  };
  return fmt::format("{} \"{} {} HTTP/{}.{}\" {} {} {} {}", request.peer.empty() ? "-" : request.peer,
                     request.method, request.target.substr(0, request.target.find('?')), request.version / 10,
                     request.version % 10, status, header("referer"), header("user-agent"), duration_text(took));
}

// Works on the caller's request by reference, so the caller must keep it alive until this
// coroutine ends. The type is checked before the body is read, which spares reading a body that
// would be refused anyway.
asio::awaitable<OutgoingResponse> open_preview(IncomingRequest& request, const PreviewServerContext& context) {
  if (auto type = quarn_http::header_value(request.headers, "content-type");
      type && !quarn_http::is_json_content_type(*type)) {
    co_return text_reply(415, "The request's content-type is not supported");
  }
  auto reading = request.read_body();
  auto body = co_await std::move(reading);
  if (!body) {
    // The HTTP layer reports an oversized body only through its message, so this text must match
    // it exactly; any other wording turns the 413 into a 400.
    const bool too_big = body.error().message == "body limit exceeded";
    co_return text_reply(too_big ? 413 : 400, fmt::format("Failed to read the request body: {}", body.error().message));
  }
  auto parsed = base::json::read_record<OpenPreviewRequest>(*body);
  if (!parsed) co_return text_reply(400, fmt::format("Request body deserialize error: {}", parsed.error().message));

  // The title is used for this log line only; emit gets just the address.
  log::info(kPreviewTarget, "[PreviewServer] Received open preview request: url={}, title={}", parsed->url,
            shown_title(parsed->title));
  const auto address = preview_address(parsed->url);
  if (!address) {
    OpenPreviewResponse refused{false, fmt::format("Unsupported URL: {} (an http, https or file address is needed)",
                                                   parsed->url)};
    co_return json_reply(400, base::json::write_record(refused));
  }
  OpenPreviewResponse reply;
  if (auto s = context.emit(*address); s) {
    log::info(kPreviewTarget, "[PreviewServer] Event emitted successfully");
    reply = {true, fmt::format("Preview opened for: {}", *address)};
  } else {
    log::error(kPreviewTarget, "[PreviewServer] Failed to emit open-browser-url event: {}", s.error().message);
    reply = {false, fmt::format("Failed to emit event: {}", s.error().message)};
  }
  co_return json_reply(200, base::json::write_record(reply));
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds took) {
  // A negative duration counts as zero and prints as "0ns".
  const std::uint64_t ns = took.count() < 0 ? 0 : static_cast<std::uint64_t>(took.count());
  struct Unit {
    std::uint64_t size;  // in nanoseconds
    int digits;          // of a fraction of it, down to nanoseconds
    const char* name;
  };
  // Ordered from largest to smallest, because the loop takes the first unit that fits. `digits`
  // must be the number of zeros in `size`, or the decimals would be padded wrongly.
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size) continue;
    // Padding keeps the zeros after the point: 1000042 ns leaves a remainder of 42, written
    // "000042", so the result is 1.000042ms and not 1.42ms. For 12500 ns the remainder "500" is
    // trimmed to "5", giving 12.5µs.
    std::string fraction = fmt::format("{:0{}}", ns % u.size, u.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // A whole number of units has lost all its zeros by now, so the point is left out too: 2000000
    // ns is "2ms".
    if (fraction.empty()) return fmt::format("{}{}", ns / u.size, u.name);
    return fmt::format("{}.{}{}", ns / u.size, fraction, u.name);
  }
  return fmt::format("{}ns", ns);
}

// The control-character test reads bytes as unsigned; as signed chars, UTF-8 bytes of 0x80 and
// above would be negative and be refused as control characters.
std::optional<std::string> preview_address(std::string_view url) {
  // Agents write file addresses with plain blanks in them, so no strict URI grammar here: the
  // scheme decides, and control characters are never passed on.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto scheme = lower(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https" && scheme != "file") return std::nullopt;
    if (scheme != "file" && url.size() == scheme_end + 3) return std::nullopt;  // no host
    return std::string(url);
  }
  // "localhost:3000", "127.0.0.1:8080/app": a host, a colon and a port of digits.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto port_end = url.find_first_of("/?#", colon + 1);
  const auto port = url.substr(colon + 1, port_end == std::string_view::npos ? url.size() : port_end - colon - 1);
  // No port needs more than five digits. Together with the digit test this turns away other
  // schemes written without slashes, such as "mailto:someone".
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  // Makes sure the colon really ends a host: in "example.com/x:80" it belongs to the path, and an
  // "@" before it would mean user information.
  if (url.substr(0, colon).find_first_of(" /?#@") != std::string_view::npos) return std::nullopt;
  return fmt::format("http://{}", url);
}

// Takes the request by value so that it lives in this coroutine's frame while open_preview uses it
// by reference; `context` must be kept alive by the caller. The token is checked before the path,
// so a caller without it gets 401 even for an unknown path.
asio::awaitable<OutgoingResponse> handle_preview_request(IncomingRequest request, const PreviewServerContext& context) {
  if (!quarn_http::bearer_matches(request.headers, context.token)) co_return text_reply(401, "Unauthorized");
  const auto segment = first_segment(request.target);
  if (segment == "open-preview") {
    if (request.method != "POST") co_return text_reply(405, "HTTP method not allowed");
    auto handled = open_preview(request, context);
    auto out = co_await std::move(handled);
    co_return out;
  }
  if (segment == "health") {
    if (request.method != "GET") co_return text_reply(405, "HTTP method not allowed");
    co_return json_reply(200, "\"OK\"");
  }
  co_return text_reply(404, "");
}

asio::awaitable<base::Status> run_preview_server(quarn_http::LoopbackListener listener, PreviewServerContext context,
                                                 base::CancelToken shutdown) {
  // Read before the listener is moved into serve_http below. The listener is already bound here,
  // so the port can be published at once.
  const std::uint16_t port = listener.port;
  set_preview_port(port);
  log::info(kPreviewTarget, "[PreviewServer] Server is running on http://127.0.0.1:{}", port);
  quarn_http::ServerOptions options;
  // Ties the limit to the 413 in open_preview: a larger body makes read_body fail there.
  options.max_body_bytes = kPreviewBodyLimit;
  options.shutdown_deadline = std::chrono::milliseconds(2000);
  options.access_log = [](const IncomingRequest& request, std::uint16_t status, std::chrono::nanoseconds took) {
    // The line is passed as an argument, not as the format string, so braces in a target or
    // User-Agent are printed as they are.
    log::info("preview_server", "{}", access_line(request, status, took));
  };
  // Shared ownership lets every copy of the handler refer to the same context, and keeps it alive
  // as long as one of them exists.
  auto shared = std::make_shared<PreviewServerContext>(std::move(context));
  // A lambda coroutine's captures live in the lambda object, not in the coroutine's frame, so the
  // handler has to outlive the requests it has started.
  quarn_http::RequestHandler handler = [shared](IncomingRequest request) -> asio::awaitable<OutgoingResponse> {
    auto handling = handle_preview_request(std::move(request), *shared);
    auto out = co_await std::move(handling);
    co_return out;
  };
  auto serving = quarn_http::serve_http(std::move(listener), std::move(options), std::move(handler), shutdown);
  auto outcome = co_await std::move(serving);
  // The failure is logged here with the port and also returned, so the caller can still react to
  // it.
  if (!outcome) log::error(kPreviewTarget, "error serving 127.0.0.1:{}: {}", port, outcome.error().message);
  co_return outcome;
}

}  // namespace quarn::servers
