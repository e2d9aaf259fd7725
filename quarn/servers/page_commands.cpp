/*
 * Fetches a web page, or reads a local one, and reports its title or a short snapshot.
 * fetch_page_title and take_snapshot both load over HTTP through get_page, which returns decoded
 * text or the step that failed, so that each can word its own message. take_snapshot also accepts
 * file addresses: file_url_path turns them into a path, and the file is read on the blocking pool.
 * The two find titles differently: match_page_title uses a pattern that ignores case and can
 * report that there is none, while snapshot_title does a plain search and returns a fixed text
 * instead.
 */
#include "quarn/servers/page_commands.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "http/client.h"
#include "quarn/framework/log.h"
#include "quarn/framework/runtime.h"
#include "quarn/servers/page_text.h"

namespace quarn::servers {

namespace asio = boost::asio;
namespace log = framework::log;

namespace {

constexpr std::string_view kTarget = "tarvel_lib";
// Counted in bytes, so text with multi-byte characters yields fewer characters than this.
constexpr std::size_t kExcerptBytes = 1000;
// A page is held whole; this only keeps a runaway reply from exhausting memory.
constexpr std::size_t kPageCap = std::size_t{32} << 20;
constexpr long kRedirects = 10;

// `\s` of the title pattern, as Unicode white space (RE2's own `\s` is ASCII only).
constexpr std::string_view kWhite = R"([\s\x{0B}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

// For example "404 Not Found", used both in the log and in the texts returned.
std::string status_text(unsigned status) {
  return fmt::format("{} {}", status, quarn_http::reason_phrase(status));
}

// A response of whatever status. The text stays empty when get_page stops at the status, so test
// the status before using it.
struct Page {
  unsigned status = 0;
  std::string text;
};

// Tells a request that got no response (send) from a body that broke off or could not be read
// (read). A status outside 2xx is not a failure at this level.
struct PageFailure {
  enum class Step { send, read } step;
  std::string message;
};

// The total timeout equals the connect timeout, so a slow connection uses up time that the body
// would otherwise have.
quarn_http::ClientOptions page_client_options(std::chrono::milliseconds timeout) {
  quarn_http::ClientOptions options;
  options.connect_timeout = timeout;
  options.total_timeout = timeout;
  options.max_body_bytes = kPageCap;
  options.max_redirects = kRedirects;
  return options;
}

// GET with the browser's User-Agent; the status, and the body as text.
asio::awaitable<std::expected<Page, PageFailure>> get_page(std::string url, std::chrono::milliseconds timeout,
                                                          std::string_view tag, bool log_status) {
  // Client and response live in this coroutine's frame until the body is read. tag is only a view
  // kept across the waits, so callers pass string literals.
  quarn_http::HttpClient client(page_client_options(timeout));
  quarn_http::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}};
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(PageFailure{PageFailure::Step::send, response.error().message});
  if (log_status) log::info(kTarget, "[{}] Response status: {}", tag, status_text(response->head.status));
  Page page;
  page.status = response->head.status;
  std::string content_type;
  // Without the header content_type stays empty, and charset_of is still asked with that empty
  // string.
  if (auto v = [&]() -> std::optional<std::string> {
        for (const auto& [name, value] : response->head.headers)
          if (name == "content-type") return value;
        return std::nullopt;
      }())
    content_type = *v;
  // A snapshot needs no body for an error status. A title request reads on, so the title of an
  // error page can be returned as the result.
  if (page.status < 200 || page.status >= 300) {
    if (tag == "take_snapshot") co_return page;  // the status alone decides
  }
  auto reading = response->body.read_all();
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(PageFailure{PageFailure::Step::read, body.error().message});
  // From here on sizes refer to the decoded text, which can differ from the number of bytes
  // received.
  page.text = decode_text(*body, charset_of(content_type));
  co_return page;
}

