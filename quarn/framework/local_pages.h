#pragma once
// Local HTML pages shown inside the application (the preview panel's browser tab) come from a
// scheme of their own, "quarn-page://<host>/<path>", never from the application's origin: each
// folder a page was opened from gets a random host, and only files below that folder are served
// under it. A reference starting with "/" in such a page resolves against the page's folder.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace framework {

inline constexpr std::string_view kLocalPageScheme = "quarn-page";

class LocalPageRoots {
 public:
  // The address of the file `file` (absolute, an existing regular file), its folder registered
  // under a host of its own (the same host each time for one folder).
  base::Result<std::string> address_of(const std::filesystem::path& file);

  // The file that `path` (the address's path, percent-decoded, "/"-led) names below the folder of
  // `host`, symbolic links resolved; nullopt for an unknown host or a path that leaves the folder.
  std::optional<std::filesystem::path> resolve(std::string_view host, std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> folders_;
  std::map<std::filesystem::path, std::string> hosts_;
};

// The MIME type served for a local page's file, by extension.
std::string_view local_page_mime_type(const std::filesystem::path& file);

}  // namespace framework
