// Which files of a workspace the change tracking keeps copies of.
//
// Three questions, asked of a path or a file: does the path fall under a rule that excludes it (a
// hidden name, a build or dependency folder, an editor or lock file, a binary file type, the
// workspace's ".gitignore"); is the file too large; does its content look binary. The rules are
// fixed tables plus the one ".gitignore" at the workspace root, read and compiled once when a
// FileExclusion is built for a workspace (gitignore.h holds the matcher).
//
// Only the components below the workspace root are tested: a workspace that lies under /tmp,
// ~/.config or a folder named "build" is tracked like any other. A path that is not below the root
// has all of its components tested.
//
// Logs under "tarvel_lib::file_exclusion", every line beginning with "[FileExclusion]".
//
// Thread safety: a FileExclusion is immutable once built; share it for reading between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/tracking/gitignore.h"

namespace quarn::tracking {

inline constexpr std::string_view kFileExclusionTarget = "tarvel_lib::file_exclusion";

inline constexpr std::uint64_t kSoftSizeLimit = 262'144;    // 256 KB
inline constexpr std::uint64_t kHardSizeLimit = 1'048'576;  // 1024 KB
inline constexpr std::size_t kSniffSample = 512;

// The verdict of the rules. `Include` is the passing answer of the size rule; every other variant
// names why a path or a file is left out.
struct ExclusionReason {
  enum class Kind {
    Include,
    FileTooLarge,          // size, limit
    BlacklistedDirectory,  // text: the component that matched
    BinaryExtension,       // text: the lower-cased extension, without dot
    BinaryContent,
    GitignoreMatch,
    HiddenFile,
    IgnoredPattern,  // text: the listed ending that matched
  };
  Kind kind = Kind::Include;
  std::string text;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;

  friend bool operator==(const ExclusionReason&, const ExclusionReason&) = default;
};

// The variant name; the text-carrying ones add the text in double quotes with the usual escapes,
// as BlacklistedDirectory("node_modules"); FileTooLarge reads FileTooLarge { size: 300000, limit:
// 262144 }.
std::string debug_text(const ExclusionReason& reason);

class FileExclusion {
 public:
  // The rules of the workspace at `root` (the path as the caller will give paths below it). Reads
  // `root`/.gitignore; a missing, unreadable or uncompilable file only removes the gitignore rules
  // (logged). Never fails.
  static FileExclusion for_workspace(const std::string& root);

  // No rules beyond the tables (no workspace, no ".gitignore").
  FileExclusion() = default;

  // Why `path` is left out, or nothing when it passes. Touches the file system only to learn
  // whether the path is a folder, and only when a ".gitignore" took part.
  std::optional<ExclusionReason> classify(std::string_view path) const;

  static ExclusionReason check_file_size(std::uint64_t size);
  static bool is_binary_content(std::string_view content);

  const std::string& root() const { return root_; }
  bool has_gitignore() const { return gitignore_.has_value(); }

 private:
  std::string root_;
  std::optional<GitignoreMatcher> gitignore_;
};

}  // namespace quarn::tracking