// Gives the value 0 to 15, or -1 for a character that is no hex digit; 'b' gives 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "/a%20b" becomes "/a b" (2 * 16 + 0 = 32, a space), and "%2541"
// becomes "%41" without being decoded again. A plus sign is kept.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. A cut-off "%4" at the end, or a pair such as "%zz", is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The title by plain search: the text between the first "<title"'s ">" and the next "</title>".
std::string snapshot_title(std::string_view html) {
  // Returned in place of a title and shown as such in the snapshot. The search is case-sensitive,
  // so a page with "<TITLE>" gets this text as well.
  constexpr std::string_view kNone = "未找到标题";
  const auto open = html.find("<title");
  if (open == std::string_view::npos) return std::string(kNone);
  const auto close = html.find("</title>", open);
  if (close == std::string_view::npos) return std::string(kNone);
  const auto gt = html.find('>', open);
  // A ">" at or after the closing tag means that the opening tag never ended. The check also keeps
  // the length close - gt - 1 from wrapping below zero.
  if (gt == std::string_view::npos || gt >= close) return std::string(kNone);
  return std::string(base::trim_white_space(html.substr(gt + 1, close - gt - 1)));
}

// Blocks on the disk, so take_snapshot runs it on the blocking pool and not on the coroutine's own
// thread.
base::Result<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("{}: {}", path.empty() ? "(empty path)" : path, std::strerror(errno)));
  std::ostringstream all;
  // An empty file sets the fail bit of all, not the bad bit of in, so it still reads as empty
  // text.
  all << in.rdbuf();
  if (in.bad()) return base::fail(fmt::format("{}: {}", path, std::strerror(errno)));
  std::string text = std::move(all).str();
  // The lossy conversion changes the text exactly when it holds invalid UTF-8, so a difference
  // means the file is binary or in another encoding.
  if (base::lossy_utf8(text) != text) return base::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// Has three outcomes: an error if the pattern does not compile, an empty optional if nothing
// matches, otherwise the title.
base::Result<std::optional<std::string>> match_page_title(std::string_view html) {
  // The lazy group leaves trailing white space to the class after it: "<title> Home </title>"
  // captures "Home". [^<]+ needs at least one character, so "<title></title>" does not match.
  const std::string pattern = fmt::format("(?i)<title[^>]*>{0}*([^<]+?){0}*</title>", kWhite);
  RE2 re(pattern);
  if (!re.ok()) return base::fail(re.error());
  std::string captured;
  if (!RE2::PartialMatch(html, re, &captured)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(base::trim_white_space(captured)));
}

base::Result<std::string> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("file://").size());
  std::string_view authority;
  if (!rest.starts_with('/')) {
    // Without a slash the whole rest is the authority and the path stays empty, which
    // read_text_file later reports as "(empty path)".
    const auto slash = rest.find('/');
    authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!authority.empty() && authority != "localhost")
    return base::fail(fmt::format("a file address on another host ({}) cannot be read", authority));
  // The query is cut before decoding, so an encoded question mark stays in the name: "/a%3Fb?x"
  // gives "/a?b".
  rest = rest.substr(0, rest.find_first_of("?#"));
  return percent_decode(rest);
}

// Returns a view into text, so the caller has to keep text alive while using it.
std::string_view snapshot_excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto seq = base::utf8::sequence_at(text, end);
    // Stops before a sequence that would cross the limit, so no character is split. After 998
    // ASCII bytes, a three-byte character would reach 1001, and the excerpt ends at 998.
    if (end + seq.length > kExcerptBytes) break;
    end += seq.length;
  }
  return text.substr(0, end);
}

asio::awaitable<base::Result<std::string>> fetch_page_title(std::string url) {
  log::info(kTarget, "[fetch_page_title] Fetching title for: {}", url);
  // url is copied, not moved, because the fallback at the end needs it again.
  auto getting = get_page(url, std::chrono::seconds(10), "fetch_page_title", true);
  auto page = co_await std::move(getting);
  if (!page) {
    if (page.error().step == PageFailure::Step::send) {
      log::error(kTarget, "[fetch_page_title] Failed to fetch URL: {}", page.error().message);
      co_return base::fail(fmt::format("Failed to fetch URL: {}", page.error().message));
    }
    log::error(kTarget, "[fetch_page_title] Failed to read response: {}", page.error().message);
    co_return base::fail(fmt::format("Failed to read response: {}", page.error().message));
  }
  log::debug(kTarget, "[fetch_page_title] HTML length: {} bytes", page->text.size());
  auto title = match_page_title(page->text);
  if (!title) {
    log::error(kTarget, "[fetch_page_title] Regex error: {}", title.error().message);
    co_return base::fail(fmt::format("Regex error: {}", title.error().message));
  }
  if (*title) {
    log::info(kTarget, "[fetch_page_title] Extracted title: {}", **title);
    co_return std::move(**title);
  }
  log::warn(kTarget, "[fetch_page_title] No title found, returning hostname");
  // Without an authority and a host there is no name to show, so the address itself becomes the
  // title. The command therefore succeeds even for a page without one.
  if (auto parsed = boost::urls::parse_uri(url); parsed && parsed->has_authority() && !parsed->host().empty())
    co_return std::string(parsed->host());
  co_return url;
}

