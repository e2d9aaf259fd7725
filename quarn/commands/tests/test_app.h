// A real application for the dispatcher tests: a private X server (Xvfb, started here when no
// display is set), private XDG folders, and one framework::App built on the test's main thread,
// which is then the application's main thread. Calls go through invoke_dispatch with a responder
// that records the one answer and the thread that gave it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/commands/dispatch.h"
#include "quarn/framework/app.h"
#include "quarn/framework/gl_renderer.h"
#include "quarn/framework/invocation.h"

namespace commands::testing {

inline constexpr const char* kIdentifier = "dev.quarn.commands-test";

class AppEnvironment : public ::testing::Environment {
 public:
  static framework::AppHandle app() { return app_; }
  static const std::filesystem::path& root() { return root_; }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-commands-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "state", "run"})
      std::filesystem::create_directories(root_ / sub);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') start_xvfb();

    framework::Context context;
    context.identity = {"Quarn Commands Test", "0.1.0", kIdentifier};
    framework::AppBuilder builder;
    auto built = builder.build(std::move(context), {});
    ASSERT_TRUE(built) << built.error().message;
    app_ = *built;
  }

  void TearDown() override {
    // A finished task may still be dropping its call (and with it a handle to the application)
    // on a worker thread; the workers end first, so that the last handle goes on this thread.
    if (app_) app_->runtime().stop(true);
    app_.reset();
    // A handle kept elsewhere can keep the application past the test's end; the GL probe its build
    // began must not still run when the exit handlers unload the driver under it.
    framework::finish_gl_probe();
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  // Xvfb chooses a free display number itself and writes it to the descriptor we give it.
  void start_xvfb() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = ::fork();
    ASSERT_GE(xvfb_, 0);
    if (xvfb_ == 0) {
      ::close(fds[0]);
      // It reports every display number it finds taken; only the one it takes matters.
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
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

  static inline framework::AppHandle app_;
  static inline std::filesystem::path root_;
  pid_t xvfb_ = -1;
};

// The one answer of a call.
struct Answer {
  bool dispatched = false;     // invoke_dispatch knew the name
  bool before_return = false;  // answered before invoke_dispatch returned
  bool ok = false;
  std::string json;                 // the reply, or the rejection value, as JSON text
  bool on_calling_thread = false;   // answered on the thread that called invoke_dispatch
};

// A call from the page `caller` (its window and page load); dispatch() below calls from the window
// "main" without a page load.
inline Answer dispatch_from(framework::PageCaller caller, std::string name, nlohmann::json body,
                            std::optional<std::vector<std::uint8_t>> bytes = {}) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string json;
    std::thread::id thread;
  };
  auto slot = std::make_shared<Slot>();
  auto responder = std::make_shared<framework::Responder>([slot](bool ok, std::string json) {
    std::lock_guard lock(slot->mutex);
    slot->done = true;
    slot->ok = ok;
    slot->json = std::move(json);
    slot->thread = std::this_thread::get_id();
    slot->cv.notify_all();
  });
  framework::Invocation call{std::move(name),     std::move(body),       std::move(bytes),
                             caller.window_label, AppEnvironment::app(), std::move(responder),
                             {},                  caller.page_load};
  Answer answer;
  answer.dispatched = invoke_dispatch(std::move(call));
  std::unique_lock lock(slot->mutex);
  answer.before_return = slot->done;
  if (!answer.dispatched) return answer;
  // A generous bound so that a lost answer fails the test instead of hanging it.
  if (!slot->cv.wait_for(lock, std::chrono::seconds(60), [&] { return slot->done; })) {
    ADD_FAILURE() << "no answer";
    return answer;
  }
  answer.ok = slot->ok;
  answer.json = slot->json;
  answer.on_calling_thread = slot->thread == std::this_thread::get_id();
  return answer;
}

inline Answer dispatch(std::string name, nlohmann::json body, std::optional<std::vector<std::uint8_t>> bytes = {}) {
  return dispatch_from(framework::PageCaller{"main", 0}, std::move(name), std::move(body), std::move(bytes));
}

// The first visible dialog of the application, or null.
inline GtkDialog* open_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  g_list_free(all);
  return found;
}

// Runs `step` on the main loop every few milliseconds, while a dialog holds the caller in its own
// loop, until it returns true.
inline void while_dialog_open(std::function<bool(GtkDialog*)> step) {
  auto* owned = new std::function<bool(GtkDialog*)>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10,
      [](gpointer p) -> gboolean {
        GtkDialog* d = open_dialog();
        if (d == nullptr) return G_SOURCE_CONTINUE;
        return (*static_cast<std::function<bool(GtkDialog*)>*>(p))(d) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      owned, [](gpointer p) { delete static_cast<std::function<bool(GtkDialog*)>*>(p); });
}

inline void respond_to_next_dialog(int response) {
  while_dialog_open([response](GtkDialog* d) {
    gtk_dialog_response(d, response);
    return true;
  });
}

}  // namespace commands::testing
