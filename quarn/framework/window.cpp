#include "quarn/framework/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>

#include "base/json_scanner.h"
#include "base/text.h"
#include "quarn/framework/app.h"
#include "quarn/framework/bridge.h"
#include "quarn/framework/gl_renderer.h"
#include "quarn/framework/log.h"
#include "quarn/framework/paths.h"
#include "quarn/framework/startup_trace.h"

namespace framework {

struct Window::Impl {
  App& app;
  WindowConfig config;
  std::string token;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::vector<std::function<void(WindowEvent&)>> handlers;
  GdkWindowState state{};
  bool focused = false;
  Position last_position{-1, -1};
  Size last_size{-1, -1};
  bool destroyed = false;
  bool first_load_finished = false;
  // Page loads by number, counted as they commit (the first one is 1, 0 before it); the bridge's
  // id of each page that called, with the load it belongs to; what to tell when a load ends.
  std::uint64_t load = 0;
  std::map<std::string, std::uint64_t, std::less<>> page_loads;

  Impl(App& a, const WindowConfig& c) : app(a), config(c) {}

  void fire(WindowEvent& e) {
    // Handlers may add handlers; iterate over a copy.
    auto copy = handlers;
    for (auto& h : copy) h(e);
  }
};

namespace {

constexpr std::size_t kPageIdsKept = 16;

std::string random_token() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string out;
  for (const unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Probed once, with the first window: a software GL renderer draws pages without compositing.
bool draws_without_compositing() {
  static const bool software = [] {
    const auto& renderer = probed_gl_renderer();
    const bool yes = renderer && is_software_gl_renderer(*renderer);
    log::info(log::kWebviewTarget, "GL renderer: {}; pages drawn {}", renderer.value_or("none found"),
              yes ? "without compositing" : "as WebKit chooses");
    return yes;
  }();
  return software;
}

bool is_app_uri(App& app, std::string_view uri) {
  const std::string origin = std::string(kAppOrigin) + "/";
  if (uri.starts_with(origin)) return true;
  const auto& dev = app.context().dev_url;
  return dev && !dev->empty() && uri.starts_with(*dev);
}

// The answer to a page call goes back as a function run in the page's top frame, which settles the
// call's promise by its number; the answer's JSON text is an argument of the function, a string
// WebKit makes in a context of its own and hands over serialized. No engine value is made on this
// side: with values of an engine context of our own handed to WebKit's reply of the message, the
// process died in the engine's allocator inside that reply whenever several large answers were in
// flight, and holding the message's own context past WebKit's release of it destroyed that engine
// instance under WebKit's feet. The message's own reply is left unanswered, which WebKit answers
// with undefined.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  App& app = *static_cast<App*>(g_object_get_data(G_OBJECT(self->webview()), "quarn-app"));

  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  nlohmann::json msg;
  if (text) {
    // A call can carry a whole file (the review's index of a long session is hundreds of KB), and
    // the main thread reads it before anything else the window waits for. The base reader reads it
    // several times faster than nlohmann's parser; what it refuses (nesting beyond its budget)
    // goes to that parser.
    base::json::Reader reader(text);
    if (!reader.read_json(msg) || !reader.finish()) msg = nlohmann::json::parse(text, nullptr, false);
  }
  g_free(text);
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned()) {
    log::warn(log::kWebviewTarget, "dropped a bridge message without a call number from {}", self->current_uri());
    return TRUE;
  }
  const std::uint64_t id = msg["id"].get<std::uint64_t>();
  std::string page = msg.contains("page") && msg["page"].is_string() ? msg["page"].get<std::string>() : std::string();
  const std::uint64_t page_load = self->page_load_of(page);
  AppHandle handle = app.handle();
  auto sink = [handle, label = self->label(), id, page = std::move(page)](bool ok, std::string json) {
    handle->post([handle, label, id, page, ok, json = std::move(json)]() mutable {
      handle->send_to_page(label,
                           PageItem{PageItem::Kind::answer, {}, id, ok, EventPayload{false, std::move(json)}, page});
    });
  };

