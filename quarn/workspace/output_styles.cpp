/*
 * Lists, seeds, saves and deletes the Markdown style files kept in a folder under the user's home,
 * and lists the Markdown files of a bundled "configs" folder. The functions ending in _in do the
 * work on folders passed to them; those taking an app handle look the folders up and forward. Both
 * listings go through read_config_files, and saving and deleting share one name check. Nothing is
 * kept in memory between calls: a marker file on disk records that the samples were copied.
 */
#include "quarn/workspace/output_styles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>

#include <fmt/core.h>

#include "base/text.h"
#include "quarn/framework/log.h"
#include "quarn/workspace/fs_ops.h"
#include "quarn/workspace/workspace_log.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
namespace log = framework::log;

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The comparison is case-sensitive, and a leading dot starts no extension: "notes.md" passes,
// "NOTES.MD" and a file named just ".md" do not.
bool is_markdown(const fs::path& entry) { return entry.extension() == ".md"; }

// An empty home counts as a failure, since folder names joined to it would resolve against the
// process's current folder.
base::Result<fs::path> home_of(const base::Result<fs::path>& home) {
  if (!home || home->empty()) return base::fail("Failed to get home directory");
  return *home;
}

// Copies `from` to `to` unless `to` exists already. True when it copied, false when it left an
// existing file alone; errno on failure.
std::expected<bool, int> copy_if_missing(const fs::path& from, const fs::path& to) {
  std::string bytes;
  // The source is read before the destination is created, so an unreadable source leaves no empty
  // file behind that a later run would keep as an existing one.
  if (const int e = read_whole_file(from.string(), bytes); e != 0) return std::unexpected(e);
  // O_EXCL makes the test and the creation one step, so a file that appears in between is kept,
  // not overwritten.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(errno);
  }
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(errno);
  return true;
}

}  // namespace

base::Result<std::vector<ConfigFile>> read_config_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::fail("Failed to read configs directory: " + error_text(ec));
  std::vector<ConfigFile> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off fails whole: a part of the folder is no answer.
    if (ec) return base::fail("Failed to read entry: " + error_text(ec));
    const fs::path& entry = it->path();
    if (!is_markdown(entry)) continue;
    const std::string name = base::lossy_utf8(entry.filename().string());
    std::string content;
    int e = 0;
    // A folder named like "x.md" passes the extension test, so it is given an error here and
    // skipped with a warning, as is a file that cannot be read or is not UTF-8. One bad entry does
    // not cost the caller the others.
    if (it->is_directory(ec)) e = EISDIR;
    else e = read_whole_file(entry.string(), content);
    if (e == 0 && !is_valid_utf8(content)) e = EILSEQ;
    if (e != 0) {
      log::warn(kLogTarget, "Skipping unreadable file {}: {}", name, os_error_text(e));
      continue;
    }
    out.push_back(ConfigFile{name, std::move(content)});
  }
  // A failed increment turns the iterator into the end value, which stops the loop; without this
  // check a listing that broke off would pass for a complete one.
  if (ec) return base::fail("Failed to read entry: " + error_text(ec));
  return out;
}

base::Status check_style_name(const fs::path& folder, std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                     name.find('\0') == std::string_view::npos;
  // The parent comparison goes element by element, so `folder` must not end in a slash: "/a/"
  // joined with "x.md" has the parent "/a", which differs from "/a/", and every name would be
  // refused.
  if (!plain || !is_markdown(fs::path(name)) || (folder / name).parent_path() != folder)
    return base::fail(fmt::format("Invalid output style name: {}", name));
  return {};
}

base::Result<std::vector<ConfigFile>> custom_config_files_in(const base::Result<fs::path>& resources,
                                                             const std::optional<fs::path>& dev_folder) {
  if (!resources) return base::fail("Failed to get resource directory: " + resources.error().message);
  std::error_code ec;
  const fs::path configs = *resources / "configs";
  // The development folder is tried when "configs" is not found here; one that exists but cannot
  // be listed returns its error without that fallback.
  if (fs::exists(configs, ec)) return read_config_files(configs);
  log::warn(kLogTarget, "configs directory not found in resources, trying development path");
  if (dev_folder && fs::exists(*dev_folder, ec)) return read_config_files(*dev_folder);
  return base::fail("configs directory not found");
}

