// The application object of our webview framework: built once from an AppBuilder and the
// application context, then run on the main thread until it exits.
//
//   AppBuilder b;
//   b.plugin(std::make_unique<FsPlugin>()).setup(hook).invoke_handler(dispatch);
//   auto app = b.build(std::move(context), args);   // plugins are set up here
//   int code = app.value()->run(on_run_event);      // windows, set-up hook, event loop
//
// Threads: the main thread owns GTK, the windows and the webviews; it delivers page calls, window
// events and run events. Members marked "any thread" may be called from the runtime's workers;
// they post their GTK work to the main thread. A handle to the application is a shared pointer;
// copies are cheap and may travel to tasks. Wherever the last handle goes, the App itself is
// destroyed on the main thread (queued there when the last handle goes on another thread), never
// on one of its own runtime or pool threads.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "base/error.h"
#include "quarn/framework/context.h"
#include "quarn/framework/event_join.h"
#include "quarn/framework/invocation.h"
#include "quarn/framework/local_pages.h"
#include "quarn/framework/paths.h"
#include "quarn/framework/plugin.h"
#include "quarn/framework/runtime.h"
#include "quarn/framework/window.h"

namespace framework {

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  int exit_code = 0;
};

class App;

// How long a page's batch of events may go unanswered before the next one goes regardless
// (App::send_to_page).
inline constexpr std::chrono::milliseconds kPageRunWait{1000};

