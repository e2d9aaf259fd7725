// Global shortcuts ("global-shortcut"): key combinations grabbed on the X11 root window, so they
// fire whichever window has the keyboard. Each press and release reaches the window that
// registered the shortcut as the event "global-shortcut" {shortcut, state: "Pressed"|"Released"}.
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

  struct Registration {
    std::string text;
    std::string window;
    Accelerator accel;
    unsigned keycode = 0;
  };

 private:
  base::Status grab(Registration& r, bool on);
  void ensure_filter();

  App* app_ = nullptr;
  bool filtering_ = false;
  std::map<std::string, Registration> registered_;  // by shortcut text; main thread only
};

}  // namespace framework
