// The page's commands of the integrated terminals (see pty_manager.h). They run on the main
// thread and return at once: none of them waits for a shell.
//
// The program's one PtyManager is managed state of the application, made on first use (the set-up
// makes it at start-up); its events go to every window, and it hears of every page that goes away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "quarn/framework/app.h"
#include "quarn/terminal/pty_manager.h"

namespace quarn::terminal {

// The application's manager (main thread).
PtyManager& pty_manager(framework::App& app);

// rows x cols when both are given, else 24 x 80.
base::Status pty_create_terminal(framework::AppHandle app, std::string terminal_id, std::optional<std::string> cwd,
                                 std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols);
base::Status pty_write_to_terminal(framework::AppHandle app, std::string terminal_id, std::string data);
base::Status pty_resize_terminal(framework::AppHandle app, std::string terminal_id, std::uint16_t rows,
                                 std::uint16_t cols);
// The view has parsed `chars` more characters of the output (none given: 0); see
// PtyManager::acknowledge_output. The view is the calling page: once it is gone (its window shows
// another page or is closed), its terminals are no longer held back for it.
base::Status pty_ack_output(framework::AppHandle app, framework::PageCaller page, std::string terminal_id,
                            std::optional<std::uint64_t> chars);
void pty_close_terminal(framework::AppHandle app, std::string terminal_id);

}  // namespace quarn::terminal
