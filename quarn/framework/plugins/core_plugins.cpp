/*
 * Implements the plugins through which a page reaches the application: identity, events, path
 * arithmetic, windows, webviews and resource handles. Each class publishes its name and operation
 * names, and its handle() reads arguments from the call's JSON body and answers through resolve or
 * reject. Calls about one window act on the window that made them unless a label names another.
 * Little state lives here: listeners and windows belong to App, and the resource table is handed
 * to App in setup, which has to run before calls that use it.
 */
#include "quarn/framework/plugins/core_plugins.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>

#include <array>
#include <filesystem>

#include "quarn/framework/app.h"
#include "quarn/framework/log.h"
#include "quarn/framework/plugins/resources.h"

namespace framework {
namespace {

using nlohmann::json;

// Answers "framework_version"; "version" answers the application's own version from its identity
// instead.
constexpr std::string_view kFrameworkVersion = "0.1.0";

// Refuses an empty name and any character outside ASCII letters, digits and the four marks.
// "user:saved/1" passes, "user.saved" stops at the dot. Explicit ranges instead of isalnum keep
// the result independent of the locale, and the bytes of a non-ASCII UTF-8 character are refused.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A missing key, a body that is no object, a negative number, a fraction and a text all give
// nullopt, so callers report them alike as a missing key.
std::optional<std::uint64_t> arg_u64(const json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) {
    // The JSON library keeps an integer parsed without a minus sign as unsigned, but one set from
    // a C++ int as signed. A signed 7 is accepted here and converted; -7 falls through to nullopt.
    if (it != body.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// Answers from the identity in App's context. The id counter is its only state: registering a
// listener here merely hands out a number, 1 on the first call and 2 on the next, and removal is
// acknowledged without a lookup.
class AppInfoPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  std::span<const std::string_view> operations() const override {
    // Static because the returned span only points at the array; a plain local would be gone once
    // the function returned. The count has to match the names: one too large leaves empty names at
    // the end, one too small does not compile. The same holds for the other plugins' lists.
    static constexpr std::array<std::string_view, 7> ops{
        "bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        "framework_version"};
    return ops;
  }
  void handle(std::string_view op, Invocation call) override {
    const auto& id = call.app->context().identity;
    if (op == "version") return call.resolve(id.version);
    if (op == "name") return call.resolve(id.product_name);
    if (op == "identifier") return call.resolve(id.identifier);
    if (op == "framework_version") return call.resolve(kFrameworkVersion);
    if (op == "bundle_type") return call.resolve(nullptr);  // not installed from a package format
    if (op == "register_listener") return call.resolve(next_id_++);
    if (op == "remove_listener") return call.resolve(nullptr);
  }

 private:
  std::uint64_t next_id_ = 1;
};

// Connects pages to App's event delivery. Both listen and unlisten pass App the calling window's
// label, the event name and a numeric id, so a listener is removed with the same three values it
// was added with.
class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  std::span<const std::string_view> operations() const override {
    static constexpr std::array<std::string_view, 4> ops{"emit", "emit_to", "listen", "unlisten"};
    return ops;
  }
  void handle(std::string_view op, Invocation call) override {
    auto event = arg_string(call.body, "event");
    if (!event) return call.reject(event.error().message);
    // Checked ahead of the branches, so listening, unlistening and emitting share one naming rule
    // and App is not called with a name that breaks it.
    if (!valid_event_name(*event))
      return call.reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    // A missing payload becomes JSON null, so an event can be emitted without data.
    const json payload = call.body.is_object() && call.body.contains("payload") ? call.body["payload"] : json();
    if (op == "listen") {
      const auto id = arg_u64(call.body, "handler");
      if (!id) return call.reject("missing required key handler");
      // The page picks the id itself and gets the same number back: with handler 12, listen
      // resolves 12, and unlisten later expects eventId 12.
      call.app->add_listener(call.window_label, *event, *id);
      return call.resolve(*id);
    }
    if (op == "unlisten") {
      const auto id = arg_u64(call.body, "eventId");
      if (!id) return call.reject("missing required key eventId");
      call.app->remove_listener(call.window_label, *event, *id);
      return call.resolve(nullptr);
    }
    if (op == "emit") {
      (void)call.app->emit(*event, payload);
      return call.resolve(nullptr);
    }
    if (op == "emit_to") {
      // The target may be a plain label, "main", or an object holding one, {"label": "main"}; both
      // end up as "main" here. A missing target, one of another type or an empty label leaves the
      // string empty and is refused below.
      std::string target;
      if (call.body.contains("target") && call.body["target"].is_string())
        target = call.body["target"].get<std::string>();
      else if (call.body.contains("target") && call.body["target"].is_object())
        target = call.body["target"].value("label", std::string{});
      if (target.empty()) return call.reject("missing required key target");
      (void)call.app->emit_to(target, *event, payload);
      return call.resolve(nullptr);
    }
  }
};

// Works on paths as text. Apart from finding a base directory or the working directory, the
// operations do not consult the disk, so the named files need not exist and symbolic links are not
// followed.
class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  std::span<const std::string_view> operations() const override {
    static constexpr std::array<std::string_view, 8> ops{
        "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
    return ops;
  }
  void handle(std::string_view op, Invocation call) override {
    namespace fs = std::filesystem;
    if (op == "resolve_directory") {
      auto dir_name = arg_string(call.body, "directory");
      if (!dir_name) return call.reject(dir_name.error().message);
      const auto dir = base_directory_from_name(*dir_name);
      if (!dir) return call.reject(fmt::format("unknown directory {}", *dir_name));
      auto p = call.app->paths().resolve(*dir);
      if (!p) return call.reject(p.error().message);
      // An empty "path" is skipped because appending it would add a trailing slash, turning
      // "/data" into "/data/".
      if (auto rel = arg_optional_string(call.body, "path"); rel && !rel->empty()) *p /= *rel;
      return call.resolve(p->lexically_normal().string());
    }
    if (op == "join" || op == "resolve") {
      if (!call.body.is_object() || !call.body.contains("paths") || !call.body["paths"].is_array())
        return call.reject("missing required key paths");
      // The two operations differ only in their starting point. With /home/u as the working
      // directory, ["a", "../b"] gives "/home/u/b" for resolve and "b" for join.
      fs::path out = op == "resolve" ? fs::current_path() : fs::path();
      for (const auto& p : call.body["paths"]) {
        if (!p.is_string()) return call.reject("paths must be texts");
        // An absolute part replaces everything gathered before it: ["a", "/b", "c"] gives "/b/c".
        out /= p.get<std::string>();
      }
      return call.resolve(out.lexically_normal().string());
    }
    auto path = arg_string(call.body, "path");
    if (!path) return call.reject(path.error().message);
    const fs::path p(*path);
    // Dots are folded in the text alone: "a/./b/../c" becomes "a/c".
    if (op == "normalize") return call.resolve(p.lexically_normal().string());
    if (op == "is_absolute") return call.resolve(p.is_absolute());
    if (op == "dirname") {
      // A bare "a.txt" has no parent and is refused, while "/" is its own parent and resolves to
      // "/".
      if (!p.has_parent_path()) return call.reject("Path does not have a parent");
      return call.resolve(p.parent_path().string());
    }
    if (op == "extname") {
      if (!p.has_extension()) return call.reject("Path does not have an extension");
      // The extension includes its dot, which is cut off: "a.tar.gz" gives "gz". The check above
      // guarantees at least that dot, so substr(1) stays in range. A name such as ".profile"
      // counts as having no extension.
      return call.resolve(p.extension().string().substr(1));
    }
    if (op == "basename") {
      std::string base = p.filename().string();
      // The suffix is compared as plain text: "b.txt" gives "b" with ".txt" but "b." with "txt".
      // Since ends_with holds, base is at least as long as the suffix and the subtraction cannot
      // wrap around.
      if (auto ext = arg_optional_string(call.body, "ext"); ext && base.ends_with(*ext))
        base.resize(base.size() - ext->size());
      // Reached with nothing left for a path ending in a slash, such as "/a/", or when the suffix
      // was the whole name.
      if (base.empty()) return call.reject("Path does not have a basename");
      return call.resolve(base);
    }
  }
};

// GDK gives geometry in logical pixels, so size and position are multiplied by the scale factor:
// 1920 by 1080 at scale 2 is reported as 3840 by 2160. A null monitor becomes JSON null, which
// lets callers pass on a failed lookup unchecked.
json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int s = gdk_monitor_get_scale_factor(m);
  // GDK returns null when it does not know the model. The name is then JSON null, because a JSON
  // string cannot be built from a null pointer.
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json()},
              {"size", {{"width", r.width * s}, {"height", r.height * s}}},
              {"position", {{"x", r.x * s}, {"y", r.y * s}}},
              {"scaleFactor", s}};
}

