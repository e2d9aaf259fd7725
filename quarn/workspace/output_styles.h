// Output styles and the program's configuration files.
//
// The program ships a folder of Markdown files, `configs`, among its resources. They are offered to
// the page as the configuration files (get_custom_config_files), and they are the sample output
// styles: once per user they are copied into `~/.claude/output-styles`, where the page then lists,
// saves and deletes output styles. The empty marker file `~/.tarvel/output-styles-initialized`
// records that the samples were installed; once it exists nothing is copied again, so a sample the
// user deleted or changed stays as the user left it. The copy never replaces a file that is already
// there: a user's own style of the same name wins.
//
// Only entries whose extension is exactly "md" count. A listing keeps the order in which the
// system lists the folder; an entry that cannot be read (a folder named "x.md", a file that is not
// UTF-8) is left out of it with a warning, the rest is still listed.
//
// The page names an output style by its file name: one plain name ending in ".md", which must name
// a file directly inside the output styles folder (no "/", no "." or "..", no NUL), so that saving
// or deleting a style can never reach another file.
//
// All of these run on the main thread (small files in the user's own folders).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "quarn/framework/app.h"

namespace workspace {

// One Markdown file of a listing.
struct ConfigFile {
  std::string name;     // the file's name with its extension, invalid UTF-8 replaced by U+FFFD
  std::string content;  // the whole file, UTF-8
};

inline constexpr std::string_view kOutputStylesFolder = ".claude/output-styles";
inline constexpr std::string_view kOutputStylesMarker = ".tarvel/output-styles-initialized";

// The Markdown files of `folder`; fails only when the folder itself cannot be listed.
base::Result<std::vector<ConfigFile>> read_config_files(const std::filesystem::path& folder);

// Whether `name` names a Markdown file directly inside `folder` ("Invalid output style name: ...").
base::Status check_style_name(const std::filesystem::path& folder, std::string_view name);

// The same steps against folders already resolved (or the failure to resolve them).
base::Result<std::vector<ConfigFile>> custom_config_files_in(const base::Result<std::filesystem::path>& resources,
                                                             const std::optional<std::filesystem::path>& dev_folder);
base::Status copy_sample_output_styles_in(const base::Result<std::filesystem::path>& home,
                                          const base::Result<std::filesystem::path>& resources);
base::Result<std::vector<ConfigFile>> output_styles_in(const base::Result<std::filesystem::path>& home);
base::Status save_output_style_in(const base::Result<std::filesystem::path>& home, std::string_view filename,
                                  std::string_view content);
base::Status delete_output_style_in(const base::Result<std::filesystem::path>& home, std::string_view filename);

// The page's commands.
base::Result<std::vector<ConfigFile>> get_custom_config_files(framework::AppHandle app);
base::Status copy_sample_output_styles(framework::AppHandle app);
base::Result<std::vector<ConfigFile>> get_output_styles_from_home(framework::AppHandle app);
base::Status save_output_style(framework::AppHandle app, std::string filename, std::string content);
base::Status delete_output_style(framework::AppHandle app, std::string filename);

}  // namespace workspace

template <>
struct base::json::RecordTable<workspace::ConfigFile> {
  static constexpr std::string_view name = "ConfigFile";
  static constexpr auto fields = std::make_tuple(base::json::field("name", &workspace::ConfigFile::name),
                                                 base::json::field("content", &workspace::ConfigFile::content));
};
