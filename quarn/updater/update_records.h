// The records that the update commands exchange with the page, and the process-wide slot that
// remembers one downloaded update between commands.
//
// Thread safety: the slot may be used from any thread; its lock is held only to copy a record in or
// out, never across a wait or a file operation.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/json_record.h"

namespace quarn::updater {

struct DownloadedUpdateInfo {
  bool available = false;
  std::string version;
  std::optional<std::string> file_path;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> download_time;
  std::string message;

  friend bool operator==(const DownloadedUpdateInfo&, const DownloadedUpdateInfo&) = default;
};

// The six keys in field order, absent optionals as null, no whitespace.
std::string to_compact_json(const DownloadedUpdateInfo& info);
// The same keys, one per line indented by two spaces, no newline after the closing brace.
std::string to_pretty_json(const DownloadedUpdateInfo& info);
// `available`, `version` and `message` required; the optionals may be missing or null; other keys
// skipped; a repeated key or a wrong type fails with the reader's text.
base::Result<DownloadedUpdateInfo> read_downloaded_update_info(std::string_view text);

// A record saying that nothing was downloaded.
DownloadedUpdateInfo nothing_downloaded(std::string version, std::string message);

// The reply of an update check: {currentVersion, latestVersion, updateAvailable, updateInfo}, keys
// sorted; updateInfo {notes, version} or null.
nlohmann::json update_check_result(const std::string& current_version, const std::string& latest_version,
                                   const std::optional<std::string>& notes);

// The time of a download: UTC, RFC 3339, a fraction of 3, 6 or 9 digits only when not zero, and the
// offset written "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

class DownloadedUpdateSlot {
 public:
  std::optional<DownloadedUpdateInfo> read() const {
    std::shared_lock lock(mutex_);
    return record_;
  }
  void set(DownloadedUpdateInfo info) {
    std::unique_lock lock(mutex_);
    record_ = std::move(info);
  }
  void empty() {
    std::unique_lock lock(mutex_);
    record_.reset();
  }
  // Empties the slot only while it still holds `expected`: a record that another command stored
  // after `expected` was read is kept. Returns whether it emptied.
  bool empty_if(const DownloadedUpdateInfo& expected) {
    std::unique_lock lock(mutex_);
    if (!record_ || !(*record_ == expected)) return false;
    record_.reset();
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<DownloadedUpdateInfo> record_;
};

// The one slot of the process.
DownloadedUpdateSlot& downloaded_update_slot();

}  // namespace quarn::updater

template <>
struct base::json::RecordTable<quarn::updater::DownloadedUpdateInfo> {
  using R = quarn::updater::DownloadedUpdateInfo;
  static constexpr std::string_view name = "DownloadedUpdateInfo";
  static constexpr auto fields =
      std::make_tuple(base::json::field("available", &R::available), base::json::field("version", &R::version),
                      base::json::field("file_path", &R::file_path), base::json::field("file_size", &R::file_size),
                      base::json::field("download_time", &R::download_time),
                      base::json::field("message", &R::message));
};
