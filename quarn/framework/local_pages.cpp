/*
 * Gives folders of local pages their own random hosts and maps addresses under those hosts back to
 * files. address_of() registers the page's real folder in two maps, one for each direction, and
 * resolve() later looks the host up and confines the requested path to that folder. Both work on
 * paths with symbolic links resolved, so the comparison is between like forms. A mutex guards the
 * maps.
 */
#include "quarn/framework/local_pages.h"

#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace framework {
namespace fs = std::filesystem;

namespace {

// Eight random bytes become 16 zero-padded hex digits after the "p"; they are lower-case, so a
// host normalised to lower case still equals its map key.
std::string random_host() {
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  std::string out = "p";
  for (const unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Each path segment percent-encoded where it is not a plain URL character.
std::string encode_path(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    out += '/';
    // Works on bytes, so "é" in UTF-8 becomes "%C3%A9"; unsigned char keeps isalnum defined above
    // 127.
    for (const unsigned char c : part.string()) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
      else out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Compares whole components, so "/a/bc" is not below "/a/b" although the text begins alike; the
// folder itself does count.
bool below(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

}  // namespace

base::Result<std::string> LocalPageRoots::address_of(const fs::path& file) {
  if (!file.is_absolute()) return std::unexpected(base::Error{fmt::format("Not an absolute path: {}", file.string())});
  std::error_code ec;
  // For a symbolic link, the folder registered is the target's, not the one holding the link.
  const fs::path real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec))
    return std::unexpected(base::Error{fmt::format("Failed to open local page {}: not a readable file", file.string())});
  const fs::path folder = real.parent_path();
  std::string host;
  {
    // Held across lookup and insertion, so two callers with one folder get the same host and the
    // maps stay in step.
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(folder);
    if (it == hosts_.end()) {
      host = random_host();
      folders_.emplace(host, folder);
      hosts_.emplace(folder, host);
    } else {
      host = it->second;
    }
  }
  return fmt::format("{}://{}{}", kLocalPageScheme, host, encode_path(real.lexically_relative(folder)));
}

std::optional<fs::path> LocalPageRoots::resolve(std::string_view host, std::string_view path) const {
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(host);
    if (it == folders_.end()) return std::nullopt;
    // Copied so that the file-system work below runs without the lock.
    folder = it->second;
  }
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  // Leading slashes must go, because joining a folder with an absolute path would discard the
  // folder.
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::error_code ec;
  // Resolves ".." and links before the check, so "../x" is refused; the result need not exist, and
  // an empty path gives the folder itself.
  const fs::path wanted = fs::weakly_canonical(folder / fs::path(rest), ec);
  if (ec || !below(wanted, folder)) return std::nullopt;
  return wanted;
}

std::string_view local_page_mime_type(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},      {".htm", "text/html"},        {".css", "text/css"},
      {".js", "text/javascript"},  {".mjs", "text/javascript"},  {".json", "application/json"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".svg", "image/svg+xml"},    {".webp", "image/webp"},
      {".ico", "image/x-icon"},    {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},        {".txt", "text/plain"},
  }};
  // Only the last extension counts, in any letter case: "A.HTML" is served as text/html, while
  // "a.tar.gz" gets the fallback type.
  std::string ext = file.extension().string();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace framework
