// Where the application object ends: on the main thread, whichever thread lets go of the last
// handle. A real App on a private X server (Xvfb, started here when no display is set).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "quarn/framework/app.h"

namespace framework {
namespace {

namespace asio = boost::asio;

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-lifetime-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      ::setenv(var, root_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') return;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = ::fork();
    ASSERT_GE(xvfb_, 0);
    if (xvfb_ == 0) {
      ::close(fds[0]);
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
  pid_t xvfb_ = -1;
};

[[maybe_unused]] ::testing::Environment* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Managed state that notes the thread the App was destroyed on.
struct Witness {
  std::atomic<bool>* gone;
  std::thread::id* thread;
  ~Witness() {
    *thread = std::this_thread::get_id();
    gone->store(true);
  }
};

// Runs the main loop until `done` holds or a generous bound passes.
bool pump_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(AppLifetime, TheLastHandleLetGoOnARuntimeOrPoolThreadFreesTheAppOnTheMainThread) {
  struct Case {
    const char* where;
    std::function<void(App&, std::function<void()>)> run;  // runs the task there
  };
  const Case cases[] = {
      {"a runtime worker", [](App& app, std::function<void()> task) { asio::post(app.runtime().io(), std::move(task)); }},
      {"the blocking pool", [](App& app, std::function<void()> task) { app.runtime().spawn_blocking(std::move(task)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    framework::Context context;
    context.identity = {"Quarn Lifetime Test", "0.1.0", "dev.quarn.lifetime-test"};
    auto built = AppBuilder().build(std::move(context), {});
    ASSERT_TRUE(built) << built.error().message;
    AppHandle app = std::move(*built);
    std::atomic<bool> gone{false};
    std::thread::id thread;
    app->manage(std::make_shared<Witness>(&gone, &thread));

    // The task holds a handle and lets go of it only after the test has let go of its own: its
    // handle is then the last one.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto task_ran = std::make_shared<std::atomic<bool>>(false);
    App& raw = *app;
    c.run(raw, [held = app, released, task_ran]() mutable {
      while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held.reset();
      task_ran->store(true);
    });
    app.reset();
    released->store(true);
    ASSERT_TRUE(pump_until([&] { return gone.load(); })) << "the App was never destroyed";
    EXPECT_TRUE(task_ran->load());
    EXPECT_EQ(thread, std::this_thread::get_id()) << "the App was destroyed off the main thread";
  }
}

}  // namespace
}  // namespace framework