// Handles calls in two stages: questions about the display or the list of windows come first and
// need no target, then a window is looked up by label for the rest. handle() has no fallback at
// its end, so a name added to the list also needs a branch, or its call would end unanswered.
class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  std::span<const std::string_view> operations() const override {
    static constexpr std::array<std::string_view, 38> ops{
        "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
        "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "scale_factor", "set_focus",
        "set_fullscreen", "set_title", "show", "start_dragging", "theme", "title",
        "toggle_maximize", "unmaximize"};
    return ops;
  }

  void handle(std::string_view op, Invocation call) override {
    App& app = *call.app;
    // Null when no display is open. The display branches test for this and answer an empty list,
    // null or the point 0, 0 instead of calling GDK.
    GdkDisplay* display = gdk_display_get_default();
    if (op == "get_all_windows") {
      json labels = json::array();
      for (auto* w : app.windows()) labels.push_back(w->label());
      return call.resolve(labels);
    }
    if (op == "available_monitors") {
      json out = json::array();
      for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
        out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return call.resolve(out);
    }
    if (op == "primary_monitor") {
      GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
      // GDK may report no primary monitor. The first one then stands in, so null is left for a
      // display without monitors.
      if (m == nullptr && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      return call.resolve(monitor_json(m));
    }
    if (op == "monitor_from_point") {
      const int x = call.body.value("x", 0);
      const int y = call.body.value("y", 0);
      // A missing coordinate counts as 0, and for a point outside the monitors GDK picks a nearby
      // one.
      return call.resolve(monitor_json(display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr));
    }
    if (op == "cursor_position") {
      int x = 0, y = 0;
      if (display) gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
      return call.resolve(json{{"x", x}, {"y", y}});
    }

    // Without a label the call is about the window it came from. The operations below can rely on
    // w being non-null.
    const std::string label = arg_optional_string(call.body, "label").value_or(call.window_label);
    Window* w = app.window(label);
    if (w == nullptr) return call.reject(fmt::format("window not found: {}", label));
    auto pos = [](Position p) { return json{{"x", p.x}, {"y", p.y}}; };
    auto size = [](Size s) { return json{{"width", s.width}, {"height", s.height}}; };

    if (op == "close") {
      // Answered before the window goes: it may be the caller's own, whose page could not receive
      // a reply afterwards. Destroy keeps the same order.
      call.resolve(nullptr);
      return w->request_close();
    }
    if (op == "destroy") {
      call.resolve(nullptr);
      return w->destroy();
    }
    if (op == "current_monitor") {
      // A widget has no GdkWindow until it is realized; the answer is null until then.
      GdkWindow* gw = gtk_widget_get_window(w->gtk_window());
      return call.resolve(monitor_json(gw && display ? gdk_display_get_monitor_at_window(display, gw) : nullptr));
    }
    if (op == "hide") { w->hide(); return call.resolve(nullptr); }
    if (op == "show") { w->show(); return call.resolve(nullptr); }
    if (op == "maximize") { w->maximize(); return call.resolve(nullptr); }
    if (op == "unmaximize") { w->unmaximize(); return call.resolve(nullptr); }
    if (op == "minimize") { w->minimize(); return call.resolve(nullptr); }
    if (op == "toggle_maximize") { w->toggle_maximize(); return call.resolve(nullptr); }
    if (op == "internal_toggle_maximize") {
      // Unlike "toggle_maximize", this respects the window's settings. A window that may not be
      // resized or maximized stays as it is, and the call still resolves.
      if (w->is_resizable() && w->is_maximizable()) w->toggle_maximize();
      return call.resolve(nullptr);
    }
    if (op == "set_focus") { w->set_focus(); return call.resolve(nullptr); }
    if (op == "start_dragging") { w->start_dragging(); return call.resolve(nullptr); }
    if (op == "set_fullscreen") {
      // Only a JSON boolean counts; 1 or "true" is refused just like a missing key.
      if (!call.body.contains("value") || !call.body["value"].is_boolean()) return call.reject("missing required key value");
      w->set_fullscreen(call.body["value"].get<bool>());
      return call.resolve(nullptr);
    }
    if (op == "set_title") {
      auto t = arg_string(call.body, "value");
      if (!t) return call.reject(t.error().message);
      w->set_title(*t);
      return call.resolve(nullptr);
    }
    if (op == "inner_position") return call.resolve(pos(w->inner_position()));
    if (op == "outer_position") return call.resolve(pos(w->outer_position()));
    if (op == "inner_size") return call.resolve(size(w->inner_size()));
    if (op == "outer_size") return call.resolve(size(w->outer_size()));
    if (op == "scale_factor") return call.resolve(w->scale_factor());
    if (op == "theme") return call.resolve(w->theme());
    if (op == "title") return call.resolve(w->title());
    if (op == "is_always_on_top") return call.resolve(w->is_always_on_top());
    if (op == "is_closable") return call.resolve(w->is_closable());
    if (op == "is_decorated") return call.resolve(w->is_decorated());
    if (op == "is_enabled") return call.resolve(w->is_enabled());
    if (op == "is_focused") return call.resolve(w->is_focused());
    if (op == "is_fullscreen") return call.resolve(w->is_fullscreen());
    if (op == "is_maximizable") return call.resolve(w->is_maximizable());
    if (op == "is_maximized") return call.resolve(w->is_maximized());
    if (op == "is_minimizable") return call.resolve(w->is_minimizable());
    if (op == "is_minimized") return call.resolve(w->is_minimized());
    if (op == "is_resizable") return call.resolve(w->is_resizable());
    if (op == "is_visible") return call.resolve(w->is_visible());
  }
};