base::Status copy_sample_output_styles_in(const base::Result<fs::path>& home_dir,
                                          const base::Result<fs::path>& resources) {
  auto home = home_of(home_dir);
  if (!home) return base::fail(std::move(home.error()));
  const fs::path styles = *home / kOutputStylesFolder;
  if (const int e = create_dir_all(styles.string()); e != 0)
    return base::fail("Failed to create output-styles directory: " + os_error_text(e));
  if (const int e = create_dir_all((*home / ".tarvel").string()); e != 0)
    return base::fail("Failed to create .tarvel directory: " + os_error_text(e));
  const fs::path marker = *home / kOutputStylesMarker;
  std::error_code ec;
  // Once the marker exists nothing is copied again, so a sample the user deleted stays deleted.
  // The resource folder is looked at only after this test, so its absence does not matter to later
  // calls.
  if (fs::exists(marker, ec)) {
    log::info(kLogTarget, "Output styles already initialized, skipping copy");
    return {};
  }
  if (!resources) return base::fail("Failed to get resource directory: " + resources.error().message);
  const fs::path configs = *resources / "configs";
  if (!fs::exists(configs, ec)) return base::fail("Source configs directory not found: " + configs.string());
  fs::directory_iterator it(configs, ec);
  if (ec) return base::fail("Failed to read source directory: " + error_text(ec));
  std::size_t copied = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail("Failed to read entry: " + error_text(ec));
    const fs::path& entry = it->path();
    if (!is_markdown(entry)) continue;
    const std::string name = entry.filename().string();
    const fs::path destination = styles / entry.filename();
    auto done = copy_if_missing(entry, destination);
    // Returning before the marker is made lets the next call try again; files already copied are
    // then found in place and kept.
    if (!done) return base::fail(fmt::format("Failed to copy file {}: {}", name, os_error_text(done.error())));
    if (!*done) {
      log::info(kLogTarget, "Kept existing {}", destination.string());
      continue;
    }
    log::info(kLogTarget, "Copied {} to {}", name, destination.string());
    ++copied;
  }
  if (ec) return base::fail("Failed to read entry: " + error_text(ec));
  // Only the marker's existence counts, so it is left empty.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail("Failed to create marker file: " + os_error_text(errno));
  ::close(fd);
  log::info(kLogTarget, "Copied {} output style files to {}", copied, styles.string());
  return {};
}

base::Result<std::vector<ConfigFile>> output_styles_in(const base::Result<fs::path>& home_dir) {
  auto home = home_of(home_dir);
  if (!home) return base::fail(std::move(home.error()));
  const fs::path styles = *home / kOutputStylesFolder;
  std::error_code ec;
  // A styles folder that was never created is an empty list, not an error.
  if (!fs::exists(styles, ec)) return std::vector<ConfigFile>{};
  return read_config_files(styles);
}

base::Status save_output_style_in(const base::Result<fs::path>& home_dir, std::string_view filename,
                                  std::string_view content) {
  auto home = home_of(home_dir);
  if (!home) return base::fail(std::move(home.error()));
  const fs::path styles = *home / kOutputStylesFolder;
  // The name is checked before the folder is created, so a refused name changes nothing on disk.
  if (auto s = check_style_name(styles, filename); !s) return s;
  if (const int e = create_dir_all(styles.string()); e != 0)
    return base::fail("Failed to create output-styles directory: " + os_error_text(e));
  const fs::path path = styles / filename;
  if (const int e = replace_file(path.string(), content); e != 0)
    return base::fail(fmt::format("Failed to write file {}: {}", filename, os_error_text(e)));
  log::info(kLogTarget, "Saved output style to {}", path.string());
  return {};
}

base::Status delete_output_style_in(const base::Result<fs::path>& home_dir, std::string_view filename) {
  auto home = home_of(home_dir);
  if (!home) return base::fail(std::move(home.error()));
  const fs::path styles = *home / kOutputStylesFolder;
  if (auto s = check_style_name(styles, filename); !s) return s;
  const fs::path path = styles / filename;
  std::error_code ec;
  // The link itself is examined, not its target, so a link that points nowhere still counts as
  // present and is removed. A name already gone is success.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  // remove also answers false, with no error set, when the file vanished after the test above;
  // that too counts as deleted.
  if (!fs::remove(path, ec) && ec)
    return base::fail(fmt::format("Failed to delete file {}: {}", filename, error_text(ec)));
  log::info(kLogTarget, "Deleted output style from {}", path.string());
  return {};
}

base::Result<std::vector<ConfigFile>> get_custom_config_files(framework::AppHandle app) {
  std::optional<fs::path> dev_folder;
#if defined(QUARN_CONFIGS_DEV_DIR)
  // Without this build setting the optional stays empty and the fallback is skipped.
  dev_folder = fs::path(QUARN_CONFIGS_DEV_DIR);
#endif
  return custom_config_files_in(app->paths().resource(), dev_folder);
}

base::Status copy_sample_output_styles(framework::AppHandle app) {
  return copy_sample_output_styles_in(app->paths().home(), app->paths().resource());
}

base::Result<std::vector<ConfigFile>> get_output_styles_from_home(framework::AppHandle app) {
  return output_styles_in(app->paths().home());
}

base::Status save_output_style(framework::AppHandle app, std::string filename, std::string content) {
  return save_output_style_in(app->paths().home(), filename, content);
}

base::Status delete_output_style(framework::AppHandle app, std::string filename) {
  return delete_output_style_in(app->paths().home(), filename);
}

}  // namespace workspace
