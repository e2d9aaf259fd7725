// The work-tree side of the repository status, worked out on several threads.
//
// libgit2 walks the work tree on one thread and looks up every entry by its full path; on a large
// tree that lookup is most of the status's time. This scan reads the index file's entries itself
// (libgit2 reads the same file meanwhile, for the staged side), then reads each folder that holds
// tracked files on a few threads (readdir with the entry types, and lstat relative to the open
// folder) and compares every tracked file with its stat data the way libgit2 does: mode, size, mtime and ctime with nanoseconds, inode, owner and group, and an entry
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
// Thread safety: the repository is used on the calling thread only; the walking threads share
// nothing of libgit2's.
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

// The work tree's changes against the repository's index, sorted by path bytes as libgit2's status
// list is; std::nullopt when libgit2 must be asked instead. `meanwhile` runs on the calling thread
// while the folders are read: it gives the repository's index as libgit2 read it (or null when it
// could not), which must be the index file the scan read. It does not run when the scan declines
// before the walk.
std::optional<std::vector<WorktreeChange>> scan_worktree(git_repository* repo,
                                                         const std::function<git_index*()>& meanwhile);

}  // namespace quarn::git
