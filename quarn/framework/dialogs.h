// Native dialogs: a folder picker, a file picker and an information box.
//
// Each call shows a modal GTK dialog and returns when the user has closed it. The wait is a nested
// main loop, so the windows keep painting and the main thread keeps serving other events (timers,
// page calls, posted work) while the dialog is open. No dialog has an owner window; the pickers
// have no title, starting folder or filter of their own.
//
// Main thread only, after GTK has been initialised. Without a display a picker answers nothing and
// the box is not shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace framework::dialogs {

// The chosen folder's full path (invalid UTF-8 replaced by U+FFFD), or nothing when cancelled.
std::optional<std::string> pick_folder();
// The chosen file's full path, or nothing when cancelled. Every file is offered; one may be chosen.
std::optional<std::string> pick_file();
// An information box with `title` as its caption, `message` as its text and one OK button.
void show_message(std::string_view title, std::string_view message);

}  // namespace framework::dialogs