  Invocation call;
  call.responder = std::make_shared<Responder>(std::move(sink));
  call.page_load = page_load;
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    call.reject("malformed bridge message");
    return TRUE;
  }
  call.command = msg["cmd"].get<std::string>();
  const std::string token = msg.value("token", std::string{});
  if (msg.value("bytes", false) && msg["args"].is_array()) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(msg["args"].size());
    for (const auto& b : msg["args"]) bytes.push_back(static_cast<std::uint8_t>(b.get<int>()));
    call.bytes = std::move(bytes);
  } else if (msg.contains("args")) {
    call.body = std::move(msg["args"]);
  } else {
    call.body = nlohmann::json::object();
  }
  const bool trusted = is_app_uri(app, self->current_uri());
  app.handle_page_call(*self, std::move(call), trusted, token);
  return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->request_close();
  return TRUE;  // the window goes away only through destroy()
}

void on_view_close(WebKitWebView*, gpointer data) { static_cast<Window*>(data)->request_close(); }

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->state = e->new_window_state;
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (event == WEBKIT_LOAD_FINISHED) impl->first_load_finished = true;
  startup_mark(event == WEBKIT_LOAD_STARTED     ? "load-started"
               : event == WEBKIT_LOAD_COMMITTED ? "load-committed"
               : event == WEBKIT_LOAD_FINISHED  ? "load-finished"
                                                : "load-redirected");
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the page before it is gone. Ids of pages older than that one can no longer
  // call (a call of the page just gone may still be on its way).
  const std::uint64_t ended = impl->load++;
  std::erase_if(impl->page_loads, [&](const auto& entry) { return entry.second < ended; });
  // The application numbers the window's loads the same way and tells those who wait for a
  // page's end.
  impl->app.page_committed(impl->config.label);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* self = static_cast<Window*>(data);
  App& app = *static_cast<App*>(g_object_get_data(G_OBJECT(self->webview()), "quarn-app"));
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const bool top_level = webkit_navigation_action_get_frame_name(action) == nullptr;
  if (is_app_uri(app, uri) || uri.starts_with("about:")) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // Links the user clicks in the application's pages, and windows they try to open, go to the
  // system's handler for the address instead of replacing the application in its window.
  const bool user_link = webkit_navigation_action_get_navigation_type(action) ==
                             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                         type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (user_link && top_level) {
    if (uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
        uri.starts_with("tel:")) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        log::warn(log::kWebviewTarget, "cannot open {}: {}", uri, err ? err->message : "unknown error");
        g_clear_error(&err);
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The program's icon in the hicolor theme, named after the application's identifier as the menu
// entry names it, so that GTK hands the window manager every size the theme holds. Besides the
// system's folders the theme is searched in the program's own tree, so that a tree unpacked
// anywhere, and the build tree, find their icon. False when the theme has no such icon.
bool use_themed_icon(GtkWindow* window, const std::string& name) {
  if (name.empty()) return false;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return false;
  static const bool searched = [theme] {
    if (auto exe = current_executable()) gtk_icon_theme_append_search_path(theme, icon_theme_dir_of(*exe).c_str());
    return true;
  }();
  (void)searched;
  if (!gtk_icon_theme_has_icon(theme, name.c_str())) return false;
  gtk_window_set_icon_name(window, name.c_str());
  return true;
}

}  // namespace

