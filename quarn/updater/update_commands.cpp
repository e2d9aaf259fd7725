/*
 * Runs the update commands as coroutines that reach the application only through an UpdateHost.
 * Those that talk to the server obtain an Updater, await its check and act on the offer, while a
 * shared Progress turns download callbacks into log lines and events. A background download ends
 * by storing a DownloadedUpdateInfo in the shared slot, and the install commands refuse to run
 * until a record is there. The _windows set also keeps the installer and its record on disk, from
 * which a later check can refill the slot. The commands taking an AppHandle build a host and hand
 * over to their _on counterpart.
 */
#include "quarn/updater/update_commands.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "quarn/framework/log.h"
#include "quarn/framework/plugins/basic_plugins.h"
#include "quarn/updater/restart.h"
#include "quarn/updater/semver.h"

namespace quarn::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = framework::log;

// Sent in place of the server's release notes when the check finds the offered version already in
// the cache.
constexpr std::string_view kCachedNotes = "Previously downloaded update ready for installation";
// Fills file_path in the generic background record, where there is no separate installer file to
// name.
constexpr std::string_view kManagedNote = "Managed by the updater: the program file was already replaced";
constexpr std::string_view kReadyMessage = "Update downloaded and ready for installation";

// Goes through to_compact_json, so the page gets the record's keys in the same fixed order as the
// text form of the record.
Reply reply(const DownloadedUpdateInfo& info) { return Reply(to_compact_json(info)); }
// A plain nlohmann::json sorts its keys alphabetically, and this dump() throws on text that is not
// valid UTF-8.
Reply reply(const nlohmann::json& j) { return Reply(j.dump()); }

// Counts one download's bytes, logs a few lines (every quarter with a declared length, at each
// doubling from 1 MiB without one) and sends progress events (about one per percent, or one per
// 256 KiB without a declared length).
class Progress {
 public:
  // The style picks the wording of the log lines; background also logs nothing when the server
  // declared no length, though its events are still sent.
  enum class Style { generic, background, windows };
  Progress(Style style, std::string_view target, std::function<void(std::string_view, const nlohmann::json&)> emit)
      : style_(style), target_(target), emit_(std::move(emit)) {}

  // Call once per received piece with that piece's length, not the running sum, because the method
  // adds it up itself.
  void chunk(std::size_t length, std::optional<std::uint64_t> total) {
    bytes_ += length;
    // A declared length of 0 is handled like a missing one, which also keeps the division below
    // from dividing by zero.
    if (total && *total > 0) {
      const double percent = static_cast<double>(bytes_) / static_cast<double>(*total) * 100.0;
      const int quarter = static_cast<int>(percent / 25.0);
      // At most one line per chunk: a jump from 20% to 80% gives quarter 3 and logs once, and
      // quarters 1 and 2 are then skipped for good.
      if (percent > 0 && quarter > logged_quarter_) {
        logged_quarter_ = quarter;
        if (style_ == Style::background) {
          log::info(target_, "📥 Background download progress: {:.1f}% ({} / {} bytes)", percent, bytes_, *total);
        } else if (style_ == Style::windows) {
          log::info(target_, "📥 [Windows] Download progress: {:.1f}% ({} bytes)", percent, bytes_);
        } else {
          log::info(target_, "📥 Download progress: {:.1f}% ({} bytes)", percent, bytes_);
        }
      }
      const int whole = static_cast<int>(percent);
      // With 1000 bytes declared, reaching 104 and then 109 bytes gives 10 both times and sends
      // one event. The start value -1 lets the first chunk send even while it is still at 0%.
      if (whole != sent_percent_) {
        sent_percent_ = whole;
        send(total);
      }
      return;
    }
    // The inner loop moves the threshold past the current count, so one big chunk logs once: at 5
    // MiB it goes from 1 over 2 and 4 to 8 MiB.
    if (style_ != Style::background && bytes_ >= next_log_bytes_) {
      while (next_log_bytes_ <= bytes_) next_log_bytes_ *= 2;
      if (style_ == Style::windows) log::info(target_, "📥 [Windows] Downloaded: {} bytes", bytes_);
      else log::info(target_, "📥 Downloaded: {} bytes", bytes_);
    }
    // sent_bytes_ is an earlier value of bytes_, so the unsigned difference cannot wrap. With
    // chunks of 100 KiB the events go out at 300 KiB, 600 KiB and so on.
    if (bytes_ - sent_bytes_ >= 256 * 1024) send(std::nullopt);
  }
  // The last event: all bytes.
  void done(std::optional<std::uint64_t> total) { send(total ? total : std::optional<std::uint64_t>(bytes_)); }
  std::uint64_t bytes() const { return bytes_; }
  // Last length the server declared, stored by chunk_fn because the finish callback receives no
  // arguments and still has to report a total to done().
  std::optional<std::uint64_t> total_seen;

