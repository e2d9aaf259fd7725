// The cache of the downloaded-then-confirmed update set: the folder "updates" in the application
// data folder, the installer files "update_<version>.exe" in it and "update_metadata.json", the
// downloaded-update record of the one installer that is ready.
//
// Safety: a version names a file only once it parsed as a semantic version, and every path joined
// from a version or read from the metadata file is checked to lie inside the cache folder (on the
// canonical path, so no link leads out) before anything is written, read or deleted there; a
// metadata file naming a path outside the folder is treated as naming no file.
//
// Nothing here is locked; the operations are synchronous file work.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "quarn/updater/update_records.h"

namespace quarn::updater {

inline constexpr std::string_view kWindowsTarget = "tarvel_lib::updater_windows";

// Resolves the application data folder.
using AppDataFn = std::function<base::Result<std::filesystem::path>()>;

class UpdateCache {
 public:
  explicit UpdateCache(AppDataFn app_data) : app_data_(std::move(app_data)) {}

  // <app data>/updates, created with its parents; its canonical path.
  base::Result<std::filesystem::path> update_cache_dir() const;
  // <cache>/update_<version>.exe for a semantic version.
  base::Result<std::filesystem::path> update_file_path(const std::string& version) const;
  // Nothing cached, or the record. A record naming a file that no longer exists (or lies outside
  // the folder) drops the metadata file and reads as nothing cached.
  base::Result<std::optional<DownloadedUpdateInfo>> read_update_metadata() const;
  base::Status write_update_metadata(const DownloadedUpdateInfo& info) const;
  // Deletes the installer the metadata names and the metadata file; fails only when the folder
  // cannot be resolved.
  base::Status clear_cached_update() const;
  // Deletes every "update_<x>.exe" whose <x> is not `keep`.
  base::Status remove_old_updates(const std::string& keep) const;

  // Whether `path` lies inside the cache folder `dir` (canonical; `path` need not exist).
  static bool inside(const std::filesystem::path& dir, const std::filesystem::path& path);

 private:
  AppDataFn app_data_;
};

}  // namespace quarn::updater
