// Unpacking agent archives (ZIP and gzip-compressed tar) into an install folder without ever
// writing outside it, and replacing an install only by a complete one.
//
// Entry names are checked before anything is written: an absolute name or a ".." component
// refuses the whole archive, "." components and a leading "./" are dropped, and '\' counts as a
// separator (archives made on Windows). Symbolic links must be relative and resolve inside the
// destination; no entry is written through a link. Entries that are neither files, folders nor
// links (devices, fifos) are not created.
//
// Thread-safety: the functions are independent; two calls on different folders may run at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn_server {

enum class ArchiveFormat { Zip, TarGz };

struct UnpackError {
  enum class Stage {
    Open,   // the archive cannot be opened or is not of the format
    Entry,  // an entry cannot be read
    Unsafe, // an entry would land outside the destination
    Write,  // the file system refused a write
  };
  Stage stage;
  std::string cause;
};

// The entry name as a relative path inside the destination, or the reason it is refused.
// An entry that names the destination itself (".", "./") yields an empty path.
std::expected<std::filesystem::path, std::string> safe_entry_path(std::string_view name);

// Unpacks `archive` (a file) into the existing folder `destination`.
std::expected<void, UnpackError> unpack_archive(const std::filesystem::path& archive, ArchiveFormat format,
                                                const std::filesystem::path& destination);

// Flushes a folder's entries to disk (after an unpack). Failures are returned for the caller to
// report; they never undo the unpack.
base::Status sync_folder(const std::filesystem::path& folder);

// A fresh, empty folder made inside `parent` under a hidden, unique name, so that an install can
// be unpacked completely before it takes the place of the one in use. Removed on destruction unless
// it was moved into place.
class StagingFolder {
 public:
  static base::Result<StagingFolder> create(const std::filesystem::path& parent, std::string_view hint);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }

  struct Replaced {
    bool had_previous = false;          // `target` held an install before
    std::string previous_removal_error;  // empty when the previous install was removed
  };
  // Moves the staged tree to `target` (same file system). An existing `target` is first renamed
  // aside and removed only after the new tree is in place; if the new tree cannot be moved, the
  // old one is put back, so a working install is never lost to a failed replacement.
  base::Result<Replaced> replace(const std::filesystem::path& target);

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace quarn_server