 private:
  void send(std::optional<std::uint64_t> total) {
    // Updated before the test for an emitter, so the 256 KiB spacing is kept the same way with or
    // without one.
    sent_bytes_ = bytes_;
    if (!emit_) return;
    // The total is written as an explicit null when unknown, so the key is present in every event.
    emit_(kProgressEvent, nlohmann::json{{"downloaded", bytes_},
                                         {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
  }
  Style style_;
  // Only a view: the text behind it must outlive this object, which holds for the log target
  // constants passed here.
  std::string_view target_;
  std::function<void(std::string_view, const nlohmann::json&)> emit_;
  std::uint64_t bytes_ = 0;
  int logged_quarter_ = 0;
  // -1 cannot equal a computed percentage, so it stands for "nothing sent yet".
  int sent_percent_ = -1;
  std::uint64_t sent_bytes_ = 0;
  std::uint64_t next_log_bytes_ = 1 << 20;
};

// The returned callback shares ownership of the Progress, so the counts stay valid while the
// updater holds the callback and can still be read by the command afterwards.
ChunkFn chunk_fn(const std::shared_ptr<Progress>& progress) {
  return [progress](std::size_t length, std::optional<std::uint64_t> total) {
    // A chunk without a length does not erase one declared earlier.
    if (total) progress->total_seen = total;
    progress->chunk(length, total);
  };
}

// Suspends the coroutine on a timer instead of blocking, so the executor's thread can serve other
// work meanwhile. It runs on the steady clock, so changes of the wall clock do not alter the wait.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The tag goes only into the log line; the returned error carries the untagged message, which is
// what the page gets to see.
base::Result<Updater> obtain(const UpdateHost& host, std::string_view target, std::string_view tag) {
  auto updater = host.obtain();
  if (!updater) {
    log::error(target, "❌ {}Failed to initialize updater: {}", tag, updater.error().message);
    return base::fail(fmt::format("Failed to initialize updater: {}", updater.error().message));
  }
  return updater;
}

// Three outcomes: an error, an empty optional when nothing is offered, or the offer. The updater
// and both views are not copied into the coroutine, so the caller must keep them alive until it
// has awaited the task; the commands do this by holding the updater in a local.
asio::awaitable<base::Result<std::optional<OfferedUpdate>>> check_on(const Updater& updater, std::string_view target,
                                                                     std::string_view tag) {
  auto task = updater.check();
  auto offered = co_await std::move(task);
  if (!offered) {
    log::error(target, "❌ {}Failed to check for updates: {}", tag, offered.error().message);
    co_return base::fail(fmt::format("Failed to check for updates: {}", offered.error().message));
  }
  co_return std::move(*offered);
}

}  // namespace

UpdateHost app_update_host(const framework::AppHandle& app) {
  UpdateHost host;
  host.current_version = app->context().identity.version;
  // The callbacks hold the application weakly, so a copy of the host does not prolong its life.
  // Once it has ended, app_data fails, while emit and restart do nothing.
  std::weak_ptr<framework::App> weak = app;
  // Stays a JSON null when the updater plugin is not registered, and is then passed to
  // settings_from like that.
  nlohmann::json settings;
  if (auto* plugin = app->plugin<framework::UpdaterPlugin>()) settings = plugin->settings();
  // Captures copies of the settings and version, so every call builds its Updater from the values
  // as they were when the host was made; changing current_version on the host later does not reach
  // it.
  host.obtain = [settings, version = host.current_version] { return Updater::create(settings_from(settings, version)); };
  host.app_data = [weak]() -> base::Result<fs::path> {
    auto a = weak.lock();
    if (!a) return base::fail("the application has ended");
    return a->paths().app_data();
  };
  host.emit = [weak](std::string_view event, const nlohmann::json& payload) {
    // A failed emit is dropped on purpose of the cast: progress events are informational and must
    // not stop a download.
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  };
  host.restart = [weak] {
    if (auto a = weak.lock()) request_restart(*a);
  };
  return host;
}

// ---------------------------------------------------------------------------------------------
// The generic set

asio::awaitable<base::Result<Reply>> check_for_updates_on(UpdateHost host) {
  log::info(kUpdaterTarget, "🔍 Checking for updates through the updater...");
  auto updater = obtain(host, kUpdaterTarget, "");
  if (!updater) co_return std::unexpected(updater.error());
  auto check_task = check_on(*updater, kUpdaterTarget, "");
  auto offered = co_await std::move(check_task);
  if (!offered) co_return std::unexpected(offered.error());
  // The outer result was checked above; this tests the inner optional, where empty means that the
  // server offers nothing.
  if (!*offered) {
    log::info(kUpdaterTarget, "✅ Already running the latest version: {}", host.current_version);
    // Passing no notes is what makes the reply say that no update is available; the running
    // version then also serves as the latest one.
    co_return reply(update_check_result(host.current_version, host.current_version, std::nullopt));
  }
  const OfferedUpdate& u = **offered;
  // Missing release notes become an empty string, not nullopt, since update_check_result takes the
  // presence of notes as the sign of an available update.
  std::string notes = u.notes.value_or("");
  log::info(kUpdaterTarget, "🎉 Update available: {} -> {}", host.current_version, u.version);
  log::info(kUpdaterTarget, "📋 Release notes: {}", notes);
  co_return reply(update_check_result(host.current_version, u.version, notes));
}

namespace {

// Check, download with progress, install and restart: the steps of both installing commands,
// which differ only in their log target, the tag of their lines and the progress events' style.
asio::awaitable<base::Status> download_and_install_with(UpdateHost host, std::string_view target, std::string_view tag,
                                                        Progress::Style style) {
  log::info(target, "🚀 {}Starting update download and installation process...", tag);
  auto updater = obtain(host, target, "");
  if (!updater) co_return std::unexpected(updater.error());
  log::info(target, "🔍 {}Checking for updates...", tag);
  auto check_task = check_on(*updater, target, "");
  auto offered = co_await std::move(check_task);
  if (!offered) co_return std::unexpected(offered.error());
  if (!*offered) {
    log::info(target, "ℹ️ {}No update available", tag);
    // Unlike the check and the background download, which answer with a normal reply here, this
    // command has nothing to install and so reports an error.
    co_return base::fail("No update available");
  }
  const OfferedUpdate u = **offered;
  log::info(target, "🎯 {}Update found: version {}", tag, u.version);
  log::info(target, "📥 {}Downloading and installing update...", tag);
  // Shared by the chunk and finish callbacks, so both work on the same byte count.
  auto progress = std::make_shared<Progress>(style, target, host.emit);
  ChunkFn on_chunk = chunk_fn(progress);
  // Copies target and tag into strings, so the callback does not depend on the views it was built
  // from.
  FinishFn on_finish = [progress, target = std::string(target), tag = std::string(tag)] {
    progress->done(progress->total_seen);
    log::info(target, "✅ {}Update download completed successfully", tag);
    log::info(target, "🔐 {}Signature verified by the updater", tag);
  };
  auto installed_task = updater->download_and_install(u, std::move(on_chunk), std::move(on_finish));
  auto installed = co_await std::move(installed_task);
  if (!installed) {
    log::error(target, "❌ Failed to download and install update: {}", installed.error().message);
    co_return base::fail(fmt::format("Failed to download and install update: {}", installed.error().message));
  }
  log::info(target, "🔄 {}Update ready to install. Restarting application...", tag);
  // Reached only after a successful install. The slot is not touched on this path, since nothing
  // is left waiting for a confirmation.
  if (host.restart) host.restart();
  co_return base::Status{};
}

}  // namespace

asio::awaitable<base::Status> download_and_install_update_on(UpdateHost host) {
  auto task = download_and_install_with(std::move(host), kUpdaterTarget, "", Progress::Style::generic);
  co_return co_await std::move(task);
}

asio::awaitable<base::Result<Reply>> download_update_background_on(UpdateHost host) {
  log::info(kUpdaterTarget, "🚀 Starting silent background download...");
  auto updater = obtain(host, kUpdaterTarget, "");
  if (!updater) co_return std::unexpected(updater.error());
  log::info(kUpdaterTarget, "🔍 Checking for updates...");
  auto check_task = check_on(*updater, kUpdaterTarget, "");
  auto offered = co_await std::move(check_task);
  if (!offered) co_return std::unexpected(offered.error());
  if (!*offered) {
    log::info(kUpdaterTarget, "ℹ️ No update available for background download");
    // Finding nothing to download is a success with available set to false, so the page can tell
    // it from a failed check.
    co_return reply(nothing_downloaded(host.current_version, "No update available"));
  }
  const OfferedUpdate u = **offered;
  log::info(kUpdaterTarget, "🎯 Update found for background download: version {}", u.version);
  auto progress = std::make_shared<Progress>(Progress::Style::background, kUpdaterTarget, host.emit);
  ChunkFn on_chunk = chunk_fn(progress);
  FinishFn on_finish = [progress] {
    progress->done(progress->total_seen);
    log::info(kUpdaterTarget, "✅ Background download completed successfully");
    log::info(kUpdaterTarget, "🔐 Signature verified by the updater");
  };
  auto installed_task = updater->download_and_install(u, std::move(on_chunk), std::move(on_finish));
  auto installed = co_await std::move(installed_task);
  if (!installed) {
    log::error(kUpdaterTarget, "❌ Failed to download update in background: {}", installed.error().message);
    co_return base::fail(fmt::format("Failed to download update in background: {}", installed.error().message));
  }
  // The record is built only after the install succeeded, so a failure above leaves the slot as it
  // was.
  DownloadedUpdateInfo info;
  info.available = true;
  info.version = u.version;
  info.file_path = std::string(kManagedNote);
  // The sum of the chunk lengths counted by Progress, as download_and_install hands no bytes back
  // here.
  info.file_size = progress->bytes();
  info.download_time = rfc3339_utc(std::chrono::system_clock::now());
  info.message = std::string(kReadyMessage);
  downloaded_update_slot().set(info);
  log::info(kUpdaterTarget, "🎉 Background download completed successfully for version {}", u.version);
  co_return reply(info);
}

// Reads only the slot in memory, not the cache on disk. An empty slot gives a record with
// available false and the running version in its version field.
Reply get_downloaded_update_info_on(const UpdateHost& host) {
  auto record = downloaded_update_slot().read();
  if (!record) {
    log::info(kUpdaterTarget, "📋 No downloaded update found");
    return reply(nothing_downloaded(host.current_version, "No update downloaded"));
  }
  log::info(kUpdaterTarget, "📋 Retrieved downloaded update info: version {}", record->version);
  return reply(*record);
}

// Does no file work and contacts no server: download_update_background_on has already replaced the
// program file, so only the slot and the restart remain.
asio::awaitable<base::Status> install_downloaded_update_on(UpdateHost host) {
  log::info(kUpdaterTarget, "🚀 Installing downloaded update...");
  auto record = downloaded_update_slot().read();
  // A record that is present but not marked available counts as no download.
  if (!record || !record->available) {
    log::info(kUpdaterTarget, "⚠️ No cached download found");
    co_return base::fail("No update downloaded. Please download the update first using download_update_background.");
  }
  log::info(kUpdaterTarget, "📦 Update was previously downloaded: version {}", record->version);
  // Emptied before the restart is requested, and only if the slot still holds the record read
  // above.
  downloaded_update_slot().empty_if(*record);
  log::info(kUpdaterTarget, "🔄 Update is ready. Restarting application to apply...");
  if (host.restart) host.restart();
  co_return base::Status{};
}

// ---------------------------------------------------------------------------------------------
// The _windows set

asio::awaitable<base::Result<Reply>> check_for_updates_windows_on(UpdateHost host) {
  log::info(kWindowsTarget, "🔍 [Windows] Checking for updates...");
  auto updater = obtain(host, kWindowsTarget, "[Windows] ");
  if (!updater) co_return std::unexpected(updater.error());
  auto check_task = check_on(*updater, kWindowsTarget, "[Windows] ");
  auto offered = co_await std::move(check_task);
  if (!offered) co_return std::unexpected(offered.error());
  const std::string& current = host.current_version;
  if (!*offered) {
    log::info(kWindowsTarget, "✅ [Windows] No update available from server, current version: {}", current);
    co_return reply(update_check_result(current, current, std::nullopt));
  }
  const OfferedUpdate u = **offered;
  const std::string notes = u.notes.value_or("");
  log::info(kWindowsTarget, "📡 [Windows] Online version: {}", u.version);
  log::info(kWindowsTarget, "📋 [Windows] Current version: {}", current);
  auto running = SemVer::parse(current);
  auto online = SemVer::parse(u.version);
  // The comparisons below need both versions parsed, so one unreadable version ends the check with
  // an error instead of a guess.
  if (!running || !online) {
    log::error(kWindowsTarget, "❌ [Windows] Failed to parse version numbers");
    co_return base::fail("Failed to parse version numbers");
  }
  // Only equality ends the check here: with 1.4.0 running and 1.4.0 offered the reply says there
  // is no update, while a different version goes on to the cache.
  if (*online == *running) {
    log::info(kWindowsTarget, "✅ [Windows] Already running the latest version: {}", current);
    co_return reply(update_check_result(current, current, std::nullopt));
  }
  UpdateCache cache(host.app_data);
  std::optional<SemVer> cached;
  std::string cached_text;
  // A failed read, an empty cache and a record not marked available all leave cached empty, so
  // cache trouble leads to the plain "update available" reply and not to an error.
  if (auto meta = cache.read_update_metadata(); meta && *meta && (*meta)->available) {
    cached_text = (*meta)->version;
    cached = SemVer::parse(cached_text);
  }
  if (cached) {
    log::info(kWindowsTarget, "📦 [Windows] Cached version: {}", cached_text);
    if (*cached == *online) {
      log::info(kWindowsTarget, "✅ [Windows] Cached version matches online version, using cached update");
      auto again = cache.read_update_metadata();
      if (again && *again && (*again)->file_path) {
        // With an error_code, exists() reports a failed lookup as false instead of throwing, and
        // the check goes on as if the file were missing.
        std::error_code ec;
        if (fs::exists(*(*again)->file_path, ec)) {
          log::info(kWindowsTarget, "📦 [Windows] Cached update file exists: {}", *(*again)->file_path);
          // Refills the slot from disk, so that install_downloaded_update_windows_on finds a
          // record even when the download happened in an earlier run.
          downloaded_update_slot().set(**again);
          co_return reply(update_check_result(current, u.version, std::string(kCachedNotes)));
        }
        log::info(kWindowsTarget, "⚠️ [Windows] Cached update file not found, will re-download");
      }
    } else if (*cached < *online) {
      // With 1.2.0 cached and 1.3.0 online the cached installer is dropped. A cached version newer
      // than the online one matches neither branch, so it stays on disk and the online version is
      // reported.
      log::info(kWindowsTarget, "📥 [Windows] Cached version ({}) is older than online version ({}), need to download",
                cached_text, u.version);
      (void)cache.clear_cached_update();
    }
  }
  log::info(kWindowsTarget, "🎉 [Windows] Update available: {} -> {}", current, u.version);
  log::info(kWindowsTarget, "📋 [Windows] Release notes: {}", notes);
  co_return reply(update_check_result(current, u.version, notes));
}

asio::awaitable<base::Result<Reply>> download_update_background_windows_on(UpdateHost host) {
  log::info(kWindowsTarget, "🚀 [Windows] Starting silent background download...");
  auto updater = obtain(host, kWindowsTarget, "[Windows] ");
  if (!updater) co_return std::unexpected(updater.error());
  auto check_task = check_on(*updater, kWindowsTarget, "[Windows] ");
  auto offered = co_await std::move(check_task);
  if (!offered) co_return std::unexpected(offered.error());
  if (!*offered) {
    log::info(kWindowsTarget, "ℹ️ [Windows] No update available for background download");
    co_return reply(nothing_downloaded(host.current_version, "No update available"));
  }
  const OfferedUpdate u = **offered;
  log::info(kWindowsTarget, "🎯 [Windows] Update found for background download: version {}", u.version);
  UpdateCache cache(host.app_data);
  // The version names a file: it must be a semantic version before anything is pruned or written.
  auto file = cache.update_file_path(u.version);
  if (!file) co_return std::unexpected(file.error());
  // Pruning comes before the download and spares only the offered version's file. If the download
  // then fails, metadata may still name a pruned installer; read_update_metadata drops such a
  // record because its file is gone.
  if (auto pruned = cache.remove_old_updates(u.version); !pruned) co_return std::unexpected(pruned.error());
  log::info(kWindowsTarget, "📥 [Windows] Downloading update (installation will wait for user confirmation)...");
  auto progress = std::make_shared<Progress>(Progress::Style::windows, kWindowsTarget, host.emit);
  ChunkFn on_chunk = chunk_fn(progress);
  FinishFn on_finish = [progress] {
    progress->done(progress->total_seen);
    log::info(kWindowsTarget, "✅ [Windows] Download completed");
  };
  // download() hands back the bytes without installing them, so the whole installer is held in
  // memory until it has been written out.
  auto bytes_task = updater->download(u, std::move(on_chunk), std::move(on_finish));
  auto bytes = co_await std::move(bytes_task);
  if (!bytes) {
    log::error(kWindowsTarget, "❌ [Windows] Failed to download update: {}", bytes.error().message);
    co_return base::fail(fmt::format("Failed to download update: {}", bytes.error().message));
  }
  {
    // Truncating replaces a file left by an earlier download of the same version, so no old bytes
    // can remain behind the new ones.
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    if (!out) {
      co_return base::fail(fmt::format("Failed to create update file: {}",
                                       std::error_code(errno, std::generic_category()).message()));
    }
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closed before the test because buffered data may be written only now; a full disk can show
    // up here and not in write().
    out.close();
    if (!out) {
      co_return base::fail(fmt::format("Failed to write update file: {}",
                                       std::error_code(errno, std::generic_category()).message()));
    }
  }
  const std::string path_text = file->string();
  log::info(kWindowsTarget, "💾 [Windows] Saved update file to: {}", path_text);
  DownloadedUpdateInfo info;
  info.available = true;
  info.version = u.version;
  info.file_path = path_text;
  info.file_size = bytes->size();
  info.download_time = rfc3339_utc(std::chrono::system_clock::now());
  info.message = std::string(kReadyMessage);
  // Written after the installer is closed, so the metadata is not stored for a file that failed to
  // write. If this step fails, the slot is not set either.
  if (auto written = cache.write_update_metadata(info); !written) co_return std::unexpected(written.error());
  downloaded_update_slot().set(info);
  log::info(kWindowsTarget, "🎉 [Windows] Background download completed for version {} (waiting for user confirmation)",
            u.version);
  co_return reply(info);
}

asio::awaitable<base::Status> install_downloaded_update_windows_on(UpdateHost host) {
  log::info(kWindowsTarget, "🚀 [Windows] Installing downloaded update...");
  auto record = downloaded_update_slot().read();
  if (!record || !record->available) {
    log::info(kWindowsTarget, "⚠️ [Windows] No cached download found");
    co_return base::fail(
        "No update downloaded. Please download the update first using download_update_background_windows.");
  }
  log::info(kWindowsTarget, "📦 [Windows] Update was previously downloaded: version {}", record->version);
  // The slot keeps its record until the steps that can fail have passed, so that a failure can be
  // retried; it is then emptied only if no other command stored a newer record meanwhile.
  const DownloadedUpdateInfo taken = *record;
  // file_path is optional in the record, so it must be tested before it is dereferenced below.
  if (!taken.file_path) co_return base::fail("Update file path not found");
  UpdateCache cache(host.app_data);
  auto dir = cache.update_cache_dir();
  if (!dir) co_return std::unexpected(dir.error());
  const fs::path file = *taken.file_path;
  std::error_code ec;
  // The path comes from a stored record, so it is checked against the cache folder before it is
  // read. A retry cannot mend a missing or outside file, which is why the cache and the slot are
  // cleared here, whereas later failures keep both.
  if (!UpdateCache::inside(*dir, file) || !fs::exists(file, ec)) {
    (void)cache.clear_cached_update();
    downloaded_update_slot().empty_if(taken);
    co_return base::fail("Downloaded update file not found. Please download again.");
  }
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that could not be opened sets failbit without eofbit and is caught here. Reading
    // through istreambuf_iterator sets neither flag at the normal end.
    if (!in && !in.eof()) {
      co_return base::fail(fmt::format("Failed to read update file: {}",
                                       std::error_code(errno, std::generic_category()).message()));
    }
  }
  log::info(kWindowsTarget, "📦 [Windows] Read update file from disk: {} bytes", bytes.size());
  auto updater = obtain(host, kWindowsTarget, "");
  if (!updater) co_return std::unexpected(updater.error());
  auto check_task = check_on(*updater, kWindowsTarget, "");
  // install() takes an offer along with the bytes, and the record holds none, so the server is
  // asked again. A failed check or a missing offer ends the command with the file and record kept.
  auto offered = co_await std::move(check_task);
  if (!offered) co_return std::unexpected(offered.error());
  if (!*offered) co_return base::fail("Update not found. Please download again.");
  log::info(kWindowsTarget, "🔧 [Windows] Installing downloaded update...");
  if (auto installed = updater->install(**offered, bytes); !installed) {
    log::error(kWindowsTarget, "❌ Failed to install update: {}", installed.error().message);
    co_return base::fail(fmt::format("Failed to install update: {}", installed.error().message));
  }
  // Past this point the update is in place, so the record and the cached installer are removed
  // before the restart; otherwise the next run could find them and offer the same installer again.
  downloaded_update_slot().empty_if(taken);
  (void)cache.clear_cached_update();
  log::info(kWindowsTarget, "✅ [Windows] Update installed. Restarting...");
  // The length comes from the host, 500 ms unless it was set otherwise.
  auto paused = pause(host.restart_pause);
  co_await std::move(paused);
  if (host.restart) host.restart();
  co_return base::Status{};
}

// Installs straight from the download, without using the update cache or the slot.
asio::awaitable<base::Status> download_and_install_update_windows_on(UpdateHost host) {
  auto task = download_and_install_with(std::move(host), kWindowsTarget, "[Windows] ", Progress::Style::windows);
  co_return co_await std::move(task);
}

// ---------------------------------------------------------------------------------------------
// The page's commands

#define QUARN_UPDATE_COMMAND(name, result)                                    \
  asio::awaitable<result> name(framework::AppHandle app) {                    \
    UpdateHost host = app_update_host(app);                                   \
    auto task = name##_on(std::move(host));                                   \
    co_return co_await std::move(task);                                       \
  }

// Each line defines a coroutine that calls the function of the same name with _on appended, so
// that function must exist and return the type given here. The AppHandle is a by-value parameter
// and so lives until the command has finished.
QUARN_UPDATE_COMMAND(check_for_updates, base::Result<Reply>)
QUARN_UPDATE_COMMAND(download_and_install_update, base::Status)
QUARN_UPDATE_COMMAND(download_update_background, base::Result<Reply>)
QUARN_UPDATE_COMMAND(install_downloaded_update, base::Status)
QUARN_UPDATE_COMMAND(check_for_updates_windows, base::Result<Reply>)
QUARN_UPDATE_COMMAND(download_update_background_windows, base::Result<Reply>)
QUARN_UPDATE_COMMAND(install_downloaded_update_windows, base::Status)
QUARN_UPDATE_COMMAND(download_and_install_update_windows, base::Status)

#undef QUARN_UPDATE_COMMAND

asio::awaitable<base::Result<Reply>> get_downloaded_update_info(framework::AppHandle app) {
  // Written out by hand because get_downloaded_update_info_on returns a plain Reply, which the
  // macro's co_await could not take.
  UpdateHost host = app_update_host(app);
  co_return get_downloaded_update_info_on(host);
}

}  // namespace quarn::updater
