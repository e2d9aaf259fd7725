/*
 * Carries out the desktop actions asked of the program: showing files and folders, opening a
 * terminal, running a command, reading the clipboard and attaching a window's close handler. Most
 * of them check their input, call a platform or framework helper and turn its failure into a
 * message. Running a command takes longer, so `exec_command` reads the time limit and moves the
 * blocking `run_command` to the runtime's blocking pool. The functions keep no state of their own
 * between calls.
 */
#include "quarn/workspace/desktop_commands.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/captured_run.h"
#include "platform/detached.h"
#include "quarn/framework/clipboard.h"
#include "quarn/framework/file_manager.h"
#include "quarn/framework/log.h"
#include "quarn/framework/paths.h"
#include "quarn/framework/runtime.h"
#include "quarn/terminal/pty_manager.h"
#include "quarn/workspace/workspace_log.h"

namespace workspace {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = framework::log;

// "." and ".." are resolved in the text alone, without following symbolic links: "/a/b/../c"
// becomes "/a/c". If the working folder cannot be determined, the path comes back as it was given.
fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

// An error while looking, such as a folder that may not be searched, counts as "does not exist".
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The folder that holds `p` (p made absolute first); the root holds itself.
fs::path holder_of(const fs::path& p) {
  // "/home/a/x" gives "/home/a". "/home/a/" has an empty last part, so it is first cut to
  // "/home/a" and then gives "/home".
  fs::path abs = absolute_of(p);
  if (!abs.has_relative_path()) return abs;
  if (abs.filename().empty()) abs = abs.parent_path();  // "dir/" names dir
  return abs.parent_path();
}

base::Status xdg_open(const fs::path& folder_or_file) {
  return platform::start_detached({"xdg-open", framework::file_url(absolute_of(folder_or_file))});
}

std::string base64(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The length macro counts the terminating zero that `sodium_bin2base64` writes, so the buffer
  // needs that room: 3 bytes take 5 characters here and 4 after the resize. Empty input ends as an
  // empty string.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace

std::chrono::milliseconds exec_time_limit() {
  const char* text = std::getenv("QUARN_EXEC_COMMAND_TIMEOUT_MS");
  if (text == nullptr) return kDefaultExecTimeLimit;
  long long ms = 0;
  const std::string_view t(text);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  // The whole text must be a positive number: "1500" gives 1500 ms, while "1500ms", "0", "-5" and
  // a number too large for long long fall back to the default.
  if (ec != std::errc() || end != t.data() + t.size() || ms <= 0) return kDefaultExecTimeLimit;
  return std::chrono::milliseconds(ms);
}

base::Status open_in_finder(std::string path) {
  if (auto s = xdg_open(path); !s) return base::fail("Failed to open in Explorer: " + s.error().message);
  return {};
}

// Falls back step by step: the file selected in its folder, then the folder that holds it, then,
// for a file that is gone, its parent. With "/home/a/gone.txt" missing, "/home/a" opens if it
// exists.
base::Status reveal_file_in_folder(std::string file_path) {
  const fs::path path(file_path);
  if (path_exists(path)) {
    // The file manager shows it selected in its folder; without one that answers, the folder opens.
    if (framework::show_items_selected({absolute_of(path)})) return {};
    if (auto s = xdg_open(holder_of(path)); !s) return base::fail("Failed to reveal file in Explorer: " + s.error().message);
    return {};
  }
  // A bare name has no folder part: its empty parent does not exist.
  const fs::path parent = path.parent_path();
  if (!parent.empty() && path_exists(parent)) {
    if (auto s = xdg_open(parent); !s) return base::fail("Failed to open folder in Explorer: " + s.error().message);
    return {};
  }
  return base::fail("File and parent folder do not exist: " + file_path);
}

base::Result<std::string> local_page_address(framework::AppHandle app, std::string file_path) {
  return app->local_pages().address_of(fs::path(file_path));
}

base::Status open_in_terminal(std::string path) {
  const fs::path folder = absolute_of(path);
  std::error_code ec;
  // Checked before the search, so a wrong path is reported as such even where no emulator is
  // installed. An error while looking also counts as "not a folder".
  if (!fs::is_directory(folder, ec)) return base::fail("Failed to open terminal: not a folder: " + path);
  // Every one of them starts the user's shell in its own working folder; xterm is told which.
  static constexpr std::string_view kEmulators[] = {"x-terminal-emulator", "gnome-terminal", "konsole",
                                                    "xfce4-terminal",      "tilix",          "terminator",
                                                    "xterm"};
  for (const std::string_view name : kEmulators) {
    if (!platform::find_program(std::string(name))) continue;
    std::vector<std::string> argv{std::string(name)};
    if (name == "xterm") argv.insert(argv.end(), {"-e", quarn::terminal::choose_shell()});
    // The first emulator found decides the outcome: if it fails to start, the later names are not
    // tried.
    if (auto s = platform::start_detached(argv, folder); !s) return base::fail("Failed to open terminal: " + s.error().message);
    log::info(kLogTarget, "Opened {} in {}", name, folder.string());
    return {};
  }
  return base::fail("No terminal emulator found");
}

// Blocks the calling thread until the run ends, which is why `exec_command` calls it from a pool.
// The program and its arguments are handed over as separate values, not joined into one command
// line.
base::Result<std::string> run_command(const std::string& command, const std::vector<std::string>& args,
                                      const std::optional<std::string>& cwd, std::chrono::milliseconds limit) {
  quarn_platform::ProcessSpec spec;
  spec.program = command;
  spec.args = args;
  spec.env = quarn_platform::current_environment();
  if (cwd) spec.cwd = *cwd;
  // What the program starts in the background (a server, a daemon) is its own business: the
  // answer comes when the program ends, and nothing it left running is killed.
  auto run = quarn_platform::run_captured(spec, limit, quarn_platform::kCaptureCap, quarn_platform::Background::left);
  if (!run) return base::fail("Failed to execute command: " + run.error().message);
  // The time and size limits are tested before the exit code, so a run that broke one of them is
  // reported as such and not judged by its code.
  if (run->timed_out) return base::fail(fmt::format("Command timed out after {} ms: {}", limit.count(), command));
  if (run->too_large)
    return base::fail(fmt::format("Failed to execute command: more than {} MiB of output", quarn_platform::kCaptureCap >> 20));
  // Exit code 0 returns standard output alone; any other code returns standard error alone as the
  // message, without the code itself.
  if (run->status.code == 0) return base::lossy_utf8(run->out);
  return base::fail("Command failed: " + base::lossy_utf8(run->err));
}

asio::awaitable<base::Result<std::string>> exec_command(framework::Runtime& runtime, std::string command,
                                                        std::vector<std::string> args, std::optional<std::string> cwd) {
  // Read anew for each command, so a change of the variable applies from the next one on. The
  // closure then owns the limit and the strings it was given, and depends on nothing in this frame
  // while it runs on the pool.
  const auto limit = exec_time_limit();
  // Made in a statement of its own: g++ 12 destroys a closure temporary inside co_await twice.
  auto job = asio::co_spawn(
      runtime.blocking_pool(),
      [command = std::move(command), args = std::move(args), cwd = std::move(cwd),
       limit]() -> asio::awaitable<base::Result<std::string>> { co_return run_command(command, args, cwd, limit); },
      asio::use_awaitable);
  auto result = co_await std::move(job);
  co_return result;
}

std::vector<std::string> get_clipboard_files() {
  std::vector<std::string> out;
  for (auto& p : framework::clipboard::files()) out.push_back(base::lossy_utf8(p));
  return out;
}

std::optional<ClipboardImage> get_clipboard_image() {
  auto image = framework::clipboard::image();
  if (!image) return std::nullopt;
  // The width and height travel beside the PNG bytes, which are put into Base64 so that they fit
  // in a text.
  return ClipboardImage{image->width, image->height, base64(image->png)};
}

std::optional<std::string> get_clipboard_text() {
  auto text = framework::clipboard::text();
  if (!text) return std::nullopt;
  return base::lossy_utf8(*text);
}

base::Status register_window_close_handler(framework::AppHandle app, std::string window_label) {
  log::info(kLogTarget, "[WINDOW] Registering close handler on window '{}'", window_label);
  // The window must already exist under this label; the call does not wait for one to appear.
  framework::Window* window = app->window(window_label);
  if (window == nullptr) return base::fail(fmt::format("Window '{}' not found", window_label));
  auto handler = app->try_state<WindowCloseHandler>();
  // Missing state and a state without an `attach` function both fail, so the caller learns that no
  // handler was attached.
  if (!handler || !handler->attach) return base::fail("no close handler to install");
  handler->attach(*app, *window);
  return {};
}

}  // namespace workspace
