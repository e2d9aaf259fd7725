// The page's plain access to files and folders: read, write, test, describe, create, delete and
// list. Paths are used exactly as the page sends them (no expansion, no confinement to the open
// project; a relative path resolves against the process's current folder). Nothing is cached and
// no handle survives a call.
//
// The coroutines run every file-system call as one job on the runtime's blocking pool, so neither
// the main thread nor a runtime worker waits on the disk. read_file_as_base64 and read_directory
// are synchronous: they run on the caller's thread (the main thread) and hold it until done.
//
// Failures are the command's message: a fixed text naming the failed step, then the system's
// description of the error ("Failed to write file <path>: No such file or directory (os error 2)").
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace framework {
class Runtime;
}

namespace workspace {

// The reply of get_file_metadata; the target is described after symbolic links are followed.
struct FileMetadata {
  std::int64_t mtime = 0;  // last modification, whole seconds since 1970-01-01T00:00:00 UTC
  std::uint64_t size = 0;  // length in bytes; 0 for a folder
  bool is_file = false;    // the path is not a folder
  bool is_dir = false;     // the path is a folder
};

// One element of the reply of read_directory; the entry itself is described, not a link's target.
struct DirectoryEntry {
  std::string name;           // the entry's own name, invalid UTF-8 replaced by U+FFFD
  std::string path;           // the folder joined with the name, invalid UTF-8 replaced likewise
  bool is_directory = false;  // a folder; false for files and for links, wherever they point
};

// Replaces the file's content with `content` (created when missing; its folder must exist). The
// old content stays whole until the new one is complete: see replace_file in fs_ops.h. Answers the
// stamp of the file it wrote, as get_file_stamp gives it, from the writer's own descriptor once the
// file is in place: the page keeps the stamp of exactly its bytes, and a later get_file_stamp that
// differs means another writer came after, which asking get_file_stamp after the write cannot tell.
// None when that stat fails; the file is written all the same.
boost::asio::awaitable<base::Result<std::optional<std::string>>> write_file(framework::Runtime& runtime,
                                                                            std::string file_path,
                                                                            std::string content);
// The file's text; content that is not strict UTF-8 is an error. A byte-order mark stays.
boost::asio::awaitable<base::Result<std::string>> read_file(framework::Runtime& runtime, std::string file_path);
// The file's bytes in standard base64 (RFC 4648 section 4, padded, one line).
base::Result<std::string> read_file_as_base64(std::string file_path);
// Whether the metadata of `path` can be read, following links; every failure answers false.
boost::asio::awaitable<bool> file_exists(framework::Runtime& runtime, std::string path);
boost::asio::awaitable<base::Result<FileMetadata>> get_file_metadata(framework::Runtime& runtime,
                                                                     std::string file_path);
// A stamp of the file that every write changes, from its stat (links followed); none for a path not there.
boost::asio::awaitable<base::Result<std::optional<std::string>>> get_file_stamp(framework::Runtime& runtime,
                                                                                std::string file_path);
// Creates the folder and every missing parent; an existing folder is success.
boost::asio::awaitable<base::Status> create_directory(framework::Runtime& runtime, std::string dir_path);
// Deletes a file (never a folder).
boost::asio::awaitable<base::Status> delete_file(framework::Runtime& runtime, std::string file_path);
// Removes an empty folder; a folder with entries fails and is left as it was.
boost::asio::awaitable<base::Status> delete_directory(framework::Runtime& runtime, std::string dir_path);
// The folder's entries in the system's order, with a folder flag; any failure fails the whole call.
base::Result<std::vector<DirectoryEntry>> read_directory(std::string dir_path);
// The names of the folder's entries in the system's order; names that are not valid UTF-8 are left
// out. A listing that breaks off part way is an error, never a short list.
boost::asio::awaitable<base::Result<std::vector<std::string>>> read_directory_async(framework::Runtime& runtime,
                                                                                   std::string dir_path);

}  // namespace workspace

template <>
struct base::json::RecordTable<workspace::FileMetadata> {
  static constexpr std::string_view name = "FileMetadata";
  static constexpr auto fields = std::make_tuple(base::json::field("mtime", &workspace::FileMetadata::mtime),
                                                 base::json::field("size", &workspace::FileMetadata::size),
                                                 base::json::field("is_file", &workspace::FileMetadata::is_file),
                                                 base::json::field("is_dir", &workspace::FileMetadata::is_dir));
};

template <>
struct base::json::RecordTable<workspace::DirectoryEntry> {
  static constexpr std::string_view name = "DirectoryEntry";
  static constexpr auto fields =
      std::make_tuple(base::json::field("name", &workspace::DirectoryEntry::name),
                      base::json::field("path", &workspace::DirectoryEntry::path),
                      base::json::field("isDirectory", &workspace::DirectoryEntry::is_directory));
};