Window::Window(App& app, const WindowConfig& config, std::string page_url, std::string plugin_scripts,
               bool controlled_by_automation)
    : impl_(std::make_unique<Impl>(app, config)) {
  impl_->token = random_token();
  auto* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = win;
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_deletable(w, config.closable);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_keep_below(w, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  gtk_window_set_accept_focus(w, config.focus);
  gtk_window_set_focus_on_map(w, config.focus);
  if (config.visible_on_all_workspaces) gtk_window_stick(w);
  if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (config.x && config.y) gtk_window_move(w, *config.x, *config.y);
  if (config.fullscreen) gtk_window_fullscreen(w);
  if (config.maximized) gtk_window_maximize(w);

  const auto& ctx = app.context();
  impl_->ucm = webkit_user_content_manager_new();
  std::vector<std::string> allow{std::string(kAppOrigin) + "/*"};
  if (ctx.dev_url && !ctx.dev_url->empty()) allow.push_back(*ctx.dev_url + "*");
  std::vector<const char*> allow_c;
  for (const auto& a : allow) allow_c.push_back(a.c_str());
  allow_c.push_back(nullptr);
  const std::string frame_token = random_token();
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(impl_->token, config.label, plugin_scripts, frame_token).c_str(),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_c.data(), nullptr);
  webkit_user_content_manager_add_script(impl_->ucm, script);
  webkit_user_script_unref(script);
  WebKitUserScript* reporter = webkit_user_script_new_for_world(
      frame_report_script(frame_token).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, std::string(kFrameReportWorld).c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->ucm, reporter);
  webkit_user_script_unref(reporter);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->ucm, "quarn", nullptr);
  g_signal_connect(impl_->ucm, "script-message-with-reply-received::quarn",
                   G_CALLBACK(on_script_message), this);

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // On a software rasterizer pages are drawn without compositing (see gl_renderer.h). A window
  // driven by automation keeps compositing: without it WebKitGTK 2.50 answers no WebDriver
  // screenshot (WEBKIT_DISABLE_COMPOSITING_MODE=1 still turns it off where that is wanted).
  if (!controlled_by_automation && draws_without_compositing()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  impl_->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", static_cast<WebKitWebContext*>(app.web_context_),
      "user-content-manager", impl_->ucm, "settings", settings, "is-controlled-by-automation",
      controlled_by_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_set_data(G_OBJECT(impl_->view), "quarn-app", &app);
  // The view itself is transparent, over the window's background (above). WebKit gives the view's
  // colour to every frame of the page as well, so a page shown in a frame that paints no background
  // of its own (most pages) would show on the window's colour, not on a browser's white.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(impl_->view, &clear);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(impl_->view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), impl_.get());
  g_signal_connect(impl_->view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* self = static_cast<Window*>(d);
                     self->impl_->focused = true;
                     WindowEvent e(WindowEventKind::Focused);
                     self->impl_->fire(e);
                     (void)self->impl_->app.emit_to(self->label(), "window-focus", nlohmann::json{{"focused", true}});
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* self = static_cast<Window*>(d);
                     self->impl_->focused = false;
                     WindowEvent e(WindowEventKind::Unfocused);
                     self->impl_->fire(e);
                     (void)self->impl_->app.emit_to(self->label(), "window-focus", nlohmann::json{{"focused", false}});
                     return FALSE;
                   }),
                   this);
  // The application's pages may write the clipboard through the page's own clipboard interface;
  // every other permission a page asks for is refused.
  g_signal_connect(impl_->view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer d) -> gboolean {
                     auto* self = static_cast<Window*>(d);
                     if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) &&
                         is_app_uri(self->impl_->app, self->current_uri()))
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   this);
  // Files dropped from the desktop reach the page as "drag-drop" {paths, position} as well as the
  // page's own drop event, which carries no paths.
  if (config.drag_drop)
    g_signal_connect(impl_->view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                    gpointer d) {
                       auto* self = static_cast<Window*>(d);
                       gchar** uris = gtk_selection_data_get_uris(data);
                       if (uris == nullptr) return;
                       nlohmann::json paths = nlohmann::json::array();
                       for (gchar** u = uris; *u != nullptr; ++u) {
                         gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
                         if (path != nullptr) paths.push_back(path);
                         g_free(path);
                       }
                       g_strfreev(uris);
                       if (paths.empty()) return;
                       (void)self->impl_->app.emit_to(self->label(), "drag-drop",
                                                      nlohmann::json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
                     }),
                     this);
  // Pages that draw their own title bar follow the window's size and position through events.
  g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer d) -> gboolean {
                     auto* self = static_cast<Window*>(d);
                     const Size size = self->inner_size();
                     const Position pos = self->outer_position();
                     auto& impl = *self->impl_;
                     if (size.width != impl.last_size.width || size.height != impl.last_size.height) {
                       impl.last_size = size;
                       WindowEvent e(WindowEventKind::Resized);
                       impl.fire(e);
                       (void)impl.app.emit_to(self->label(), "window-resized",
                                              nlohmann::json{{"width", size.width}, {"height", size.height}});
                     }
                     if (pos.x != impl.last_position.x || pos.y != impl.last_position.y) {
                       impl.last_position = pos;
                       WindowEvent e(WindowEventKind::Moved);
                       impl.fire(e);
                       (void)impl.app.emit_to(self->label(), "window-moved", nlohmann::json{{"x", pos.x}, {"y", pos.y}});
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<Window*>(d);
                     if (self->impl_->destroyed) return;
                     self->impl_->destroyed = true;
                     WindowEvent e(WindowEventKind::Destroyed);
                     self->impl_->fire(e);
                     self->impl_->app.window_destroyed(self->label());
                   }),
                   this);

  webkit_web_view_load_uri(impl_->view, page_url.c_str());
  startup_mark("load-uri");
  // The icon's lookup in the icon theme and the window's style come after the load has started:
  // they run while the page's web process starts, and are in place before the window is shown.
  if (!use_themed_icon(w, ctx.identity.identifier) && !ctx.icon_rgba.empty() && ctx.icon_width > 0 &&
      ctx.icon_height > 0) {
    GBytes* bytes = g_bytes_new(ctx.icon_rgba.data(), ctx.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_width,
                                                ctx.icon_height, ctx.icon_width * 4);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }

  // What the window shows before the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}",
                                       config.background.r, config.background.g, config.background.b,
                                       config.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  if (config.visible) gtk_widget_show_all(win);
  startup_mark("shown");
}

