// The presence check of the git program and the installer flow, with fake git programs on a
// private PATH and a shell-script "installer" served by a loopback HTTP server.
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/cancel_token.h"
#include "http/server.h"
#include "platform/installer.h"
#include "quarn/git/git_installer.h"
#include "quarn/git/tests/git_fixture.h"
#include "quarn/service/tests/log_capture.h"

namespace quarn::git {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives the script its execute bit, which the search looks for; a test that wants a git that can't
// be run calls write_file alone and leaves the bit off.
void write_program(const std::string& path, const std::string& script) {
  testing::write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

// The buffer holds two digits for each of the 32 digest bytes plus the closing NUL, 65 characters
// in all, and the returned string ends at that NUL. sodium_bin2hex writes lower-case digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A file that doesn't exist counts as 0 lines: the stream fails to open and the first getline
// fails with it. The tests rely on this to show that a script which logs each run never ran.
std::size_t line_count(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// An io_context on two threads, a blocking pool, and a way to run a coroutine to its end.
class Loop {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued, so the threads stay
  // ready between two calls of run(). They start in the constructor body, once every member has
  // been built.
  Loop() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even if coroutines are still suspended, so the threads can be
  // joined. The pool comes last and its join waits for blocking jobs that are still running;
  // whatever such a job uses must therefore outlive this object.
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }
  // Blocks the calling thread while the coroutine runs on the loop's threads. An exception thrown
  // in the coroutine travels through the future and is thrown again by get(), so a test can catch
  // it around run().
  template <class T>
  T run(asio::awaitable<T> coro) {
    auto f = asio::co_spawn(io_, std::move(coro), asio::use_future);
    // A stuck coroutine ends the whole process instead of returning, because it could still hold
    // references to locals of the test that would be unwound.
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return f.get();
  }
  asio::io_context& io() { return io_; }
  asio::thread_pool& pool() { return pool_; }

 private:
  // io_ must stay ahead of work_, since the guard is built from it and members are built in the
  // order of declaration.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{4};
  std::vector<std::thread> threads_;
};

TEST(GitPresence, SearchSteps) {
  testing::TempDir dir;
  write_program(dir.path("std/git"), "#!/bin/sh\nexit 0\n");
  // Logs a line for each run and then fails, so the probes file counts the runs and the failure
  // pushes the search on to its next step.
  write_program(dir.path("bin/git"), "#!/bin/sh\necho probe >> " + dir.path("probes") + "\nexit 1\n");
  testing::write_file(dir.path("notexec/git"), "not a program");
  std::filesystem::create_directories(dir.path("folder/git"));
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> standard;
    std::string path;
    bool found;
    // Expected runs of bin/git, the one script here that writes to the probes file. In the second
    // case the probe runs once and fails, yet git counts as found because the PATH entry holds an
    // executable file.
    std::size_t probes;
  };
  const std::vector<Case> cases = {
      {"standard location", {dir.path("nowhere/git"), dir.path("std/git")}, "", true, 0},
      {"failing probe, then the PATH search", {}, "::relative:" + dir.path("bin"), true, 1},
      {"not executable, a folder, relative and empty entries",
       {dir.path("notexec/git"), dir.path("folder/git")}, dir.path("notexec") + "::" + dir.path("folder") + ":bin",
       false, 0},
      {"nothing at all", {}, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the count of the case before; without this the single probe of the second case would
    // show up again in the third.
    std::filesystem::remove(dir.path("probes"));
    GitSearchOptions o;
    o.standard_locations = c.standard;
    o.path_value = c.path;
    EXPECT_EQ(find_git_executable(o), c.found);
    EXPECT_EQ(line_count(dir.path("probes")), c.probes);
  }
}

TEST(GitPresence, SlowProbeIsKilledAndOneSearchServesConcurrentCallers) {
  testing::TempDir dir;
  // The shell writes its own pid and then becomes sleep through exec, which keeps that pid. The
  // recorded number is thus the process that has to be killed, with no child left behind it.
  write_program(dir.path("bin/git"),
                "#!/bin/sh\necho $$ >> " + dir.path("probes") + "\nexec sleep 30\n");
  GitSearchOptions o;
  o.standard_locations = {};
  o.path_value = dir.path("bin");
  // The probe's limit is far below the search's, so the search has time left to go on to PATH
  // after it gives up the probe at 300 ms.
  o.probe_limit = 300ms;
  o.search_limit = 10s;
  o.duplicate_wait = 20ms;
  // The check outlives the loop, whose pool is joined first: a search still running ends before.
  GitPresenceCheck check(o);
  Loop loop;
  const auto start = std::chrono::steady_clock::now();
  auto first = asio::co_spawn(loop.io(), check.check(loop.pool()), asio::use_future);
  // The pause lets the first caller get into its 300 ms probe, so the second call falls into a
  // search that is already under way.
  std::this_thread::sleep_for(50ms);
  auto second = asio::co_spawn(loop.io(), check.check(loop.pool()), asio::use_future);
  EXPECT_EQ(first.get(), GitPresence::installed);  // the PATH search finds it after the probe
  EXPECT_EQ(second.get(), GitPresence::installed);
  // The bound lies well under the script's 30 seconds of sleep, so it fails if anyone waits for
  // the probe to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(check.searches_started(), 1u);
  ASSERT_EQ(line_count(dir.path("probes")), 1u) << "one probe for both callers";
  const pid_t probe = std::stoi(testing::split(testing::sh_ok(dir.path(), "cat probes"), '\n').at(0));
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
  // waited for still exists as a zombie, so ESRCH shows that the probe was reaped too.
  EXPECT_EQ(::kill(probe, 0), -1) << "the probe that passed its limit was killed";
  EXPECT_EQ(errno, ESRCH);
}

TEST(GitPresence, SearchPastItsLimitIsTakenForNotInstalledAsItsWarningSays) {
  testing::TempDir dir;
  write_program(dir.path("bin/git"), "#!/bin/sh\nexec sleep 30\n");
  GitSearchOptions o;
  o.standard_locations = {};
  o.path_value = dir.path("bin");
  // Here the limits are the other way round: the search runs out at 200 ms while its probe may go
  // on to 1500 ms. The answer is missing although an executable git lies on the PATH.
  o.probe_limit = 1500ms;
  o.search_limit = 200ms;
  o.duplicate_wait = 20ms;
  // The check outlives the loop, whose pool is joined first: a search still running ends before.
  GitPresenceCheck check(o);
  Loop loop;
  // Must be in place before the calls start, or their warnings could go by unrecorded.
  quarn::service::testing::LogCapture log;
  auto first = asio::co_spawn(loop.io(), check.check(loop.pool()), asio::use_future);
  auto second = asio::co_spawn(loop.io(), check.check(loop.pool()), asio::use_future);
  // Both callers, the one that searches and the one that waited for its answer, are told what
  // their warning says.
  EXPECT_EQ(first.get(), GitPresence::missing);
  EXPECT_EQ(second.get(), GitPresence::missing);
  EXPECT_EQ(check.searches_started(), 1u);
  // The limit is printed in whole seconds, so 200 ms reads as 0.
  const std::string warning =
      "WARN tarvel_lib::service [QUARN] ⚠️ Git check timed out after 0 seconds, assuming not installed";
  EXPECT_EQ(log.matching("timed out"), (std::vector<std::string>{warning, warning}));
}

// A loopback server handing out the installer; counts its requests.
class InstallerServer {
 public:
  // The port is known before the thread starts, so url() can be used as soon as the constructor
  // returns. The handler captures this, so the object has to stay where it was built.
  explicit InstallerServer(std::string body) : body_(std::move(body)) {
    auto listener = quarn_http::bind_loopback_listener(io_.get_executor());
    if (!listener) std::abort();
    port_ = listener->port;
    auto handler = [this](quarn_http::IncomingRequest req) -> asio::awaitable<quarn_http::OutgoingResponse> {
      // Counted before the target is checked, so a request answered with 404 counts as well.
      ++requests;
      if (req.target != "/installer") co_return quarn_http::OutgoingResponse{404, {}, "no such file"};
      std::lock_guard lock(mutex_);
      co_return quarn_http::OutgoingResponse{200, {{"Content-Type", "application/octet-stream"}}, body_};
    };
    served_ = asio::co_spawn(io_, quarn_http::serve_http(std::move(*listener), {}, handler, stop_), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: the cancel lets serve_http finish, served_ becomes ready, and io_.run()
  // then returns for lack of work, as no work guard holds it. Only then can the thread be joined.
  ~InstallerServer() {
    stop_.cancel();
    served_.wait();
    thread_.join();
  }
  std::string url(const std::string& target = "/installer") const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  // Atomic because the server's thread raises it while the test's thread reads it.
  std::atomic<int> requests{0};

 private:
  asio::io_context io_;
  std::mutex mutex_;
  std::string body_;
  std::uint16_t port_ = 0;
  base::CancelToken stop_;
  std::future<base::Status> served_;
  std::thread thread_;
};

class InstallerFlow : public ::testing::Test {
 protected:
  // The script logs its own path to "ran", then creates bin/git as a program that exits with 0.
  // The bin folder doesn't exist until then, so a new fixture starts without git. The pinned
  // digest is taken from the same text the server hands out, so an unchanged download passes
  // verification.
  InstallerFlow()
      : script_("#!/bin/sh\necho \"$0\" >> " + dir_.path("ran") + "\nmkdir -p " + dir_.path("bin") +
                "\nprintf '#!/bin/sh\\nexit 0\\n' > " + dir_.path("bin/git") + "\nchmod +x " + dir_.path("bin/git") +
                "\n"),
        server_(script_) {
    GitSearchOptions o;
    o.standard_locations = {};
    o.path_value = dir_.path("bin");
    presence_ = std::make_unique<GitPresenceCheck>(o);
    settings_ = GitInstallerSettings{server_.url(), sha256_hex(script_), dir_.path("private/Git-installer")};
    std::filesystem::create_directories(dir_.path("private"));
  }
  InstallerEnv env() {
    InstallerEnv e;
    e.pool = &loop_.pool();
    e.presence = presence_.get();
    // Events can arrive on a thread of the loop while the test's thread reads them, hence the
    // lock. Each is kept as the event name, a space and the payload's JSON text.
    e.emit = [this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + payload.dump());
    };
    // Reads settings_ when it is called, not when env() is, so a test can change the URL or the
    // digest between two requests.
    e.settings = [this]() -> base::Result<std::optional<GitInstallerSettings>> { return settings_; };
    e.settle_after_install = 10ms;
    return e;
  }
  // Empties the list as it hands it over, so each comparison sees just the events since the last
  // call.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Builds the exact text that emit records. nlohmann::json sorts object keys, so the order
  // written here is of no account: status("a", "b") gives git-install-status
  // {"message":"b","status":"a"}.
  static std::string status(const std::string& s, const std::string& message) {
    return "git-install-status " + nlohmann::json{{"status", s}, {"message", message}}.dump();
  }
  static std::string status(const std::string& s, const std::string& message, const std::string& error) {
    return "git-install-status " + nlohmann::json{{"status", s}, {"message", message}, {"error", error}}.dump();
  }
  // The "not found at" messages put the path in double quotes, while the "ready" message gives it
  // bare.
  std::string quoted_file() const { return "\"" + settings_.file.string() + "\""; }
  void install_git_program() { write_program(dir_.path("bin/git"), "#!/bin/sh\nexit 0\n"); }

  // The order of these members is needed: script_ is built from paths in dir_, and server_ takes
  // its body from script_.
  testing::TempDir dir_;
  std::string script_;
  InstallerServer server_;
  std::unique_ptr<GitPresenceCheck> presence_;  // outlives the loop's pool
  Loop loop_;
  GitInstallerSettings settings_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(InstallerFlow, GitAlreadyInstalledFetchesNothing) {
  install_git_program();
  loop_.run(check_and_install_git(env()));
  EXPECT_EQ(take_events(), (std::vector<std::string>{status("checking", "正在检查 Git 是否已安装..."),
                                                     status("completed", "Git 已安装")}));
  EXPECT_FALSE(std::filesystem::exists(settings_.file));
  EXPECT_EQ(server_.requests, 0);
  EXPECT_FALSE(loop_.run(installer_ready(env())));
}

TEST_F(InstallerFlow, DownloadVerifyLaunchAndComplete) {
  loop_.run(check_and_install_git(env()));
  const std::string ready = "Git 安装程序已就绪: " + settings_.file.string();
  EXPECT_EQ(take_events(), (std::vector<std::string>{status("checking", "正在检查 Git 是否已安装..."),
                                                     status("downloading", "Git 未安装，正在下载安装程序..."),
                                                     status("downloading", "正在下载 Git 安装程序 (0 MB)..."),
                                                     status("installer_ready", ready)}));
  EXPECT_EQ(testing::sh_ok(dir_.path(), "cat '" + settings_.file.string() + "'"), script_);
  struct stat st {};
  ASSERT_EQ(::stat(settings_.file.c_str(), &st), 0);
  // Masks the group and other bits; a mode of 0700 passes, 0755 would leave 055.
  EXPECT_EQ(st.st_mode & 077, 0u) << "owner only";
  EXPECT_TRUE(loop_.run(installer_ready(env())));

  // A later start finds the verified file and does not fetch it again.
  loop_.run(check_and_install_git(env()));
  EXPECT_EQ(take_events(), (std::vector<std::string>{status("checking", "正在检查 Git 是否已安装..."),
                                                     status("installer_ready", ready)}));
  // Still one request after two starts, which shows that the second was served from the file on
  // disk.
  EXPECT_EQ(server_.requests, 1);

  auto launched = loop_.run(run_git_installer(env()));
  EXPECT_TRUE(launched.has_value()) << launched.error().message;
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{status("installing", "等待Git安装完成，请稍候..."),
                                      status("completed", "Git 安装完成！"),
                                      "git-install-completed {\"gitInstalled\":true,\"shouldReinitializeWorker\":true}"}));
  // One line in the log means one launch, so neither of the two checks before it ran the
  // installer.
  EXPECT_EQ(line_count(dir_.path("ran")), 1u);
  // The same presence check answered "missing" at the start of this test, so that answer must not
  // be kept for good.
  EXPECT_FALSE(loop_.run(installer_ready(env()))) << "Git is there now";
}

TEST_F(InstallerFlow, InstallerThatDoesNotInstallIsNotCompleted) {
  // The server copied its body at construction and still holds the old script. This one is put
  // straight at the installer's path, and the digest is changed with it so that verification lets
  // it through.
  script_ = "#!/bin/sh\necho \"$0\" >> " + dir_.path("ran") + "\nexit 3\n";
  settings_.sha256 = sha256_hex(script_);
  testing::write_file(settings_.file.string(), script_);
  ::chmod(settings_.file.c_str(), 0700);
  auto launched = loop_.run(run_git_installer(env()));
  // The launch itself succeeded, so the result has a value in spite of exit code 3. Whether git
  // was installed is told by the events, which follow from looking for git afterwards.
  EXPECT_TRUE(launched.has_value());
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{
                status("installing", "等待Git安装完成，请稍候..."),
                status("failed", "Git 安装程序已退出。如果安装成功，可能需要重启应用程序才能使用 Git。",
                       "Git was not found after the installer ended"),
                "git-install-completed {\"gitInstalled\":false,\"shouldReinitializeWorker\":false}"}));
  EXPECT_EQ(line_count(dir_.path("ran")), 1u);
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(InstallerFlow, FailedVerificationDeletesTheFileAndTheNextRequestFetchesAgain) {
  const std::string pinned = settings_.sha256;
  // Has the length of a real digest but isn't that of the served script, so the download goes
  // through and the comparison is what fails.
  settings_.sha256 = std::string(64, '0');
  loop_.run(check_and_install_git(env()));
  auto events = take_events();
  // Checking, downloading, progress, and a failure in the place where a good file gives
  // installer_ready.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events.back().find("\"status\":\"failed\""), std::string::npos) << events.back();
  EXPECT_NE(events.back().find("failed verification"), std::string::npos) << events.back();
  EXPECT_FALSE(std::filesystem::exists(settings_.file));
  EXPECT_FALSE(loop_.run(installer_ready(env())));

  // A tampered file in place of a good one is deleted, not launched.
  settings_.sha256 = pinned;
  // The script would still log to "ran" with this line added, so the missing log further down
  // proves that it was never started.
  testing::write_file(settings_.file.string(), script_ + "echo tampered\n");
  auto launched = loop_.run(run_git_installer(env()));
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(launched.error().message.starts_with("无法启动 Git 安装程序: Git installer at ")) << launched.error().message;
  EXPECT_FALSE(std::filesystem::exists(settings_.file));
  EXPECT_FALSE(std::filesystem::exists(dir_.path("ran")));
  take_events();

  loop_.run(check_and_install_git(env()));
  EXPECT_EQ(take_events().back(), status("installer_ready", "Git 安装程序已就绪: " + settings_.file.string()));
  // One fetch for the wrong digest and one for this last start; the launch request in between
  // downloaded nothing.
  EXPECT_EQ(server_.requests, 2);
}

TEST_F(InstallerFlow, DownloadAndLaunchFailures) {
  settings_.url = server_.url("/missing");
  loop_.run(check_and_install_git(env()));
  EXPECT_EQ(take_events().back(),
            status("failed", "Git 检查或安装失败", "Failed to download Git installer: HTTP 404 Not Found"));
  // The body of the 404 answer must not be left at the installer's path, where a later request
  // would take it for a download.
  EXPECT_FALSE(std::filesystem::exists(settings_.file));

  // A launch request doesn't download: without a file it fails at once. The returned error carries
  // a prefix that the event's error text lacks.
  auto missing = loop_.run(run_git_installer(env()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "无法启动 Git 安装程序: Git installer not found at: " + quoted_file());
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{status("failed", "Git 安装程序不存在", "Git installer not found at: " + quoted_file())}));

  // Nothing to fetch on this platform: the user is told what to do instead.
  auto e = env();
  // An empty optional inside a successful result means that the system has no installer, which is
  // different from settings that could not be read.
  e.settings = []() -> base::Result<std::optional<GitInstallerSettings>> { return std::nullopt; };
  loop_.run(check_and_install_git(e));
  EXPECT_EQ(take_events().back(), status("failed", "Git 检查或安装失败", quarn_platform::git_missing_hint()));
  EXPECT_FALSE(loop_.run(installer_ready(e)));
}

// Where there is no installer to run, the request says what to do instead: install Git's package
// when Git is missing, nothing when it is there already.
TEST_F(InstallerFlow, WithoutAnInstallerTheRequestSaysWhatToDo) {
  auto e = env();
  e.settings = []() -> base::Result<std::optional<GitInstallerSettings>> { return std::nullopt; };
  struct Case {
    const char* name;
    bool git_installed;
    std::string text;
  };
  const Case cases[] = {
      {"Git missing", false, quarn_platform::git_missing_hint()},
      {"Git installed", true,
       "No Git installer is available on this system. Git is installed already; it is updated with your "
       "distribution's packages."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Git stays installed for the rest of the test, so the case without it has to come first.
    if (c.git_installed) install_git_program();
    auto refused = loop_.run(run_git_installer(e));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "无法启动 Git 安装程序: " + c.text);
    EXPECT_EQ(take_events(), (std::vector<std::string>{status("failed", "Git 安装程序不存在", c.text)}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path("ran")));
}

TEST_F(InstallerFlow, TheInstallerTurnIsGivenBackOnEveryWayOut) {
  struct Way {
    const char* name;
    std::function<base::Result<std::optional<GitInstallerSettings>>()> settings;
  };
  // The first way looks like a success, but an empty optional makes run_git_installer return an
  // error, so the two ways cover an early return and an unwinding stack.
  const Way ways[] = {
      {"an error", [] { return base::Result<std::optional<GitInstallerSettings>>(std::nullopt); }},
      {"an exception", []() -> base::Result<std::optional<GitInstallerSettings>> { throw std::runtime_error("boom"); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    auto e = env();
    e.settings = way.settings;
    // The exception thrown by settings leaves the coroutine and comes out of run() here. It is
    // swallowed because only the state it leaves behind matters.
    try {
      (void)loop_.run(run_git_installer(e));
    } catch (const std::runtime_error&) {
    }
    // The next request runs: no installer file, so it says so (not "already running").
    auto next = loop_.run(run_git_installer(env()));
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message, "无法启动 Git 安装程序: Git installer not found at: " + quoted_file());
  }
  take_events();
}

TEST(InstallerSettings, UrlNeedsAPinnedDigest) {
  // A null pointer means that the variable is unset, an empty string that it is set to nothing.
  // The two differ: with no URL set the call succeeds without an installer, with an empty URL it
  // fails even next to a well-formed digest.
  struct Case {
    const char* url;
    const char* digest;
    bool ok;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, true},
      {"http://127.0.0.1:1/x", nullptr, false},
      {"http://127.0.0.1:1/x", "", false},
      {"http://127.0.0.1:1/x", "abc", false},
      {"http://127.0.0.1:1/x", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false},
  };
  // The download folder is made under TMPDIR, so pointing that at a private folder keeps the test
  // out of the real one. These variables belong to the whole process, which is why they are unset
  // again at the end.
  testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(unset)");
    c.url ? ::setenv("QUARN_GIT_INSTALLER_URL", c.url, 1) : ::unsetenv("QUARN_GIT_INSTALLER_URL");
    c.digest ? ::setenv("QUARN_GIT_INSTALLER_SHA256", c.digest, 1) : ::unsetenv("QUARN_GIT_INSTALLER_SHA256");
    auto s = git_installer_settings();
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().message);
    // Three outcomes are told apart: an error, a success that holds settings, and a success that
    // holds none.
    if (s && c.url) {
      ASSERT_TRUE(s->has_value());
      // The digest was given in upper case and comes back in lower case, the form that a computed
      // digest has when the two are compared as text.
      EXPECT_EQ((*s)->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
      EXPECT_EQ((*s)->file.parent_path(), std::filesystem::path(tmp.path()) / ("quarn-" + std::to_string(::getuid())));
    } else if (s) {
      EXPECT_FALSE(s->has_value()) << "Linux has no installer of its own";
    }
  }
  ::unsetenv("QUARN_GIT_INSTALLER_URL");
  ::unsetenv("QUARN_GIT_INSTALLER_SHA256");
  // A download folder that others can enter is refused.
  ::chmod((tmp.path() + "/quarn-" + std::to_string(::getuid())).c_str(), 0755);
  EXPECT_FALSE(quarn_platform::private_download_dir().has_value());
  ::unsetenv("TMPDIR");
}

TEST(InstallerFile, CreatedExclusivelyAndRunFromItsDescriptor) {
  testing::TempDir dir;
  const std::filesystem::path target = dir.path("installer");
  ::symlink(dir.path("elsewhere").c_str(), target.c_str());
  EXPECT_FALSE(quarn_platform::create_exclusive_file(target).has_value()) << "a link in its place is not followed";
  // The link points at a name that doesn't exist, so following it would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir.path("elsewhere")));
  std::filesystem::remove(target);
  {
    // The inner block closes the file before it is run; Linux refuses to execute a file that is
    // still open for writing.
    auto file = quarn_platform::create_exclusive_file(target);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(quarn_platform::write_all(file->get(), "#!/bin/sh\nexit 7\n"));
  }
  auto opened = quarn_platform::open_regular_file(target);
  ASSERT_TRUE(opened.has_value());
  // Whatever is put at the path after it was opened, the opened file runs.
  std::filesystem::remove(target);
  write_program(target.string(), "#!/bin/sh\nexit 9\n");
  // The exit code tells which file ran: 7 is the one opened earlier, 9 the one now at the path.
  auto ran = quarn_platform::run_installer(*opened, target);
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->code, 7);
}

}  // namespace
}  // namespace quarn::git