// An event's payload on its way to the pages: a text handed over as it is (`is_text`), or the JSON
// text of any other value.
struct EventPayload {
  bool is_text = false;
  std::string text;
};
// What goes to one window's page: an event with its payload, or the answer to one of the page's
// calls (`call`, `ok`, and the value's JSON text in `payload`).
struct PageItem {
  enum class Kind : std::uint8_t { event, answer };
  Kind kind = Kind::event;
  std::string event;
  std::uint64_t call = 0;
  bool ok = false;
  EventPayload payload;
  // For an answer: the page load that made the call.
  std::string page = {};
};
using AppHandle = std::shared_ptr<App>;
using SetupHook = std::function<base::Status(App&)>;
// Answers a program command (not a plugin operation). Returns false for a name it does not know;
// the framework then rejects the call with "Command <name> not found".
using InvokeHandler = std::function<bool(Invocation)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Any thread.
  const Context& context() const { return context_; }
  const PathResolver& paths() const { return paths_; }
  Runtime& runtime() { return *runtime_; }
  const std::vector<std::string>& args() const { return args_; }
  bool automation() const { return automation_; }
  AppHandle handle() { return shared_from_this(); }
  // The folders whose local pages the "quarn-page" scheme serves (any thread).
  LocalPageRoots& local_pages() { return local_pages_; }

  // Queues `fn` on the main thread (never runs it inline).
  void post(std::function<void()> fn);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Delivers `event` with `payload` to every page that listens for it (any thread).
  base::Status emit(std::string_view event, const nlohmann::json& payload);
  // Delivers `event` to the page of one window (any thread).
  base::Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // Managed state: one shared value per type (any thread).
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    const auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Plugins (lookups any thread once running; registration on the main thread).
  Plugin* plugin(std::string_view name) const;
  template <class P>
  P* plugin() const {
    std::lock_guard lock(plugins_mutex_);
    for (const auto& p : plugins_)
      if (auto* typed = dynamic_cast<P*>(p.get())) return typed;
    return nullptr;
  }
  // Registers and sets up a plugin while running (the secret store joins this way).
  base::Status add_plugin(std::unique_ptr<Plugin> plugin);

  // Whether a window of that label exists (any thread).
  bool window_exists(std::string_view label) const;

  // Page loads. Each page a window shows is one load, numbered from 1 per window; a reload or a
  // navigation starts the next one as the new page commits, before any of its scripts run, and
  // the calls a page makes carry its number (Invocation::page_load). Whether `load` is the page
  // the window `label` shows now (any thread): false once another page replaced it or the window
  // is gone.
  bool page_is_current(std::string_view label, std::uint64_t load) const;
  // `fn(label, load)` runs on the main thread whenever a page goes: replaced by the window's next
  // page, or with its window (main thread).
  void on_page_gone(std::function<void(const std::string&, std::uint64_t)> fn);
  // Whether the page that window `label` shows listens for `event` (main thread). The listeners
  // of a page go with it.
  bool page_listens(std::string_view label, std::string_view event) const;
  // A new page of window `label` committed (its window calls this; main thread).
  void page_committed(const std::string& label);

  // Windows (main thread).
  Window* window(std::string_view label) const;
  std::vector<Window*> windows() const;
  base::Result<Window*> create_window(const WindowConfig& config);

  // Ends the run loop with `code` after the exit events (any thread).
  void exit(int code);

  // Runs the application; returns the exit code (main thread, once).
  int run(RunEventHandler handler);

  // Runs `fn` once on the main thread as soon as a page listens for `event`: queued at once when
  // one does already, else when the first listener for it is registered (main thread).
  void when_listened(std::string event, std::function<void()> fn);

  // Listener registry of the event plugin (main thread).
  void add_listener(std::string_view label, std::string event, std::uint64_t id);
  void remove_listener(std::string_view label, std::string_view event, std::uint64_t id);

  // Sends an event or an answer to the page of window `label`, after everything sent to it before
  // (main thread). What is sent during one turn of the main loop reaches the page as one batch:
  // the page's engine then runs once for a burst of thousands of small events instead of once
  // for each, and draws between the batches.
  // A page runs one batch at a time: while the last one sent has not run yet (the page is busy,
  // drawing a long frame say), what follows waits and goes as the next batch once it has, or after
  // kPageRunWait at the latest. An answer, and an item too large for a batch, never wait.
  void send_to_page(std::string_view label, PageItem item);

  // Events named `event` that wait for a page together join under `rule` (event_join.h), in the
  // order they were sent (main thread).
  void join_events(std::string event, EventJoin rule);

  // A call from a page (main thread); see bridge.cpp.
  void handle_page_call(Window& window, Invocation call, bool trusted_origin, std::string_view token);

 private:
  friend class AppBuilder;
  friend class Window;
  App(Context context, std::vector<std::string> args);

  void deliver_event(std::string_view label, std::string_view event, const EventPayload& payload);
  void window_destroyed(const std::string& label);
  void page_gone(const std::string& label, std::uint64_t load);
  void flush_page_items(std::string_view label);
  void flush_all_page_items();
  void page_ran(const std::string& label, std::uint64_t batch);
  void request_exit(int code);
  std::string page_url(const std::string& url) const;
  void init_web_context();

  Context context_;
  PathResolver paths_;
  std::vector<std::string> args_;
  bool automation_ = false;
  std::thread::id main_thread_;
  std::unique_ptr<Runtime> runtime_;
  LocalPageRoots local_pages_;
  mutable std::mutex plugins_mutex_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_;
  RunEventHandler run_handler_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // label -> event -> listener ids
  std::map<std::string, std::multimap<std::string, std::uint64_t, std::less<>>, std::less<>> listeners_;
  // event -> what waits for its first listener (when_listened)
  std::multimap<std::string, std::function<void()>, std::less<>> awaiting_listener_;
  mutable std::mutex labels_mutex_;
  std::vector<std::string> labels_;
  // label -> the number of the page load it shows (0 before its first page commits)
  std::map<std::string, std::uint64_t, std::less<>> page_loads_;
  std::vector<std::function<void(const std::string&, std::uint64_t)>> page_gone_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  // label -> what waits for the end of this turn of the main loop, and its size in bytes
  struct Outbox {
    std::vector<PageItem> items;
    std::size_t bytes = 0;
    // The last item's payload as a document while later ones may join it; its text in the item is
    // stale until the outbox is sent or another item follows (`settle_tail`).
    std::optional<nlohmann::json> tail;
    bool tail_stale = false;
  };
  static void settle_tail(Outbox& box);
  std::map<std::string, Outbox, std::less<>> outboxes_;
  bool outbox_flush_posted_ = false;
  std::map<std::string, EventJoin, std::less<>> joins_;
  // label -> the batch the page has not run yet, and the timer that stops waiting for it
  struct InPage {
    std::uint64_t batch = 0;
    unsigned timer = 0;
  };
  std::map<std::string, InPage, std::less<>> in_page_;
  std::uint64_t batches_sent_ = 0;
  void* web_context_ = nullptr;  // WebKitWebContext*
  bool exiting_ = false;
  bool automation_view_handed_ = false;
  int exit_code_ = 0;
};

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  // Initialises GTK, creates the runtime and sets up the plugins in registration order, after the
  // framework's own core plugins. "--automation" among `args` allows WebKit automation.
  base::Result<AppHandle> build(Context context, std::vector<std::string> args);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_;
};

// The scheme the application's pages are served from: "quarn-app://localhost/<path>".
inline constexpr std::string_view kAppScheme = "quarn-app";
inline constexpr std::string_view kAppOrigin = "quarn-app://localhost";

}  // namespace framework
