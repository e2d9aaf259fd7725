// A top-level GTK window holding one WebKit webview that shows an application page.
//
// All members run on the main (GTK) thread. Closing goes through request_close(): the window's
// event handlers see CloseRequested and may keep the window open with prevent_close(); a page that
// listens for "window-close-requested" is told and keeps the window until it destroys it;
// otherwise, and always through destroy(), the window goes away and its handlers see Destroyed.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/framework/context.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace framework {

class App;

// The event a window's page gets for a close request of its window when it listens for it.
inline constexpr std::string_view kCloseRequestedEvent = "window-close-requested";

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

struct Position {
  int x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};

class Window {
 public:
  // Created by App::create_window.
  Window(App& app, const WindowConfig& config, std::string page_url, std::string plugin_scripts,
         bool controlled_by_automation);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  const std::string& bridge_token() const;
  void on_event(std::function<void(WindowEvent&)> handler);

  // Asks the window to close, as its close button does; handlers may prevent it.
  void request_close();
  // Closes the window without asking.
  void destroy();

  void show();
  void hide();
  void minimize();
  void unminimize();
  void maximize();
  void unmaximize();
  void toggle_maximize();
  void set_focus();
  void set_title(const std::string& title);
  void set_fullscreen(bool on);
  // Starts moving the window with the pointer, for title bars drawn by the page.
  void start_dragging();

  std::string title() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_fullscreen() const;
  bool is_focused() const;
  bool is_visible() const;
  bool is_decorated() const;
  bool is_resizable() const;
  bool is_maximizable() const;
  bool is_minimizable() const;
  bool is_closable() const;
  bool is_always_on_top() const;
  bool is_enabled() const;
  std::string theme() const;
  double scale_factor() const;
  Position inner_position() const;
  Position outer_position() const;
  Size inner_size() const;
  Size outer_size() const;

  // Runs `script` in the page's main world; nothing comes back.
  void evaluate_script(const std::string& script);
  // Runs `body` as the body of an async function in the page's main world, its parameters named
  // as `arguments`' names and bound to their texts (valid UTF-8: JSON text of a value), in the
  // order of the other scripts run in the page; nothing comes back. The texts reach the page as
  // strings and are never parsed as script. Nothing runs once the window is destroyed.
  void call_function(std::string_view body,
                     std::initializer_list<std::pair<const char*, std::string_view>> arguments);
  // The same, and `ran` is called on the main thread once the page has run it (or failed to).
  // It may never be called where the view goes away first.
  void call_function(std::string_view body,
                     std::initializer_list<std::pair<const char*, std::string_view>> arguments,
                     std::function<void()> ran);
  // The address the webview shows now.
  std::string current_uri() const;
  // True once the first page load has painted (the load committed and finished).
  bool first_load_finished() const;

  GtkWidget* gtk_window() const;
  WebKitWebView* webview() const;

  struct Impl;  // implementation detail, public for the GTK signal callbacks

 private:
  friend class App;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework
