#include "quarn/setup.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "quarn/command_line.h"
#include "quarn/framework/log.h"
#include "quarn/logging.h"
#include "quarn/second_instance.h"
#include "quarn/shell_env.h"
#include "quarn/shutdown.h"
#include "quarn/sync_init.h"

namespace quarn {

namespace asio = boost::asio;
namespace log = framework::log;

namespace {

asio::awaitable<void> emit_open_browser_url(framework::AppHandle app, std::string url) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  log::info(kLibTarget, "[INIT] Emitting open-browser-url event: {}", url);
  if (auto s = app->emit("open-browser-url", url); !s)
    log::error(kLibTarget, "[INIT] Failed to emit open-browser-url event: {}", s.error().message);
}

}  // namespace

void spawn_emit_open_browser_url(framework::AppHandle app, std::string url) {
  auto& io = app->runtime().io();
  asio::co_spawn(io, emit_open_browser_url(std::move(app), std::move(url)), asio::detached);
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

  for (auto& url : preview_urls_from_arguments(app.args())) spawn_emit_open_browser_url(app.handle(), std::move(url));

  for (auto* window : app.windows()) {
    log::info(kLibTarget, "[WINDOW] Registering close handler on window '{}'", window->label());
    attach_close_handler(app, *window);
  }

  const auto env = capture_shell_environment();
  if (const auto path = find_path_variable(env)) {
    log::info(kLibTarget, "Setting process PATH from shell environment: {}", *path);
    if (::setenv("PATH", path->c_str(), 1) != 0) return base::fail("cannot set the process PATH");
  } else {
    log::warn(kLibTarget, "No PATH found in shell environment");
  }

  log::info(kLibTarget, "[INIT] 🚀 Starting synchronous initialization...");
  sync_initialize(app);
  return {};
}

}  // namespace quarn