asio::awaitable<base::Result<std::string>> take_snapshot(framework::Runtime& runtime, std::string url) {
  log::info(kTarget, "[take_snapshot] Taking snapshot for: {}", url);
  std::string normalized;
  if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file://")) {
    normalized = url;
  } else if (url.find(':') != std::string::npos && url.find("://") == std::string::npos) {
    normalized = "http://" + url;
  } else {
    co_return base::fail(fmt::format("Invalid URL format: {}", url));
  }
  log::info(kTarget, "[take_snapshot] Normalized URL: {}", normalized);

  if (normalized.starts_with("file://")) {
    auto path = file_url_path(normalized);
    if (!path) {
      log::error(kTarget, "[take_snapshot] Failed to read file: {}", path.error().message);
      co_return base::fail(fmt::format("[错误] 无法读取文件: {}", path.error().message));
    }
    // Made in a statement of its own: g++ 12 destroys a closure temporary inside co_await twice.
    auto job = asio::co_spawn(
        runtime.blocking_pool(),
        [file = *path]() -> asio::awaitable<base::Result<std::string>> { co_return read_text_file(file); },
        asio::use_awaitable);
    // The closure holds its own copy of the path, and this coroutine is suspended, not blocking
    // its thread, while the pool reads the file.
    auto text = co_await std::move(job);
    if (!text) {
      log::error(kTarget, "[take_snapshot] Failed to read file: {}", text.error().message);
      co_return base::fail(fmt::format("[错误] 无法读取文件: {}", text.error().message));
    }
    log::info(kTarget, "[take_snapshot] Successfully read local file: {} bytes", text->size());
    // The path shown is the decoded one. The size is that of the whole file, although the excerpt
    // may be shorter.
    co_return fmt::format("[成功] 页面已成功加载\n\n文件路径: {}\n内容长度: {} bytes\n\n--- HTML 快照 ---\n{}", *path,
                          text->size(), snapshot_excerpt(*text));
  }

  auto getting = get_page(normalized, std::chrono::seconds(30), "take_snapshot", true);
  auto page = co_await std::move(getting);
  if (!page) {
    if (page.error().step == PageFailure::Step::send) {
      log::error(kTarget, "[take_snapshot] Failed to fetch URL: {}", page.error().message);
      co_return base::fail(fmt::format("[错误] 页面加载失败: {}", page.error().message));
    }
    log::error(kTarget, "[take_snapshot] Failed to read response: {}", page.error().message);
    co_return base::fail(fmt::format("[错误] 读取响应失败: {}", page.error().message));
  }
  // Has to come before the text is used: get_page leaves it empty for these statuses, and the
  // report would otherwise claim a loaded page without content.
  if (page->status < 200 || page->status >= 300)
    co_return base::fail(fmt::format("[错误] 页面加载失败，HTTP 状态码: {}", status_text(page->status)));
  log::info(kTarget, "[take_snapshot] Successfully fetched page: {} bytes", page->text.size());
  // normalized is shown instead of the caller's input, so the reader sees which scheme was used.
  // After redirects it is still the address first requested.
  co_return fmt::format(
      "[成功] 页面已成功加载\n\nURL: {}\n标题: {}\nHTTP 状态: {}\n内容长度: {} bytes\n\n--- HTML 快照（前 1000 字符）---\n{}",
      normalized, snapshot_title(page->text), status_text(page->status), page->text.size(),
      snapshot_excerpt(page->text));
}

}  // namespace quarn::servers
