// Where the application keeps its files, resolved the XDG way on Linux: application data and
// local data under $XDG_DATA_HOME/<identifier>, configuration under $XDG_CONFIG_HOME/<identifier>,
// cache under $XDG_CACHE_HOME/<identifier>, logs under $XDG_STATE_HOME/<identifier>/logs. Each
// variable falls back to its XDG default below $HOME.
//
// The resources are found from the running executable, never from the working folder: in an
// installed tree <prefix>/bin/<program> they are <prefix>/lib/<program>; where that folder does not
// exist (a build tree, or a tree that keeps everything in one folder) they are the executable's own
// folder. The icon theme of the tree is <prefix>/share/icons, two levels above the executable, which
// in a build tree (<build>/quarn/quarn) is <build>/share/icons. QUARN_RESOURCE_DIR, an absolute
// path, names the resource folder in place of all this: the tests set it for programs of their own
// (the build tree's <build>/quarn, laid out as an installed one, or an installed <prefix>/lib/quarn).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace framework {

enum class BaseDirectory {
  Home, Data, LocalData, Config, Cache, Runtime, Temp, Desktop, Document, Download, Picture,
  Video, Audio, Public, Template, Font, Executable, Resource,
  AppData, AppLocalData, AppConfig, AppCache, AppLog,
};

// The names the web UI uses ("home", "appData", "appLocalData", "resource", ...).
std::optional<BaseDirectory> base_directory_from_name(std::string_view name);

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  base::Result<std::filesystem::path> resolve(BaseDirectory dir) const;

  base::Result<std::filesystem::path> home() const { return resolve(BaseDirectory::Home); }
  base::Result<std::filesystem::path> app_data() const { return resolve(BaseDirectory::AppData); }
  base::Result<std::filesystem::path> app_local_data() const { return resolve(BaseDirectory::AppLocalData); }
  base::Result<std::filesystem::path> app_config() const { return resolve(BaseDirectory::AppConfig); }
  base::Result<std::filesystem::path> app_cache() const { return resolve(BaseDirectory::AppCache); }
  base::Result<std::filesystem::path> app_log() const { return resolve(BaseDirectory::AppLog); }
  base::Result<std::filesystem::path> resource() const { return resolve(BaseDirectory::Resource); }

  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

// "file://" + the percent-encoded absolute path ("file:///home/a%20b.txt").
std::string file_url(const std::filesystem::path& absolute);

// The running executable (from /proc/self/exe).
base::Result<std::filesystem::path> current_executable();

// The resource folder of the executable `exe`, as described above.
std::filesystem::path resource_dir_of(const std::filesystem::path& exe);

// The icon theme folder of the tree of the executable `exe`, as described above.
std::filesystem::path icon_theme_dir_of(const std::filesystem::path& exe);

}  // namespace framework
