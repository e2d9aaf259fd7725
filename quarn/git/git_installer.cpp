/*
 * Brings a digest-checked Git installer onto disk when Git is missing and runs it on request. The
 * background path goes from presence check to settings, then to an existing file or a download,
 * and ends with verification. The launch path verifies once more and keeps the open descriptor for
 * the run. The inner steps return a Status, which the outer coroutines turn into log lines, events
 * or the command's error text. The two paths meet only at the installer file and the presence
 * check, and a process-wide flag admits one launch at a time.
 */
#include "quarn/git/git_installer.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "http/client.h"
#include "platform/installer.h"
#include "quarn/framework/log.h"
#include "quarn/git/git_records.h"

namespace quarn::git {
namespace {

namespace asio = boost::asio;
namespace log = framework::log;
using quarn_platform::FileHandle;

constexpr std::string_view kTarget = "tarvel_lib::service";
constexpr std::string_view kLibTarget = "tarvel_lib";

constexpr std::string_view kStatusEvent = "git-install-status";
constexpr std::string_view kCompletedEvent = "git-install-completed";

// Set by run_git_installer and cleared by its Release guard. The background check and
// installer_ready neither read nor set it.
std::atomic<bool> g_installer_running{false};

void report(const InstallerEnv& env, std::string status, std::string message,
            std::optional<std::string> error = std::nullopt) {
  // An environment without an event sink runs the same flow silently; calling an empty
  // std::function would throw.
  if (!env.emit) return;
  const GitInstallStatusEvent event{std::move(status), std::move(message), std::move(error)};
  // The record is serialised to text and parsed back because the sink takes a JSON value, not a
  // string.
  env.emit(kStatusEvent, nlohmann::json::parse(base::json::write_record(event)));
}

// The one flag fills both fields of the record, so they cannot disagree.
void report_completed(const InstallerEnv& env, bool installed) {
  if (!env.emit) return;
  const GitInstallCompletedEvent event{installed, installed};
  env.emit(kCompletedEvent, nlohmann::json::parse(base::json::write_record(event)));
}

// Runs `fn` on the pool and resumes the caller on its own executor with the result.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_pool(asio::thread_pool& pool, F fn) {
  // co_spawn keeps the closure, and with it fn and its captures, until the job ends. An exception
  // thrown by fn comes out at the co_await below, because use_awaitable rethrows it in the caller.
  auto job = asio::co_spawn(pool, [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
                            asio::use_awaitable);
  co_return co_await std::move(job);
}

// Accepts exactly 64 digits, two for each of the 32 bytes of a SHA-256 digest. Upper-case digits
// are refused, so a value from outside has to pass through lower first.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Changes ASCII letters only and does not depend on the locale: 'C' is 67, and 67 - 65 + 97 gives
// 99, which is 'c'. Other bytes stay as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The difference matters to the callers: only mismatch makes verify_or_delete remove the file, and
// missing gets its own message in installer_steps.
enum class Verdict { ok, missing, mismatch, unreadable };

// Carries the open file along with the verdict, so that the launch can use the very file that was
// hashed and not whatever the path names by then.
struct Verification {
  Verdict verdict = Verdict::missing;
  FileHandle file;   // open on the verified bytes when ok
  std::string text;  // why not
};

// Opens the installer once and checks the bytes read through that descriptor.
Verification verify_installer(const GitInstallerSettings& settings) {
  Verification v;
  auto file = quarn_platform::open_regular_file(settings.file);
  if (!file) {
    struct stat st {};
    // The failed open does not say why in a form used here, so lstat asks again and sets errno
    // anew. lstat does not follow links, so a link whose target is gone counts as unreadable, not
    // missing.
    v.verdict = ::lstat(settings.file.c_str(), &st) != 0 && errno == ENOENT ? Verdict::missing : Verdict::unreadable;
    v.text = fmt::format("Git installer at {} cannot be read: {}", quoted_path(settings.file), file.error().message);
    return v;
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Hashing goes in pieces of 64 KiB, so memory use does not grow with the size of the installer.
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(file->get(), buf.data(), buf.size());
    // A signal can interrupt the read before any byte arrives; that is no failure, and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      v.verdict = Verdict::unreadable;
      v.text = fmt::format("Git installer at {} cannot be read: {}", quoted_path(settings.file), std::strerror(errno));
      return v;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<std::size_t>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // Two digits for each digest byte and the closing NUL: 32 * 2 + 1 = 65 characters.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // sodium_bin2hex writes lower-case digits and this is an exact text comparison, so the pinned
  // digest must be lower-case too.
  if (std::string_view(hex) != settings.sha256) {
    v.verdict = Verdict::mismatch;
    v.text = fmt::format("Git installer at {} failed verification: its SHA-256 digest is {}, not the pinned {}",
                         quoted_path(settings.file), hex, settings.sha256);
    return v;
  }
  v.verdict = Verdict::ok;
  // The descriptor has been read to the end, so its offset stands there. Code that reads through
  // it again has to seek back first.
  v.file = std::move(*file);
  return v;
}

// Verifies the file, deleting it when it is not the pinned installer.
asio::awaitable<Verification> verify_or_delete(const InstallerEnv& env, const GitInstallerSettings& settings) {
  auto verifying = on_pool(*env.pool, [settings] {
    Verification v = verify_installer(settings);
    // Only a file that was read in full and hashed to something else is removed; one that could
    // not be read stays. The removal is what lets a later background run download again, since
    // that run downloads only when nothing exists at the path.
    if (v.verdict == Verdict::mismatch) ::unlink(settings.file.c_str());
    return v;
  });
  co_return co_await std::move(verifying);
}

// Returns the whole body in memory, so a transfer that breaks off never touches the disk. env is
// held by reference across the awaits and must outlive this coroutine, while the shared pointer
// keeps the client alive by itself.
asio::awaitable<base::Result<std::string>> fetch(std::shared_ptr<quarn_http::HttpClient> client, const InstallerEnv& env,
                                                 std::string url) {
  quarn_http::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return base::fail("Failed to download Git installer: " + response.error().message);
  const unsigned status = response->head.status;
  // Anything outside 200 to 299 ends here, before an error page could be taken for the installer's
  // bytes.
  if (status < 200 || status > 299) {
    co_return base::fail(fmt::format("Failed to download Git installer: HTTP {} {}", status,
                                     quarn_http::reason_phrase(status)));
  }
  std::uint64_t length = 0;
  for (const auto& [name, value] : response->head.headers) {
    // The length serves only the progress text. A missing or non-numeric header leaves it at 0 and
    // the message says 0 MB; the download goes on all the same.
    if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
  }
  // Whole mebibytes, rounded down: 70,000,000 bytes are shown as 66 MB.
  const std::uint64_t mb = length / (1024 * 1024);
  log::info(kTarget, "[QUARN] Downloading Git installer ({} MB)...", mb);
  report(env, "downloading", fmt::format("正在下载 Git 安装程序 ({} MB)...", mb));
  auto reading = response->body.read_all();
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return base::fail("Failed to download bytes: " + bytes.error().message);
  co_return std::move(*bytes);
}

// Fetches into memory, then writes the file in one job on the pool. Both references must stay
// valid until the coroutine ends, which check_and_install_steps ensures by awaiting it while it
// holds the objects.
asio::awaitable<base::Status> download(const InstallerEnv& env, const GitInstallerSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  quarn_http::ClientOptions options;
  // Sets the client's body limit to 1 GiB; the body is held in memory as a whole.
  options.max_body_bytes = std::size_t{1} << 30;
  auto client = std::make_shared<quarn_http::HttpClient>(options);
  // The limit covers the whole download: when it passes, the transfer is failed with its text.
  asio::steady_timer limit(ex, env.download_limit);
  // Rounded down for the message: the default 300,000 ms give 300 seconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env.download_limit).count();
  // The handler holds the client weakly, so a pending timer does not keep it alive. ec is set when
  // the timer was cancelled or destroyed, and then there is nothing to abort.
  limit.async_wait([weak = std::weak_ptr(client), seconds](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->abort_all(fmt::format("the download took longer than {} seconds", seconds));
  });
  auto fetching = fetch(client, env, settings.url);
  auto bytes = co_await std::move(fetching);
  // Disarmed before the write, so the limit covers the transfer but not the disk work.
  limit.cancel();
  if (!bytes) co_return base::fail(std::move(bytes.error()));

  log::debug(kTarget, "[QUARN] Step 4: Writing installer to disk: {}", quoted_path(settings.file));
  // The bytes are moved into the job to avoid copying a large body. settings is only referenced,
  // which relies on this coroutine waiting for the job below.
  auto writing = on_pool(*env.pool, [&settings, data = std::move(*bytes)]() -> base::Status {
    auto file = quarn_platform::create_exclusive_file(settings.file);
    if (!file) {
      return base::fail(fmt::format("Failed to create installer file at {}: {}", quoted_path(settings.file),
                                    file.error().message));
    }
    if (auto s = quarn_platform::write_all(file->get(), data); !s) {
      return base::fail("Failed to write installer file: " + s.error().message);
    }
    // A successful write may have reached only the page cache; fsync brings a late disk error out
    // here, while it can still fail the download.
    if (::fsync(file->get()) != 0) {
      return base::fail(fmt::format("Failed to flush installer file: {} (os error {})", std::strerror(errno), errno));
    }
    return {};
  });
  auto written = co_await std::move(writing);
  if (!written) {
    // A partly written file would only fail verification later; it goes now.
    ::unlink(settings.file.c_str());
    co_return written;
  }
  // Success means written, not verified; the caller has to check the digest before it reports the
  // file ready.
  co_return base::Status{};
}

// Ends at the latest with a verified file on disk and launches nothing; that is left to
// run_git_installer. Failures are returned without an event, because check_and_install_git reports
// them in one place.
asio::awaitable<base::Status> check_and_install_steps(const InstallerEnv& env) {
  log::info(kTarget, "[QUARN] 🔍 check_and_install_git_windows called");
  report(env, "checking", "正在检查 Git 是否已安装...");
  log::info(kTarget, "[QUARN] 📍 Calling check_git_installed_fast() from check_and_install_git_windows...");
  auto checking = env.presence->check(*env.pool);
  const GitPresence presence = co_await std::move(checking);
  if (presence == GitPresence::installed) {
    log::info(kTarget, "[QUARN] ✅ Git is already installed, no need to download/install");
    report(env, "completed", "Git 已安装");
    co_return base::Status{};
  }
  log::info(kTarget, "[QUARN] ❌ Git not found, proceeding to download/install");
  log::info(kTarget, "[QUARN] ⚠️ Git not found, checking for installer...");
  auto settings = env.settings();
  // settings has three outcomes: an error, an empty optional where there is no installer to fetch,
  // and a value. The outer test handles the first, the inner one the second.
  if (!settings) co_return base::fail(std::move(settings.error()));
  if (!*settings) co_return base::fail(quarn_platform::git_missing_hint());
  const GitInstallerSettings& s = **settings;

  // lstat counts a symbolic link as present even when its target is gone, so such a path goes to
  // verification and not to the download.
  auto looking = on_pool(*env.pool, [path = s.file] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  });
  if (co_await std::move(looking)) {
    log::info(kTarget, "[QUARN] ✅ Git installer already exists: {}", quoted_path(s.file));
    auto verifying = verify_or_delete(env, s);
    Verification v = co_await std::move(verifying);
    // A bad file that was already there ends this run with an error; it does not lead on to the
    // download below.
    if (v.verdict != Verdict::ok) co_return base::fail(v.text);
    // A path may hold any bytes, but the event payload must be valid UTF-8 to be parsed as JSON.
    report(env, "installer_ready", "Git 安装程序已就绪: " + base::lossy_utf8(s.file.string()));
    co_return base::Status{};
  }

  report(env, "downloading", "Git 未安装，正在下载安装程序...");
  log::info(kTarget, "[QUARN] 📥 正在下载 Git 安装程序... (Downloading from: {})", s.url);
  log::debug(kTarget, "[QUARN] Step 3: Downloading Git installer...");
  auto downloading = download(env, s);
  if (auto d = co_await std::move(downloading); !d) co_return d;
  // The digest is taken from the file read back from disk, so it covers the write as well as the
  // transfer. The descriptor opened here is dropped at the end; the launch opens and hashes the
  // file again.
  auto verifying = verify_or_delete(env, s);
  Verification v = co_await std::move(verifying);
  if (v.verdict != Verdict::ok) co_return base::fail(v.text);
  log::info(kTarget, "[QUARN] ✅ Git installer downloaded successfully: {}", quoted_path(s.file));
  report(env, "installer_ready", "Git 安装程序已就绪: " + base::lossy_utf8(s.file.string()));
  co_return base::Status{};
}

// Does not ask first whether Git is already there: with an installer configured, a request goes
// straight to verification and launch. Nothing is downloaded here, so the file must have come from
// an earlier background run.
asio::awaitable<base::Status> installer_steps(const InstallerEnv& env) {
  log::info(kTarget, "[QUARN] Starting Git installation...");
  auto settings = env.settings();
  if (!settings) co_return base::fail(std::move(settings.error()));
  if (!*settings) {
    // No installer here: what to do instead depends on whether Git is there at all.
    auto checking = env.presence->check(*env.pool);
    // co_await binds tighter than ==, so it is the awaited presence that is compared.
    const bool installed = co_await std::move(checking) == GitPresence::installed;
    const std::string text = quarn_platform::git_installer_unavailable(installed);
    log::error(kTarget, "[QUARN] {}", text);
    report(env, "failed", "Git 安装程序不存在", text);
    co_return base::fail(text);
  }
  const GitInstallerSettings& s = **settings;
  auto verifying = verify_or_delete(env, s);
  Verification v = co_await std::move(verifying);
  if (v.verdict != Verdict::ok) {
    const std::string text = v.verdict == Verdict::missing ? "Git installer not found at: " + quoted_path(s.file) : v.text;
    log::error(kTarget, "[QUARN] {}", text);
    report(env, "failed", "Git 安装程序不存在", text);
    co_return base::fail(text);
  }
  report(env, "installing", "等待Git安装完成，请稍候...");
  log::info(kTarget, "[QUARN] 🔧 Launching Git installer: {}", quoted_path(s.file));
  // The closure owns the verified descriptor, which therefore stays open until run_installer
  // returns. One pool thread is taken up for as long as the installer runs.
  auto running = on_pool(*env.pool, [file = std::make_shared<FileHandle>(std::move(v.file)), path = s.file] {
    return quarn_platform::run_installer(*file, path);
  });
  auto ended = co_await std::move(running);
  if (!ended) co_return base::fail("Failed to launch installer: " + ended.error().message);
  log::info(kTarget, "[QUARN] Git installer launched, waiting for installation to complete...");
  // The exit code is optional, and without one the log says None. It is only logged: a non-zero
  // code does not fail the flow, since the presence check below decides.
  log::info(kTarget, "[QUARN] Git installer process exited with status: {}",
            ended->code ? fmt::format("Some({})", *ended->code) : std::string("None"));

  auto ex = co_await asio::this_coro::executor;
  // Work that the installer leaves running after its own exit gets this long, 2 seconds by
  // default, to finish before Git is looked for. redirect_error puts a timer error into ec instead
  // of throwing, and the check follows either way.
  asio::steady_timer settle(ex, env.settle_after_install);
  boost::system::error_code ec;
  co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto checking = env.presence->check(*env.pool);
  const bool installed = co_await std::move(checking) == GitPresence::installed;
  if (installed) {
    log::info(kTarget, "[QUARN] ✅ Git installation completed successfully");
    report(env, "completed", "Git 安装完成！");
    report_completed(env, true);
    log::info(kTarget, "[QUARN] ✅ Git installation completed, notified frontend to reinitialize worker");
  } else {
    log::warn(kTarget,
              "[QUARN] ⚠️ Git installer exited but Git is not yet detected. User may need to restart the application.");
    // Not "completed": Git is not there (yet). The card closes on "failed" as on "completed".
    report(env, "failed", "Git 安装程序已退出。如果安装成功，可能需要重启应用程序才能使用 Git。",
           std::string("Git was not found after the installer ended"));
    report_completed(env, false);
  }
  // Also reached when Git was not found: the status says that the installer was launched and
  // ended, while the events carry the result of the installation.
  co_return base::Status{};
}

// Leaves settings and both time limits at their defaults. The sink holds the application weakly,
// so a flow still under way does not keep it alive, and events sent after it is gone are dropped.
InstallerEnv env_of(const framework::AppHandle& app) {
  InstallerEnv env;
  env.pool = &app->runtime().blocking_pool();
  env.presence = &process_git_check();
  env.emit = [weak = std::weak_ptr(app)](std::string_view event, const nlohmann::json& payload) {
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  };
  return env;
}

}  // namespace

// The URL variable alone decides the source. When it is unset, the digest variable is not even
// read; when it is set but empty, the call fails and does not fall back to the platform's source.
base::Result<std::optional<GitInstallerSettings>> git_installer_settings() {
  const char* url = std::getenv("QUARN_GIT_INSTALLER_URL");
  std::optional<quarn_platform::InstallerSource> source;
  if (url != nullptr) {
    const char* digest = std::getenv("QUARN_GIT_INSTALLER_SHA256");
    // A digest that is not set becomes a string of length zero, which fails the 64-digit test
    // below, so one check covers both a missing and a malformed digest.
    source = quarn_platform::InstallerSource{url, digest != nullptr ? lower(digest) : std::string()};
    if (source->url.empty()) return base::fail("QUARN_GIT_INSTALLER_URL is set but empty");
    if (!is_hex_digest(source->sha256)) {
      return base::fail("QUARN_GIT_INSTALLER_SHA256 must hold the installer's SHA-256 digest (64 hexadecimal digits)");
    }
  } else {
    // This source passes through neither lower nor is_hex_digest, so its digest must already be
    // lower-case hexadecimal or verify_installer can never match it.
    source = quarn_platform::platform_git_installer();
    if (!source) return std::optional<GitInstallerSettings>();
  }
  auto dir = quarn_platform::private_download_dir();
  if (!dir) return std::unexpected(dir.error());
  // Each flow calls this function anew, so folder and file name must come out the same each time
  // for the launch to find what the background run downloaded.
  return std::optional<GitInstallerSettings>(
      GitInstallerSettings{source->url, source->sha256, *dir / quarn_platform::git_installer_file_name()});
}

// Takes env by value because the coroutine is started detached: its frame owns the environment
// that the inner steps refer to.
asio::awaitable<void> check_and_install_git(InstallerEnv env) {
  log::info(kTarget, "[QUARN] 🔍 Starting background Git check (from service startup)...");
  auto steps = check_and_install_steps(env);
  auto outcome = co_await std::move(steps);
  if (outcome) {
    log::info(kTarget, "[QUARN] ✅ Background Git check/installation completed successfully");
  } else {
    log::error(kTarget, "[QUARN] ❌ Failed to check/install Git: {}", outcome.error().message);
    report(env, "failed", "Git 检查或安装失败", outcome.error().message);
  }
}

// Never downloads, and turns every failed step into false. It is not read-only, though: each call
// that gets as far as verification hashes the whole file and deletes it on a mismatch.
asio::awaitable<bool> installer_ready(InstallerEnv env) {
  auto checking = env.presence->check(*env.pool);
  const GitPresence presence = co_await std::move(checking);
  if (presence == GitPresence::installed) {
    log::debug(kLibTarget, "[QUARN] Git already installed, no need to show installer");
    co_return false;
  }
  auto settings = env.settings();
  if (!settings || !*settings) co_return false;
  auto verifying = verify_or_delete(env, **settings);
  Verification v = co_await std::move(verifying);
  if (v.verdict != Verdict::ok) co_return false;
  log::info(kLibTarget, "[QUARN] Git not installed but installer file exists, will show notification");
  co_return true;
}

asio::awaitable<base::Status> run_git_installer(InstallerEnv env) {
  log::info(kLibTarget, "[QUARN] install_git command called from frontend");
  // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
  // only one sees false. The guard below must stay after this test; otherwise a refused caller
  // would clear the flag of the launch still running.
  if (g_installer_running.exchange(true)) {
    co_return base::fail("无法启动 Git 安装程序: the Git installer is already running");
  }
  // Let go on every way out: an answer, an exception, or the coroutine destroyed unfinished.
  struct Release {
    ~Release() { g_installer_running = false; }
  } release;
  auto steps = installer_steps(env);
  auto outcome = co_await std::move(steps);
  if (!outcome) {
    log::error(kLibTarget, "[QUARN] Failed to launch Git installer: {}", outcome.error().message);
    co_return base::fail("无法启动 Git 安装程序: " + outcome.error().message);
  }
  log::info(kLibTarget, "[QUARN] Git installer launched successfully");
  co_return base::Status{};
}

// Returns at once. Nobody awaits the detached task, so its outcome shows only in the log and the
// events.
void start_background_git_check(framework::App& app) {
  auto env = env_of(app.handle());
  asio::co_spawn(app.runtime().io(), check_and_install_git(std::move(env)), asio::detached);
}

// env_of keeps just a weak reference and a plain pointer to the pool; the app parameter in this
// frame holds the application for as long as the question takes.
asio::awaitable<bool> check_git_installer_ready(framework::AppHandle app) {
  auto asking = installer_ready(env_of(app));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Status> install_git(framework::AppHandle app) {
  auto running = run_git_installer(env_of(app));
  co_return co_await std::move(running);
}

}  // namespace quarn::git
