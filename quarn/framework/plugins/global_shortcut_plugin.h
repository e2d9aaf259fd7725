// Application shortcuts ("global-shortcut"): key combinations that are accelerators of the window
// that registered them, so they fire while that window has the keyboard, ahead of its page, and
// every other program keeps its own use of them (nothing is grabbed on the X11 root window). Each
// press and release reaches that window's page as the event "global-shortcut"
// {shortcut, state: "Pressed"|"Released"}.
//
//   register {shortcuts: [...]}   unregister {shortcuts: [...]}   unregister_all
//   is_registered {shortcut} -> bool
//
// Shortcuts are written "CommandOrControl+Shift+N": modifiers Control/Ctrl, CommandOrControl/
// CmdOrCtrl (Control here), Shift, Alt/Option, Super/Meta/Command, then one key.
#pragma once

#include <map>
#include <string>

#include "quarn/framework/plugin.h"

typedef struct _GClosure GClosure;

namespace framework {

struct Accelerator {
  unsigned keyval = 0;     // GDK key value of the key
  unsigned modifiers = 0;  // X11 modifier mask
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

base::Result<Accelerator> parse_accelerator(std::string_view text);

class GlobalShortcutPlugin final : public Plugin {
 public:
  ~GlobalShortcutPlugin() override;
  std::string_view name() const override { return "global-shortcut"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;
  void on_window_destroyed(std::string_view label) override;

  struct Registration {
    std::string text;
    std::string window;
    Accelerator accel;
    GClosure* closure = nullptr;  // the accelerator's closure in the window's group
  };

  // Delivers the event of a press or release of `r` to its window's page (main thread).
  void deliver(const Registration& r, bool pressed);
  // The registration of `window` that a release of `keyval` with `modifiers` ends, if any.
  const Registration* released(std::string_view window, unsigned keyval, unsigned modifiers) const;

 private:
  struct WindowKeys;
  base::Status attach(Registration& r);
  void detach(Registration& r);
  void drop_unused_windows();

  App* app_ = nullptr;
  std::map<std::string, Registration> registered_;           // by shortcut text; main thread only
  std::map<std::string, WindowKeys*, std::less<>> windows_;  // by window label; main thread only
};

}  // namespace framework