Window::~Window() {
  if (!impl_->destroyed && impl_->window != nullptr) {
    impl_->destroyed = true;
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->ucm != nullptr) g_object_unref(impl_->ucm);
}

const std::string& Window::label() const { return impl_->config.label; }
const std::string& Window::bridge_token() const { return impl_->token; }
void Window::on_event(std::function<void(WindowEvent&)> handler) {
  if (handler) impl_->handlers.push_back(std::move(handler));
}

void Window::request_close() {
  if (impl_->destroyed) return;
  WindowEvent e(WindowEventKind::CloseRequested);
  impl_->fire(e);
  // A page that listens for its window's close requests decides the close itself: it is told,
  // and the window stays until the page destroys it.
  if (impl_->app.page_listens(label(), kCloseRequestedEvent)) {
    (void)impl_->app.emit_to(label(), kCloseRequestedEvent, nlohmann::json::object());
    return;
  }
  if (!e.close_prevented()) destroy();
}

void Window::destroy() {
  if (impl_->destroyed) return;
  gtk_widget_destroy(impl_->window);
}

void Window::show() { gtk_widget_show_all(impl_->window); }
void Window::hide() { gtk_widget_hide(impl_->window); }
void Window::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(impl_->window)); }
void Window::maximize() { gtk_window_maximize(GTK_WINDOW(impl_->window)); }
void Window::unmaximize() { gtk_window_unmaximize(GTK_WINDOW(impl_->window)); }
void Window::toggle_maximize() { is_maximized() ? unmaximize() : maximize(); }
void Window::set_focus() { gtk_window_present(GTK_WINDOW(impl_->window)); }
void Window::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str()); }
void Window::set_fullscreen(bool on) {
  on ? gtk_window_fullscreen(GTK_WINDOW(impl_->window)) : gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
}

void Window::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, GDK_CURRENT_TIME);
}

