/*
 * Turns update records into JSON and back, builds the replies for update checks, formats
 * timestamps and owns the process-wide slot that the commands share. Both text forms of a record
 * go through one helper, so they differ only in indentation.
 */
#include "quarn/updater/update_records.h"

#include <fmt/format.h>

#include <ctime>

namespace quarn::updater {
namespace {

// ordered_json keeps insertion order, so the assignments below fix the key order; empty optionals
// become null instead of being left out.
nlohmann::ordered_json ordered(const DownloadedUpdateInfo& info) {
  nlohmann::ordered_json j;
  j["available"] = info.available;
  j["version"] = info.version;
  j["file_path"] = info.file_path ? nlohmann::ordered_json(*info.file_path) : nlohmann::ordered_json(nullptr);
  j["file_size"] = info.file_size ? nlohmann::ordered_json(*info.file_size) : nlohmann::ordered_json(nullptr);
  j["download_time"] =
      info.download_time ? nlohmann::ordered_json(*info.download_time) : nlohmann::ordered_json(nullptr);
  j["message"] = info.message;
  return j;
}

}  // namespace

std::string to_compact_json(const DownloadedUpdateInfo& info) {
  // The replace handler puts U+FFFD where text is not valid UTF-8, where the default would throw.
  return ordered(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_pretty_json(const DownloadedUpdateInfo& info) {
  return ordered(info).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<DownloadedUpdateInfo> read_downloaded_update_info(std::string_view text) {
  return base::json::read_record<DownloadedUpdateInfo>(text);
}

DownloadedUpdateInfo nothing_downloaded(std::string version, std::string message) {
  DownloadedUpdateInfo info;
  info.available = false;
  info.version = std::move(version);
  info.message = std::move(message);
  return info;
}

nlohmann::json update_check_result(const std::string& current_version, const std::string& latest_version,
                                   const std::optional<std::string>& notes) {
  nlohmann::json j;
  j["currentVersion"] = current_version;
  j["latestVersion"] = latest_version;
  // Empty but present notes still count as an update; only nullopt means none.
  j["updateAvailable"] = notes.has_value();
  j["updateInfo"] = notes ? nlohmann::json{{"notes", *notes}, {"version", latest_version}} : nlohmann::json(nullptr);
  return j;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  // floor rounds down even before 1970, so the remainder is never negative.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Uses the shortest exact form of 3, 6 or 9 digits: 250 ms gives ".250", 250500 µs gives
    // ".250500".
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

DownloadedUpdateSlot& downloaded_update_slot() {
  // Created on first use, and C++ makes that initialisation thread-safe.
  static DownloadedUpdateSlot slot;
  return slot;
}

}  // namespace quarn::updater