// Treats a window and its webview as a pair under one label, which is why the listing gives the
// same label twice and lookups go through App::window.
class WebviewPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  std::span<const std::string_view> operations() const override {
    static constexpr std::array<std::string_view, 5> ops{
        "create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"};
    return ops;
  }
  void handle(std::string_view op, Invocation call) override {
    App& app = *call.app;
    if (op == "get_all_webviews") {
      json out = json::array();
      for (auto* w : app.windows()) out.push_back(json{{"label", w->label()}, {"windowLabel", w->label()}});
      return call.resolve(out);
    }
    if (op == "create_webview_window") {
      // The settings may sit under "options" or directly in the body.
      const json& o = call.body.is_object() && call.body.contains("options") ? call.body["options"] : call.body;
      auto label = arg_string(o, "label");
      if (!label) return call.reject(label.error().message);
      WindowConfig c;
      // The first configured window serves as the template. If it is 800 by 600 and the page sends
      // only a label and width 400, the new window is 400 by 600. Title, position, centering and
      // fullscreen are not inherited: left out, they become empty, unset, false and false. Without
      // a configured window the defaults of WindowConfig apply.
      if (!app.context().windows.empty()) c = app.context().windows.front();
      c.label = *label;
      c.url = o.value("url", std::string("index.html"));
      // Pages of other origins never get a window of their own.
      if (c.url.find("://") != std::string::npos) return call.reject("only application pages open in windows");
      c.title = o.value("title", std::string{});
      c.width = o.value("width", c.width);
      c.height = o.value("height", c.height);
      // Anything but a number leaves the coordinate unset, and a fraction is cut: 10.7 becomes 10.
      c.x = o.contains("x") && o["x"].is_number() ? std::optional<int>(o["x"].get<int>()) : std::nullopt;
      c.y = o.contains("y") && o["y"].is_number() ? std::optional<int>(o["y"].get<int>()) : std::nullopt;
      c.resizable = o.value("resizable", c.resizable);
      c.fullscreen = o.value("fullscreen", false);
      c.decorations = o.value("decorations", c.decorations);
      c.drag_drop = o.value("dragDropEnabled", c.drag_drop);
      c.center = o.value("center", false);
      auto w = app.create_window(c);
      if (!w) return call.reject(w.error().message);
      return call.resolve(nullptr);
    }
    const std::string label = arg_optional_string(call.body, "label").value_or(call.window_label);
    Window* w = app.window(label);
    if (w == nullptr) return call.reject(fmt::format("webview not found: {}", label));
    if (op == "internal_toggle_devtools") {
      // WebKit gives the inspector a web view only while it is open, so a non-null one means the
      // toggle has to close it.
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->webview());
      if (webkit_web_inspector_get_web_view(inspector) != nullptr)
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return call.resolve(nullptr);
    }
    if (op == "webview_position") {
      // The allocation places the widget inside its window, in logical pixels; it is not a screen
      // position.
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(w->webview()), &a);
      return call.resolve(json{{"x", a.x}, {"y", a.y}});
    }
    if (op == "webview_size") {
      const Size s = w->inner_size();
      return call.resolve(json{{"width", s.width}, {"height", s.height}});
    }
  }
};

