/*
 * Turns shortcut texts into GTK accelerators of the window that asked for them and reports presses
 * and releases to that window's page. handle() parses each text, and attach() connects it to the
 * window's accelerator group, which is made on first use and given up by drop_unused_windows()
 * once no registration names the window. Presses arrive through on_accel(), releases through
 * on_key_release() and released(); both end in deliver(), which looks the text up in registered_.
 * detach() needs the window's entry in windows_ to disconnect, so registrations are removed before
 * windows.
 */
#include "quarn/framework/plugins/global_shortcut_plugin.h"

#include "quarn/framework/app.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <gtk/gtk.h>
#include <X11/X.h>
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

// The modifiers a shortcut is made of; lock keys and the like do not count.
constexpr unsigned kShortcutModifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// GTK's name for the Super key, which the X11 mask of an accelerator calls Mod4.
GdkModifierType gtk_modifiers(unsigned x11) {
  unsigned m = x11 & (ControlMask | ShiftMask | Mod1Mask);
  if ((x11 & Mod4Mask) != 0) m |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(m);
}

// A key event's state also carries lock and button bits, which would break the exact comparison in
// released(). Control+Shift with Mod2 (usually Num Lock) on arrives as 4 + 1 + 16 = 21 and leaves
// as 5. Super may come as Mod4, GDK_SUPER_MASK or both, and ends as Mod4, the form
// parse_accelerator() stores.
unsigned x11_modifiers(unsigned gdk) {
  unsigned m = gdk & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
  if ((gdk & GDK_SUPER_MASK) != 0) m |= Mod4Mask;
  return m & kShortcutModifiers;
}

}  // namespace

// Each part before the last '+' must be a modifier; the last part is the key.
// "CommandOrControl+Shift+N" gives ControlMask | ShiftMask = 5 and the key "n". Repeated modifiers
// merge, and a key alone is accepted with modifiers 0.
base::Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::string key;
  std::size_t pos = 0;
  // With `<=`, an empty text or one ending in '+' still yields a last, empty part, which is
  // refused; with `<`, "Ctrl+" would leave the loop without a key.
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
  // GDK's key names are case-sensitive and `key` is lower-case by now, so names that need capitals
  // are rebuilt: "f5" becomes "F5", "enter" becomes "Return".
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

// The accelerator group of one window and its key-release handler.
struct GlobalShortcutPlugin::WindowKeys {
  // The reference keeps the widget's memory valid after the window is destroyed, since
  // drop_unused_windows() still touches it then.
  GtkWidget* window = nullptr;  // referenced
  GtkAccelGroup* group = nullptr;
  gulong release_handler = 0;
};

namespace {

// Owned by the closure and deleted with it. It holds the text, not a Registration pointer, because
// attach() runs before the registration moves into registered_.
struct PressTarget {
  GlobalShortcutPlugin* plugin;
  std::string text;
};

struct ReleaseTarget {
  GlobalShortcutPlugin* plugin;
  std::string window;
};

// deliver() reads only the text of what it is given, so the other fields stay empty. TRUE marks
// the key press as handled.
gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  const auto* t = static_cast<PressTarget*>(data);
  t->plugin->deliver(GlobalShortcutPlugin::Registration{t->text, {}, {}, nullptr}, true);
  return TRUE;
}

// Accelerators report presses only, hence this separate handler. A release event's state still has
// the modifiers held at that moment, so letting go of N while Control and Shift stay down matches
// Control+Shift+N.
gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  const auto* t = static_cast<ReleaseTarget*>(data);
  const auto* r = t->plugin->released(t->window, gdk_keyval_to_lower(event->keyval), x11_modifiers(event->state));
  if (r == nullptr) return FALSE;
  t->plugin->deliver(*r, false);
  return TRUE;
}

}  // namespace

// The closures and signal handlers hold `this`, so they have to be gone before the object is.
GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  for (auto& [_, r] : registered_) detach(r);
  registered_.clear();
  drop_unused_windows();
}

std::span<const std::string_view> GlobalShortcutPlugin::operations() const {
  static constexpr std::array<std::string_view, 4> ops{"is_registered", "register", "unregister", "unregister_all"};
  return ops;
}

// Goes by the stored entry, not by `r`: a text no longer registered sends nothing, and the window
// label comes from registered_.
void GlobalShortcutPlugin::deliver(const Registration& r, bool pressed) {
  const auto it = registered_.find(r.text);
  if (it == registered_.end() || app_ == nullptr) return;
  (void)app_->emit_to(it->second.window, "global-shortcut",
                      json{{"shortcut", it->second.text}, {"state", pressed ? "Pressed" : "Released"}});
}

