// Two commands that fetch a page for the web UI:
//   fetch_page_title {url} -> the page's title, else the url's host, else the url itself
//   take_snapshot {url}    -> a text report (in Chinese) on a page or a local HTML file: whether it
//                             loaded, its address, title, status and length, and its first 1000
//                             bytes
// Each call builds its own HTTP client (http and https only, redirects followed) and drops it at
// its end. A `file://` address is read from disk: one scheme and an empty or "localhost"
// authority stripped, then percent-decoded, so file:///home/u/a%20b.html is /home/u/a b.html.
//
// Thread safety: calls share nothing; any number may run at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace framework {
class Runtime;
}

namespace quarn::servers {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

boost::asio::awaitable<base::Result<std::string>> fetch_page_title(std::string url);

boost::asio::awaitable<base::Result<std::string>> take_snapshot(framework::Runtime& runtime, std::string url);

// The title of a page's text by the title pattern, white space trimmed; nothing when it does not
// match. Fails only when the pattern cannot be compiled.
base::Result<std::optional<std::string>> match_page_title(std::string_view html);

// The local path a file:// address names, or an error for one whose authority is a remote host.
base::Result<std::string> file_url_path(std::string_view url);

// At most the first 1000 bytes of `text`, cut before a character that byte 1000 falls into.
std::string_view snapshot_excerpt(std::string_view text);

}  // namespace quarn::servers
