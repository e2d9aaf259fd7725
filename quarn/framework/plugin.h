// A framework plugin: named operations that pages call as "plugin:<name>|<operation>", settings
// from the application context, and a set-up step run while the application is built.
//
// Operations are delivered on the main thread. An operation that blocks (file I/O, child
// processes) moves its work to the runtime's blocking pool and answers from there.
#pragma once

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarn/framework/invocation.h"

namespace framework {

class App;
class Window;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The plugin's identifier: "fs", "window", "clipboard-manager", ...
  virtual std::string_view name() const = 0;
  // Every operation the plugin answers; other names are answered "Command ... not found".
  virtual std::span<const std::string_view> operations() const { return {}; }
  // Runs while the application is built, in registration order, with the settings under the
  // plugin's name in the context (null when there are none).
  virtual base::Status setup(App& app, const nlohmann::json& settings) {
    (void)app;
    (void)settings;
    return {};
  }
  // One call of `operation` (a name from operations()), already allowed by the authority.
  virtual void handle(std::string_view operation, Invocation call) {
    call.reject(fmt::format("operation {} is not implemented", operation));
  }
  // Script run in every page of the application before its own scripts.
  virtual std::string page_script() const { return {}; }
  // A window was created / is gone (main thread).
  virtual void on_window_created(Window& window) { (void)window; }
  virtual void on_window_destroyed(std::string_view label) { (void)label; }
};

// Argument helpers for operations: a typed member of the call's object, or a rejection text.
base::Result<std::string> arg_string(const nlohmann::json& body, std::string_view key);
std::optional<std::string> arg_optional_string(const nlohmann::json& body, std::string_view key);

}  // namespace framework