// Both key values are lowered because a held Shift makes GDK report 'N' where the registration has
// 'n'. The pointer is valid until that registration is erased.
const GlobalShortcutPlugin::Registration* GlobalShortcutPlugin::released(std::string_view window, unsigned keyval,
                                                                         unsigned modifiers) const {
  for (const auto& [_, r] : registered_)
    if (r.window == window && gdk_keyval_to_lower(r.accel.keyval) == keyval && r.accel.modifiers == modifiers) return &r;
  return nullptr;
}

base::Status GlobalShortcutPlugin::attach(Registration& r) {
  auto it = windows_.find(r.window);
  if (it == windows_.end()) {
    Window* w = app_->window(r.window);
    if (w == nullptr || w->gtk_window() == nullptr) return base::fail(fmt::format("no window {} for shortcut {}", r.window, r.text));
    auto* keys = new WindowKeys;
    keys->window = GTK_WIDGET(g_object_ref(w->gtk_window()));
    keys->group = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(keys->window), keys->group);
    keys->release_handler = g_signal_connect_data(
        keys->window, "key-release-event", G_CALLBACK(on_key_release), new ReleaseTarget{this, r.window},
        [](gpointer p, GClosure*) { delete static_cast<ReleaseTarget*>(p); }, GConnectFlags{});
    it = windows_.emplace(r.window, keys).first;
  }
  // The new closure's reference is floating, and connecting it to the group sinks that one. The
  // extra reference is what detach() gives back; it keeps r.closure valid until then.
  r.closure = g_cclosure_new(G_CALLBACK(on_accel), new PressTarget{this, r.text},
                             [](gpointer p, GClosure*) { delete static_cast<PressTarget*>(p); });
  g_closure_ref(r.closure);
  gtk_accel_group_connect(it->second->group, gdk_keyval_to_lower(r.accel.keyval), gtk_modifiers(r.accel.modifiers),
                          GtkAccelFlags{}, r.closure);
  return {};
}

void GlobalShortcutPlugin::detach(Registration& r) {
  if (r.closure == nullptr) return;
  if (const auto it = windows_.find(r.window); it != windows_.end())
    gtk_accel_group_disconnect(it->second->group, r.closure);
  g_closure_unref(r.closure);
  r.closure = nullptr;
}

void GlobalShortcutPlugin::drop_unused_windows() {
  for (auto it = windows_.begin(); it != windows_.end();) {
    // Looks at registered_ alone, so "register" must not come here between attach() and its final
    // move into registered_ unless it has detached what it added.
    const bool used = std::ranges::any_of(registered_, [&](const auto& e) { return e.second.window == it->first; });
    if (used) {
      ++it;
      continue;
    }
    WindowKeys* keys = it->second;
    // Destroying the window may already have disconnected the handler, and GLib warns about
    // disconnecting it again.
    if (g_signal_handler_is_connected(keys->window, keys->release_handler))
      g_signal_handler_disconnect(keys->window, keys->release_handler);
    gtk_window_remove_accel_group(GTK_WINDOW(keys->window), keys->group);
    g_object_unref(keys->group);
    g_object_unref(keys->window);
    delete keys;
    it = windows_.erase(it);
  }
}

void GlobalShortcutPlugin::on_window_destroyed(std::string_view label) {
  for (auto it = registered_.begin(); it != registered_.end();) {
    if (it->second.window == label) {
      detach(it->second);
      it = registered_.erase(it);
    } else {
      ++it;
    }
  }
  drop_unused_windows();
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
    for (auto& [_, r] : registered_) detach(r);
    registered_.clear();
    drop_unused_windows();
    return call.resolve(nullptr);
  }
  if (op == "unregister") {
    for (const auto& s : shortcuts)
      if (auto it = registered_.find(s); it != registered_.end()) {
        detach(it->second);
        registered_.erase(it);
      }
    drop_unused_windows();
    return call.resolve(nullptr);
  }
  // register: all or nothing.
  std::vector<Registration> added;
  auto undo = [&] {
    for (auto& a : added) detach(a);
    drop_unused_windows();
  };
  for (const auto& s : shortcuts) {
    // Nothing from this call is in registered_ yet, so a text given twice in one list is found
    // only through `added`.
    if (registered_.contains(s) || std::ranges::any_of(added, [&](const auto& a) { return a.text == s; })) {
      undo();
      return call.reject(fmt::format("shortcut {} is already registered", s));
    }
    auto accel = parse_accelerator(s);
    if (!accel) {
      undo();
      return call.reject(accel.error().message);
    }
    Registration r{s, call.window_label, *accel, nullptr};
    if (auto a = attach(r); !a) {
      undo();
      return call.reject(a.error().message);
    }
    added.push_back(std::move(r));
  }
  // Reached only when every shortcut is attached. The move copies the closure pointer, so its
  // reference now belongs to the map's entry.
  for (auto& r : added) registered_.emplace(r.text, std::move(r));
  call.resolve(nullptr);
}

}  // namespace framework
