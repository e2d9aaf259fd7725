// The work-tree side of the repository status, worked out on several threads.
//
// libgit2 walks the work tree on one thread and looks up every entry by its full path; on a large
// tree that lookup is most of the status's time. This scan reads the index through libgit2, then
// reads each folder that holds tracked files on a few threads (readdir with the entry types, and
// lstat relative to the open folder) and compares every tracked file with its stat data the way
// libgit2 does: mode, size, mtime and ctime with nanoseconds, inode, owner and group, and an entry
// whose file is not older than the index (racily clean) or whose stat data alone cannot decide is
// hashed through libgit2 with its filters applied. Untracked names are those the folders list
// that the index does not hold; ignores are libgit2's.
//
// Where it could not answer exactly as libgit2's status would, it declines (std::nullopt) and the
// caller asks libgit2: a bare repository; a case-insensitive, mode- or link-blind work tree
// (core.ignorecase, core.filemode, core.symlinks) or untrusted stat data (core.ignorestat); an
// index with conflicts, submodules, skip-worktree, intent-to-add or assume-unchanged entries; a
// nested repository; a name that is neither a regular file, a link nor a folder; any error.
//
// Thread safety: the repository is used on the calling thread only; the walking threads read the
// index's entries, which nothing changes while they run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <git2.h>

namespace quarn::git {

// One path whose work-tree side differs from the index: GIT_STATUS_WT_MODIFIED, GIT_STATUS_WT_DELETED
// or GIT_STATUS_WT_NEW.
struct WorktreeChange {
  std::string path;
  unsigned bits = 0;
};

// The work tree's changes against `index` (the repository's own), sorted by path bytes as libgit2's
// status list is; std::nullopt when libgit2 must be asked instead. `meanwhile` runs on the calling
// thread while the folders are read (it must leave `index` as it is); it may not run at all when
// the scan declines early.
std::optional<std::vector<WorktreeChange>> scan_worktree(git_repository* repo, git_index* index,
                                                         const std::function<void()>& meanwhile);

}  // namespace quarn::git
