// The commands that reach outside the web view: hand a file or folder to the desktop's file
// manager, open a terminal emulator in a folder, run a program and collect its output, read the
// clipboard, and guard the closing of a window.
//
// Hand-offs: a path is made absolute and given to `xdg-open` as a file:// URI, so that no path is
// ever read as an option or as a web address. Revealing a file asks the file manager to show it
// selected (framework/file_manager.h), and opens the folder that holds it where no file manager
// answers; a missing file's folder is opened. A
// terminal emulator is started in the folder by the spawn itself (its working folder), running the
// user's shell; no folder name is ever put into a command line. Hand-offs are not waited for: they
// succeed once the program has started.
//
// exec_command runs its program as a task on the blocking pool, never on the main thread, under a
// time limit (QUARN_EXEC_COMMAND_TIMEOUT_MS, default 60 s) after which the program's process group
// is killed; standard output and error are read together. It answers once the program itself has
// ended, with what it wrote until then: a child it left running in the background lives on, even
// one that still holds the program's output open. The clipboard reads and the window command run
// on the main thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "quarn/framework/app.h"

namespace framework {
class Runtime;
}

namespace workspace {

// The clipboard's image as the page receives it.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png;  // the PNG bytes in standard base64
};

// What installs the program's close handler on a window; managed state, set by the program's
// set-up.
struct WindowCloseHandler {
  std::function<void(framework::App&, framework::Window&)> attach;
};

inline constexpr std::chrono::milliseconds kDefaultExecTimeLimit{60'000};

// The time limit of exec_command: QUARN_EXEC_COMMAND_TIMEOUT_MS when it is a positive number.
std::chrono::milliseconds exec_time_limit();

// `xdg-open` with the path's file:// URI.
base::Status open_in_finder(std::string path);
// The path selected in the file manager, else the folder holding it (or holding the folder it
// names); the missing file's folder.
base::Status reveal_file_in_folder(std::string file_path);
// The first terminal emulator found, started in `path` with the user's shell.
base::Status open_in_terminal(std::string path);
// The "quarn-page://" address under which the browser tab shows the local file `file_path`
// (absolute), outside the application's origin.
base::Result<std::string> local_page_address(framework::AppHandle app, std::string file_path);

// The program's standard output (invalid UTF-8 replaced by U+FFFD) when it exits with 0; else
// "Command failed: <standard error>".
boost::asio::awaitable<base::Result<std::string>> exec_command(framework::Runtime& runtime, std::string command,
                                                               std::vector<std::string> args,
                                                               std::optional<std::string> cwd);
// The same with an explicit limit, for tests (blocking).
base::Result<std::string> run_command(const std::string& command, const std::vector<std::string>& args,
                                      const std::optional<std::string>& cwd, std::chrono::milliseconds limit);

std::vector<std::string> get_clipboard_files();
std::optional<ClipboardImage> get_clipboard_image();
std::optional<std::string> get_clipboard_text();

base::Status register_window_close_handler(framework::AppHandle app, std::string window_label);

}  // namespace workspace

template <>
struct base::json::RecordTable<workspace::ClipboardImage> {
  static constexpr std::string_view name = "ClipboardImage";
  static constexpr auto fields = std::make_tuple(base::json::field("width", &workspace::ClipboardImage::width),
                                                 base::json::field("height", &workspace::ClipboardImage::height),
                                                 base::json::field("png", &workspace::ClipboardImage::png));
};
