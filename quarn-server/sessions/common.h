// What the readers of the agents' session files share: the text helpers of the list entries, the
// walk of a store's folders, and a line reader that streams a file through a fixed buffer.
//
// Everything here is a plain function over paths and texts: no state, no locks, safe on any thread.
// Paths are file-system bytes; texts are UTF-8. A path becomes text with lossy_path_text (every
// invalid byte sequence turns into U+FFFD), or not at all where a valid name is needed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quarn_server::sessions {

// The first n characters (Unicode scalar values) of text, or all of it.
std::string take_chars(std::string_view text, std::size_t n);

// The first text part of a message content: a text itself; of an array, the first element that
// yields one (depth first); of an object, its "text" when that is a text; otherwise nothing.
std::optional<std::string> extract_text_parts(const nlohmann::json& value);

// The "text" texts of the object elements of values, in order; other elements are skipped.
std::vector<std::string> collect_text_fields(const nlohmann::json& values);

// The last component of path's parent folder, when there is one and it is valid UTF-8.
std::optional<std::string> parent_folder_name(const std::filesystem::path& path);

// The path as text, invalid byte sequences replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);
// The last component as text the same way; empty when there is none.
std::string lossy_file_name(const std::filesystem::path& path);

// The extension of a file name: the text after its last "." when that dot is not the name's first
// byte ("a.jsonl" gives "jsonl", ".jsonl" and "a" give nothing, "a." gives the empty text).
std::optional<std::string_view> name_extension(std::string_view name);
// The file name without that extension ("a.b.jsonl" gives "a.b"; a name without one is unchanged).
std::string_view name_stem(std::string_view name);

bool valid_utf8(std::string_view bytes) noexcept;
bool blank(std::string_view utf8);  // empty or only Unicode white space

// The user's home folder: $HOME when set and not empty, else the password database's entry;
// nothing when neither names one.
std::optional<std::filesystem::path> user_home();

// One plain file name: not empty, not "." or "..", no "/" and no NUL byte (which the system
// would read as the end of the name).
bool is_plain_name(std::string_view name);

// Every entry below root, at any depth, in the order the file system lists them: folders are
// entered (symbolic links never followed) and not reported; everything else is reported with its
// path and file name. Entries and folders that cannot be read are skipped.
void walk_files(const std::filesystem::path& root,
                const std::function<void(const std::filesystem::path& path, std::string_view name)>& visit);

// Calls work(i) for every i below count, on a few threads of their own when there is enough to
// share (the listings summarise each file alone, so their files are read side by side); returns
// once every call has returned. work must be safe to run on several threads at once. An exception
// of a call is thrown again here once the others have ended.
void for_each_index(std::size_t count, const std::function<void(std::size_t index)>& work);

// The entries that summarise(path) gives (a value of base::Result or std::optional; a failure or
// nothing leaves the file out), in the order of paths; the files are read side by side.
template <class Entry, class Summarise>
std::vector<Entry> summarise_in_order(const std::vector<std::filesystem::path>& paths, const Summarise& summarise) {
  std::vector<std::optional<Entry>> found(paths.size());
  for_each_index(paths.size(), [&](std::size_t i) {
    if (auto entry = summarise(paths[i])) found[i] = std::move(*entry);
  });
  std::vector<Entry> out;
  out.reserve(paths.size());
  for (auto& entry : found) {
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

// Reads the file at path through a buffer of buffer_size bytes and calls on_line for each line,
// without its line feed and one carriage return before it; a last line without a line feed is a
// line. on_line returns false to stop early. Fails with the system's text when the file cannot be
// opened or a read fails (after the lines before the failure were delivered); a folder fails too.
base::Status read_lines(const std::filesystem::path& path, std::size_t buffer_size,
                        const std::function<bool(std::string_view line)>& on_line);

// The whole content of the file at path (a folder fails).
base::Result<std::string> read_whole_file(const std::filesystem::path& path);

// The system's text for an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int error);

}  // namespace quarn_server::sessions
