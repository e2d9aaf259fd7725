/*
 * Brings the application up in a fixed order and hands over to the synchronous initialisation at
 * the end. Only an unresolved data directory or a PATH that cannot be set makes it return an
 * error; failed deep links or output styles are logged and start-up goes on.
 */
#include "quarn/setup.h"

#include <cstdlib>
#include <memory>

#include "quarn/command_line.h"
#include "quarn/framework/log.h"
#include "quarn/logging.h"
#include "quarn/second_instance.h"
#include "quarn/servers/loopback_servers.h"
#include "quarn/shell_env.h"
#include "quarn/shutdown.h"
#include "quarn/sync_init.h"
#include "quarn/terminal/terminal_commands.h"
#include "quarn/workspace/desktop_commands.h"
#include "quarn/workspace/output_styles.h"

namespace quarn {

namespace log = framework::log;

void hand_open_browser_url(framework::App& app, std::string url) {
  // The page takes the address once it listens for it: at start its scripts are still loading.
  framework::App* target = &app;
  // The callback may run long after this function returns, so it owns the address. It holds the
  // application by plain pointer, which therefore has to outlive the callback.
  app.when_listened("open-browser-url", [target, url = std::move(url)] {
    log::info(kLibTarget, "[INIT] Emitting open-browser-url event: {}", url);
    if (auto s = target->emit("open-browser-url", url); !s)
      log::error(kLibTarget, "[INIT] Failed to emit open-browser-url event: {}", s.error().message);
  });
}

base::Status setup_app(framework::App& app) {
  if (auto s = setup_register_deep_links(app); !s)
    log::warn(kLibTarget, "[INIT] Failed to register deep link schemes: {}", s.error().message);

  auto data_dir = app.paths().app_data();
  if (!data_dir) return base::fail(data_dir.error());

  const std::string rule(40, '=');
  log::info(kLibTarget, "{}", rule);
  log::info(kLibTarget, "[INIT] Starting Quarn application");
  log::info(kLibTarget, "[INIT] Data directory: {}", data_dir->string());
  log::info(kLibTarget, "[INIT] Platform: {}", "linux");
  log::info(kLibTarget, "{}", rule);

  // The MCP endpoint and the preview server, each on the shared runtime; neither holds up start-up.
  servers::start_loopback_servers(app);

  // Each address is moved into a waiting callback of its own, so several can be pending at once.
  for (auto& url : preview_urls_from_arguments(app.args())) hand_open_browser_url(app, std::move(url));

  // Windows the page opens later get the same close handler (register_window_close_handler).
  app.manage(std::make_shared<workspace::WindowCloseHandler>(
      workspace::WindowCloseHandler{[](framework::App& a, framework::Window& w) { attach_close_handler(a, w); }}));
  for (auto* window : app.windows()) {
    log::info(kLibTarget, "[WINDOW] Registering close handler on window '{}'", window->label());
    attach_close_handler(app, *window);
  }

  const auto env = capture_shell_environment();
  if (const auto path = find_path_variable(env)) {
    log::info(kLibTarget, "Setting process PATH from shell environment: {}", *path);
    // The last argument, 1, overwrites an existing PATH; with 0 the old value would stay.
    if (::setenv("PATH", path->c_str(), 1) != 0) return base::fail("cannot set the process PATH");
  } else {
    log::warn(kLibTarget, "No PATH found in shell environment");
  }

  if (auto s = workspace::copy_sample_output_styles(app.handle()); !s)
    log::error(kLibTarget, "Failed to initialize output styles: {}", s.error().message);
  (void)terminal::pty_manager(app);
  log::info(kLibTarget, "✅ PTY Manager initialized");

  log::info(kLibTarget, "[INIT] 🚀 Starting synchronous initialization...");
  // Comes after the PATH change so that processes started from here on inherit it. The returned
  // result is not used. In builds with the agent service, a failed service start ends the process
  // inside this call.
  sync_initialize(app);
  return {};
}

}  // namespace quarn
