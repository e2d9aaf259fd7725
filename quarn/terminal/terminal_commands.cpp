/*
 * Forwards the page's terminal commands to one shared PtyManager and sends that manager's events
 * back out through the application. Each command fetches the manager by the same lookup, which
 * builds and registers it if none exists yet. A refusal reaches the caller as the manager's own
 * Status.
 */
#include "quarn/terminal/terminal_commands.h"

#include <fmt/core.h>

#include <memory>
#include <utility>

namespace quarn::terminal {
namespace {

// A page as the manager tells its viewers apart.
std::string viewer_of(const framework::PageCaller& page) { return fmt::format("{}#{}", page.window_label, page.page_load); }

}  // namespace

PtyManager& pty_manager(framework::App& app) {
  if (auto existing = app.try_state<PtyManager>()) return *existing;
  // The reader threads hold the application weakly: a terminal never keeps it alive.
  std::weak_ptr<framework::App> weak = app.handle();
  auto manager = std::make_shared<PtyManager>([weak](const std::string& event, const nlohmann::json& payload) {
    // Once the application is gone the lock yields null and the event is dropped.
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  });
  app.on_page_gone([weak_manager = std::weak_ptr(manager)](std::string_view label, std::uint64_t load) {
    // The name must match the one pty_ack_output passes, or no terminal is let go: label "main"
    // with load 2 gives "main#2" in both.
    if (auto m = weak_manager.lock()) m->viewer_gone(viewer_of(framework::PageCaller{std::string(label), load}));
  });
  // The application's share keeps the returned reference valid after the local pointer ends.
  app.manage(manager);
  return *manager;
}

base::Status pty_create_terminal(framework::AppHandle app, std::string terminal_id, std::optional<std::string> cwd,
                                 std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols) {
  std::optional<platform::PtySize> size;
  // One dimension alone is ignored: 30 rows without columns leaves the size unset.
  if (rows && cols) size = platform::PtySize{.columns = *cols, .rows = *rows};
  return pty_manager(*app).create_terminal(terminal_id, cwd, size);
}

base::Status pty_write_to_terminal(framework::AppHandle app, std::string terminal_id, std::string data) {
  // Success means taken or queued, not yet read by the shell.
  return pty_manager(*app).write_to_terminal(terminal_id, std::move(data));
}

base::Status pty_resize_terminal(framework::AppHandle app, std::string terminal_id, std::uint16_t rows,
                                 std::uint16_t cols) {
  return pty_manager(*app).resize_terminal(terminal_id, rows, cols);
}

base::Status pty_ack_output(framework::AppHandle app, framework::PageCaller page, std::string terminal_id,
                            std::optional<std::uint64_t> chars) {
  return pty_manager(*app).acknowledge_output(terminal_id, chars.value_or(0), viewer_of(page));
}

void pty_close_terminal(framework::AppHandle app, std::string terminal_id) {
  pty_manager(*app).close_terminal(terminal_id);
}

}  // namespace quarn::terminal
