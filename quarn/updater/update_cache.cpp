/*
 * Keeps downloaded installers and one JSON record about them in an updates folder below the app
 * data directory. The public operations first resolve that folder through update_cache_dir(),
 * which creates it when needed, and pass its errors on. Versions become file names only after
 * parsing as semantic versions, and a path from the record is acted on only if inside() places it
 * below the folder. No state is held between calls beyond the files themselves.
 */
#include "quarn/updater/update_cache.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "quarn/framework/log.h"
#include "quarn/updater/semver.h"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;
namespace log = framework::log;

constexpr std::string_view kMetadataName = "update_metadata.json";

// An error while looking counts as not existing, so callers need no exception handling.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

// Resolves links and .. in both paths, then compares them part by part, so /a/updates2 isn't taken
// to lie in /a/updates. If either path can't be resolved the answer is false, and the folder
// itself doesn't count as inside.
bool UpdateCache::inside(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return q != p.end();  // strictly below the folder
}

base::Result<fs::path> UpdateCache::update_cache_dir() const {
  auto data = app_data_();
  if (!data) return base::fail(fmt::format("Failed to get app data dir: {}", data.error().message));
  fs::path dir = *data / "updates";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(fmt::format("Failed to create update cache dir: {}", ec.message()));
  // Comes after the creation because canonical() fails on a path that doesn't exist. Callers
  // compare and join against this resolved form.
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return base::fail(fmt::format("Failed to create update cache dir: {}", ec.message()));
  log::info(kWindowsTarget, "📁 [Windows] Update cache directory: {}", canonical.string());
  return canonical;
}

base::Result<fs::path> UpdateCache::update_file_path(const std::string& version) const {
  auto dir = update_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  if (!SemVer::parse(version)) return base::fail(fmt::format("Invalid update version: {:?}", version));
  fs::path file = *dir / ("update_" + version + ".exe");
  // A second check on the finished path, independent of what the version parser accepts.
  if (!inside(*dir, file)) return base::fail(fmt::format("Invalid update version: {:?}", version));
  return file;
}

base::Result<std::optional<DownloadedUpdateInfo>> UpdateCache::read_update_metadata() const {
  auto dir = update_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path meta = *dir / kMetadataName;
  // No metadata is the normal state of an empty cache, so it is a success with no value and not an
  // error.
  if (!exists_quietly(meta)) return std::optional<DownloadedUpdateInfo>();
  std::ifstream in(meta, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) {
    return base::fail(fmt::format("Failed to read update metadata: {}", std::error_code(errno, std::generic_category()).message()));
  }
  auto info = read_downloaded_update_info(text.str());
  if (!info) return base::fail(fmt::format("Failed to parse update metadata: {}", info.error().message));
  // The record is stale or points outside the folder: only the metadata is removed, never the file
  // it names. A record without file_path skips this test and is returned as it is.
  if (info->file_path && (!inside(*dir, *info->file_path) || !exists_quietly(*info->file_path))) {
    std::error_code ec;
    fs::remove(meta, ec);
    return std::optional<DownloadedUpdateInfo>();
  }
  return std::optional<DownloadedUpdateInfo>(std::move(*info));
}

base::Status UpdateCache::write_update_metadata(const DownloadedUpdateInfo& info) const {
  auto dir = update_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string text = to_pretty_json(info);
  const fs::path meta = *dir / kMetadataName;
  std::ofstream out(meta, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test so that a failure while flushing the last bytes is seen as well.
  out.close();
  if (!out) {
    return base::fail(fmt::format("Failed to write update metadata: {}", std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

base::Status UpdateCache::clear_cached_update() const {
  auto dir = update_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  // A failed read is passed over on purpose: unreadable metadata names no file to delete, but must
  // itself still be removed below.
  if (auto info = read_update_metadata(); info && *info && (*info)->file_path) {
    const fs::path file = *(*info)->file_path;
    if (inside(*dir, file) && exists_quietly(file)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
  const fs::path meta = *dir / kMetadataName;
  // The read above may already have dropped the metadata, so it can be gone by now.
  if (exists_quietly(meta)) {
    std::error_code ec;
    fs::remove(meta, ec);
  }
  return {};
}

base::Status UpdateCache::remove_old_updates(const std::string& keep) const {
  auto dir = update_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return base::fail(fmt::format("Failed to read cache directory: {}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(fmt::format("Failed to read directory entry: {}", ec.message()));
    const std::string name = it->path().filename().string();
    constexpr std::string_view prefix = "update_", suffix = ".exe";
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // For update_0.11.0.exe the rest is 0.11.0.exe and the version 0.11.0; for update_.exe the
    // version is empty.
    if (rest.size() < suffix.size() || !rest.ends_with(suffix)) continue;
    // An exact comparison: with 0.12.0 to keep, update_0.12.0-beta.exe is still removed.
    if (rest.substr(0, rest.size() - suffix.size()) == keep) continue;
    log::info(kWindowsTarget, "🗑️ [Windows] Removing old update file: {}", name);
    // A separate error code, so a file that can't be deleted is logged and the loop goes on to the
    // others.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) log::error(kWindowsTarget, "⚠️ [Windows] Failed to remove old update file {}: {}", name, rm.message());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be tested here.
  if (ec) return base::fail(fmt::format("Failed to read directory entry: {}", ec.message()));
  return {};
}

}  // namespace quarn::updater
