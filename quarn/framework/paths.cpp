/*
 * Turns a kind of folder into a path, using environment variables, the password database, GLib's
 * user folders and the location of the executable. PathResolver::resolve chooses the source for
 * each kind, and the small helpers above it do the lookups; application folders also get the
 * identifier appended. Failures travel back as a base::Result with a readable message. No folder
 * is created here, so a returned path may not exist yet and callers create what they need.
 */
#include "quarn/framework/paths.h"

#include <fmt/core.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace framework {
namespace {

// Unset, empty and relative values all give nullopt, so a caller has one fallback to handle:
// "/srv/data" is used, "data" is not.
std::optional<std::filesystem::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// HOME wins over the password database, which serves processes started without that variable. The
// entry belongs to the C library and may be overwritten by a later lookup, so its folder is copied
// into a path at once.
base::Result<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return std::filesystem::path(pw->pw_dir);
  return base::fail("cannot resolve the home folder");
}

// With XDG_DATA_HOME unset and HOME=/home/a, the fallback ".local/share" gives
// /home/a/.local/share. The home folder is looked up only when the variable gives nothing, so a
// valid variable works even without a home.
base::Result<std::filesystem::path> xdg(const char* var, const char* fallback_below_home) {
  if (auto d = env_dir(var)) return *d;
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback_below_home;
}

// GLib owns the returned string, so it is copied and not freed. Null means that no such folder is
// configured, which is reported instead of guessed.
base::Result<std::filesystem::path> special(GUserDirectory which, const char* what) {
  const char* d = g_get_user_special_dir(which);
  if (d == nullptr) return base::fail(fmt::format("cannot resolve the {} folder", what));
  return std::filesystem::path(d);
}

}  // namespace

std::optional<BaseDirectory> base_directory_from_name(std::string_view name) {
  // The size must equal the number of entries: a spare slot would hold an empty name paired with
  // Home, and an empty lookup would then match it. A new BaseDirectory needs an entry here as well
  // as a case in resolve().
  static constexpr std::array<std::pair<std::string_view, BaseDirectory>, 23> kNames{{
      {"home", BaseDirectory::Home},           {"data", BaseDirectory::Data},
      {"localData", BaseDirectory::LocalData}, {"config", BaseDirectory::Config},
      {"cache", BaseDirectory::Cache},         {"runtime", BaseDirectory::Runtime},
      {"temp", BaseDirectory::Temp},           {"desktop", BaseDirectory::Desktop},
      {"document", BaseDirectory::Document},   {"download", BaseDirectory::Download},
      {"picture", BaseDirectory::Picture},     {"video", BaseDirectory::Video},
      {"audio", BaseDirectory::Audio},         {"public", BaseDirectory::Public},
      {"template", BaseDirectory::Template},   {"font", BaseDirectory::Font},
      {"executable", BaseDirectory::Executable}, {"resource", BaseDirectory::Resource},
      {"appData", BaseDirectory::AppData},     {"appLocalData", BaseDirectory::AppLocalData},
      {"appConfig", BaseDirectory::AppConfig}, {"appCache", BaseDirectory::AppCache},
      {"appLog", BaseDirectory::AppLog},
  }};
  // The comparison is exact and case-sensitive: "appData" is found, "appdata" is not.
  for (const auto& [n, d] : kNames)
    if (n == name) return d;
  return std::nullopt;
}

std::string file_url(const std::filesystem::path& absolute) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &err);
  // GLib refuses a path that is not absolute, for example. The error is freed and the path is used
  // as it is, without percent-encoding, so callers still get a string.
  if (uri == nullptr) {
    g_clear_error(&err);
    return "file://" + absolute.generic_string();
  }
  std::string out(uri);
  // The URI was allocated by GLib and needs g_free, after the copy is made.
  g_free(uri);
  return out;
}

base::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(fmt::format("cannot resolve the executable: {}", ec.message()));
  return p;
}