std::string Window::title() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return t ? t : "";
}
bool Window::is_maximized() const { return (impl_->state & GDK_WINDOW_STATE_MAXIMIZED) != 0; }
bool Window::is_minimized() const { return (impl_->state & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool Window::is_fullscreen() const { return (impl_->state & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
bool Window::is_focused() const { return impl_->focused; }
bool Window::is_visible() const { return gtk_widget_get_visible(impl_->window); }
bool Window::is_decorated() const { return gtk_window_get_decorated(GTK_WINDOW(impl_->window)); }
bool Window::is_resizable() const { return gtk_window_get_resizable(GTK_WINDOW(impl_->window)); }
bool Window::is_maximizable() const { return impl_->config.maximizable && is_resizable(); }
bool Window::is_minimizable() const { return impl_->config.minimizable; }
bool Window::is_closable() const { return gtk_window_get_deletable(GTK_WINDOW(impl_->window)); }
bool Window::is_always_on_top() const { return impl_->config.always_on_top; }
bool Window::is_enabled() const { return gtk_widget_get_sensitive(impl_->window); }
std::string Window::theme() const { return impl_->config.theme.empty() ? "light" : impl_->config.theme; }
double Window::scale_factor() const { return gtk_widget_get_scale_factor(impl_->window); }

Position Window::outer_position() const {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  const int s = gtk_widget_get_scale_factor(impl_->window);
  return {x * s, y * s};
}
Position Window::inner_position() const {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(impl_->view));
  if (gw == nullptr) return outer_position();
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  const int s = gtk_widget_get_scale_factor(impl_->window);
  return {x * s, y * s};
}
Size Window::inner_size() const {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(impl_->view), &a);
  const int s = gtk_widget_get_scale_factor(impl_->window);
  return {a.width * s, a.height * s};
}
Size Window::outer_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  const int s = gtk_widget_get_scale_factor(impl_->window);
  return {w * s, h * s};
}

void Window::evaluate_script(const std::string& script) {
  if (impl_->destroyed) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Window::call_function(std::string_view body,
                           std::initializer_list<std::pair<const char*, std::string_view>> arguments) {
  call_function(body, arguments, nullptr);
}

void Window::call_function(std::string_view body,
                           std::initializer_list<std::pair<const char*, std::string_view>> arguments,
                           std::function<void()> ran) {
  if (impl_->destroyed) return;
  // Strings only: WebKit turns each into a string of the page's engine in its own shared context
  // and hands it over serialized, so no engine value of ours exists (see on_script_message).
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, text] : arguments) {
    // g_variant_new_string wants valid UTF-8 ending at its one NUL: another text would be
    // refused or cut there, so it is cleaned first (JSON text never needs it).
    std::string value;
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      value = text;
    } else {
      value = base::lossy_utf8(text);
      std::erase(value, '\0');
    }
    g_variant_builder_add(&builder, "{sv}", name, g_variant_new_string(value.c_str()));
  }
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
  GAsyncReadyCallback done = nullptr;
  gpointer data = nullptr;
  if (ran) {
    done = [](GObject* view, GAsyncResult* result, gpointer p) {
      std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
      GError* error = nullptr;
      if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(v);
      if (error != nullptr) g_error_free(error);
      (*fn)();
    };
    data = new std::function<void()>(std::move(ran));
  }
  webkit_web_view_call_async_javascript_function(impl_->view, body.data(), static_cast<gssize>(body.size()), args,
                                                 nullptr, nullptr, nullptr, done, data);
  g_variant_unref(args);
}

std::string Window::current_uri() const {
  const char* u = webkit_web_view_get_uri(impl_->view);
  return u ? u : "";
}
bool Window::first_load_finished() const { return impl_->first_load_finished; }
std::uint64_t Window::page_load() const { return impl_->load; }
std::uint64_t Window::page_load_of(std::string_view page) {
  const auto it = impl_->page_loads.find(page);
  if (it != impl_->page_loads.end()) return it->second;
  // A page has one id; a few stay known across a reload. More would be a page making ids up.
  if (impl_->page_loads.size() < kPageIdsKept) impl_->page_loads.emplace(std::string(page), impl_->load);
  return impl_->load;
}
GtkWidget* Window::gtk_window() const { return impl_->window; }
WebKitWebView* Window::webview() const { return impl_->view; }

}  // namespace framework