// Owns the release side of resource ids: other plugins add to the shared table and give the page
// an id, and the page ends the resource by sending that id back as "rid".
class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  std::span<const std::string_view> operations() const override {
    static constexpr std::array<std::string_view, 1> ops{"close"};
    return ops;
  }
  base::Status setup(App& app, const json&) override {
    // App holds the table by its type, and try_state<ResourceTable>() finds it again, here and in
    // the file plugin. This setup must therefore come before calls that add or look up resources.
    app.manage(std::make_shared<ResourceTable>());
    return {};
  }
  // The operation name is ignored since "close" is the only one. A missing table and an unknown id
  // get the same answer.
  void handle(std::string_view, Invocation call) override {
    const auto rid = arg_u64(call.body, "rid");
    if (!rid) return call.reject("missing required key rid");
    auto table = call.app->try_state<ResourceTable>();
    if (!table || !table->close(static_cast<std::uint32_t>(*rid))) return call.reject("resource id is invalid");
    call.resolve(nullptr);
  }
};

}  // namespace

// Each call builds new objects owned by the returned vector, so plugin state such as the listener
// counter starts afresh with each list.
std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<AppInfoPlugin>());
  out.push_back(std::make_unique<EventPlugin>());
  out.push_back(std::make_unique<PathPlugin>());
  out.push_back(std::make_unique<WindowPlugin>());
  out.push_back(std::make_unique<WebviewPlugin>());
  out.push_back(std::make_unique<ResourcesPlugin>());
  return out;
}

}  // namespace framework
