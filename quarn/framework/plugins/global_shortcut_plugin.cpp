#include "quarn/framework/plugins/global_shortcut_plugin.h"

#include "quarn/framework/app.h"

#include <fmt/core.h>

#include <array>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
// Xlib's macros collide with ordinary names.
#undef Status
#undef Bool
#undef None

namespace framework {

using nlohmann::json;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Lock keys change the modifier state; a grab has to hold with each of them on or off.
constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn on_xevent(GdkXEvent* xevent, GdkEvent*, gpointer data);

}  // namespace

base::Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::string key;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t plus = text.find('+', pos);
    if (plus == std::string_view::npos) plus = text.size();
    const std::string part = lower(text.substr(pos, plus - pos));
    const bool last = plus == text.size();
    if (part.empty()) return base::fail(fmt::format("invalid shortcut {:?}", text));
    if (!last) {
      if (part == "commandorcontrol" || part == "cmdorctrl" || part == "control" || part == "ctrl")
        a.modifiers |= ControlMask;
      else if (part == "shift")
        a.modifiers |= ShiftMask;
      else if (part == "alt" || part == "option")
        a.modifiers |= Mod1Mask;
      else if (part == "super" || part == "meta" || part == "command" || part == "cmd")
        a.modifiers |= Mod4Mask;
      else
        return base::fail(fmt::format("unknown modifier {:?} in shortcut {:?}", part, text));
    } else {
      key = part;
    }
    pos = plus + 1;
  }
  std::string name = key;
  if (key.size() == 1) {
    name = key;
  } else if (key.starts_with("key") && key.size() == 4) {
    name = key.substr(3);  // "KeyN"
  } else if (key.starts_with("digit") && key.size() == 6) {
    name = key.substr(5);
  } else if (key == "space") {
    name = "space";
  } else if (key == "enter" || key == "return") {
    name = "Return";
  } else if (key == "escape" || key == "esc") {
    name = "Escape";
  } else if (key == "tab") {
    name = "Tab";
  } else if (key.size() >= 2 && key[0] == 'f' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    name = "F" + key.substr(1);
  }
  a.keyval = gdk_keyval_from_name(name.c_str());
  if (a.keyval == GDK_KEY_VoidSymbol || a.keyval == 0)
    return base::fail(fmt::format("unknown key {:?} in shortcut {:?}", key, text));
  return a;
}

GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  for (auto& [_, r] : registered_) (void)grab(r, false);
  if (filtering_) gdk_window_remove_filter(nullptr, on_xevent, this);
}

std::span<const std::string_view> GlobalShortcutPlugin::operations() const {
  static constexpr std::array<std::string_view, 4> ops{"is_registered", "register", "unregister", "unregister_all"};
  return ops;
}

base::Status GlobalShortcutPlugin::grab(Registration& r, bool on) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return base::fail("global shortcuts need an X11 display");
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = DefaultRootWindow(x);
  if (on) r.keycode = XKeysymToKeycode(x, r.accel.keyval);
  if (r.keycode == 0) return base::fail(fmt::format("no key for shortcut {}", r.text));
  gdk_x11_display_error_trap_push(display);
  for (const unsigned lock : kLockVariants) {
    if (on)
      XGrabKey(x, static_cast<int>(r.keycode), r.accel.modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    else
      XUngrabKey(x, static_cast<int>(r.keycode), r.accel.modifiers | lock, root);
  }
  XSync(x, False);
  if (gdk_x11_display_error_trap_pop(display) != 0 && on)
    return base::fail(fmt::format("shortcut {} is taken by another program", r.text));
  return {};
}

namespace {

GdkFilterReturn on_xevent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<GlobalShortcutPlugin*>(data);
  const auto* e = static_cast<XEvent*>(xevent);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const unsigned mods = e->xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
  (void)self;
  struct Hit {
    std::string text, window;
  };
  std::vector<Hit> hits;
  auto* regs = static_cast<std::map<std::string, GlobalShortcutPlugin::Registration>*>(
      g_object_get_data(G_OBJECT(gdk_display_get_default()), "quarn-shortcuts"));
  if (regs == nullptr) return GDK_FILTER_CONTINUE;
  for (const auto& [text, r] : *regs)
    if (r.keycode == e->xkey.keycode && r.accel.modifiers == mods) hits.push_back({text, r.window});
  if (hits.empty()) return GDK_FILTER_CONTINUE;
  auto* app = static_cast<App*>(g_object_get_data(G_OBJECT(gdk_display_get_default()), "quarn-shortcut-app"));
  for (const auto& h : hits)
    (void)app->emit_to(h.window, "global-shortcut",
                       json{{"shortcut", h.text}, {"state", e->type == KeyPress ? "Pressed" : "Released"}});
  return GDK_FILTER_REMOVE;
}

}  // namespace

void GlobalShortcutPlugin::ensure_filter() {
  if (filtering_) return;
  GdkDisplay* display = gdk_display_get_default();
  g_object_set_data(G_OBJECT(display), "quarn-shortcuts", &registered_);
  g_object_set_data(G_OBJECT(display), "quarn-shortcut-app", app_);
  gdk_window_add_filter(nullptr, on_xevent, this);
  filtering_ = true;
}

void GlobalShortcutPlugin::handle(std::string_view op, Invocation call) {
  app_ = call.app.get();
  std::vector<std::string> shortcuts;
  if (call.body.is_object() && call.body.contains("shortcuts") && call.body["shortcuts"].is_array())
    for (const auto& s : call.body["shortcuts"])
      if (s.is_string()) shortcuts.push_back(s.get<std::string>());
  if (auto one = arg_optional_string(call.body, "shortcut")) shortcuts.push_back(*one);

  if (op == "is_registered") return call.resolve(!shortcuts.empty() && registered_.contains(shortcuts.front()));
  if (op == "unregister_all") {
    for (auto& [_, r] : registered_) (void)grab(r, false);
    registered_.clear();
    return call.resolve(nullptr);
  }
  if (op == "unregister") {
    for (const auto& s : shortcuts)
      if (auto it = registered_.find(s); it != registered_.end()) {
        (void)grab(it->second, false);
        registered_.erase(it);
      }
    return call.resolve(nullptr);
  }
  // register: all or nothing.
  std::vector<Registration> added;
  for (const auto& s : shortcuts) {
    if (registered_.contains(s)) return call.reject(fmt::format("shortcut {} is already registered", s));
    auto accel = parse_accelerator(s);
    if (!accel) return call.reject(accel.error().message);
    Registration r{s, call.window_label, *accel, 0};
    if (auto g = grab(r, true); !g) {
      for (auto& a : added) (void)grab(a, false);
      return call.reject(g.error().message);
    }
    added.push_back(std::move(r));
  }
  ensure_filter();
  for (auto& r : added) registered_.emplace(r.text, std::move(r));
  call.resolve(nullptr);
}

}  // namespace framework