// For /usr/bin/app this tries /usr/lib/app and returns /usr/bin when that is no folder. The
// error_code overload keeps an unreadable folder from throwing; it counts as absent.
std::filesystem::path resource_dir_of(const std::filesystem::path& exe) {
  const auto dir = exe.parent_path();
  const auto installed = dir.parent_path() / "lib" / exe.filename();
  std::error_code ec;
  if (dir.filename() == "bin" && std::filesystem::is_directory(installed, ec)) return installed;
  return dir;
}

// Pure path arithmetic with no check on disk: /usr/bin/app gives /usr/share/icons.
std::filesystem::path icon_theme_dir_of(const std::filesystem::path& exe) {
  return exe.parent_path().parent_path() / "share" / "icons";
}

base::Result<std::filesystem::path> PathResolver::resolve(BaseDirectory dir) const {
  auto with_id = [&](base::Result<std::filesystem::path> base) -> base::Result<std::filesystem::path> {
    if (!base) return base;
    // An empty identifier is an error because appending it would place the application's files
    // straight in a folder shared by all programs, such as ~/.config.
    if (identifier_.empty()) return base::fail("the application has no identifier");
    return *base / identifier_;
  };
  switch (dir) {
    case BaseDirectory::Home: return home_dir();
    case BaseDirectory::Data:
    case BaseDirectory::LocalData: return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::Config: return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Cache: return xdg("XDG_CACHE_HOME", ".cache");
    // Runtime has no default below the home folder, so without a usable variable it fails.
    case BaseDirectory::Runtime:
      if (auto d = env_dir("XDG_RUNTIME_DIR")) return *d;
      return base::fail("XDG_RUNTIME_DIR is not set");
    case BaseDirectory::Temp: return std::filesystem::path(g_get_tmp_dir());
    case BaseDirectory::Desktop: return special(G_USER_DIRECTORY_DESKTOP, "desktop");
    case BaseDirectory::Document: return special(G_USER_DIRECTORY_DOCUMENTS, "documents");
    case BaseDirectory::Download: return special(G_USER_DIRECTORY_DOWNLOAD, "download");
    case BaseDirectory::Picture: return special(G_USER_DIRECTORY_PICTURES, "pictures");
    case BaseDirectory::Video: return special(G_USER_DIRECTORY_VIDEOS, "videos");
    case BaseDirectory::Audio: return special(G_USER_DIRECTORY_MUSIC, "music");
    case BaseDirectory::Public: return special(G_USER_DIRECTORY_PUBLIC_SHARE, "public");
    case BaseDirectory::Template: return special(G_USER_DIRECTORY_TEMPLATES, "templates");
    case BaseDirectory::Font: {
      auto d = xdg("XDG_DATA_HOME", ".local/share");
      if (!d) return d;
      return *d / "fonts";
    }
    case BaseDirectory::Executable: {
      // The fallback here sits beside the data folder, not in it, and so is built from home_dir()
      // directly.
      if (auto d = env_dir("XDG_BIN_HOME")) return *d;
      auto h = home_dir();
      if (!h) return h;
      return *h / ".local/bin";
    }
    case BaseDirectory::Resource: {
      // The override is tested before the executable is looked up, so it also works where /proc
      // cannot be read.
      if (auto d = env_dir("QUARN_RESOURCE_DIR")) return *d;
      auto exe = current_executable();
      if (!exe) return exe;
      return resource_dir_of(*exe);
    }
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: return with_id(xdg("XDG_DATA_HOME", ".local/share"));
    case BaseDirectory::AppConfig: return with_id(xdg("XDG_CONFIG_HOME", ".config"));
    case BaseDirectory::AppCache: return with_id(xdg("XDG_CACHE_HOME", ".cache"));
    case BaseDirectory::AppLog: {
      // The identifier goes in before "logs": with the defaults and HOME=/home/a, an identifier
      // "x.y" gives /home/a/.local/state/x.y/logs.
      auto d = with_id(xdg("XDG_STATE_HOME", ".local/state"));
      if (!d) return d;
      return *d / "logs";
    }
  }
  // Reached only by a value that is no enumerator, such as one made by a cast.
  return base::fail("unknown base directory");
}

}  // namespace framework
