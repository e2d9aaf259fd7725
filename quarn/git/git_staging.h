// Staging, unstaging and commits (git_stage_files, git_unstage_files, git_create_commit), and the
// two simplest commands, git_is_repo and git_init_repo.
//
// Paths are work-tree relative with '/' separators, as the status reports them. The path check:
// no empty path, no absolute path, no empty, "." or ".." component, no NUL (on Windows '\' also
// separates and is turned into '/').
//
// Staging checks every path of a call before anything touches the file system or the index, then
// processes them in order; the first one that fails ends the command with its text and the index
// file is not written, so a call changes all of its paths or none. Staging a path that exists in
// the work tree (a link counts as itself, also a dangling one) adds its current content; staging
// a missing one stages its removal.
//
// Unstaging puts HEAD's entry back (object id and mode) or, for a path HEAD does not hold (also
// before the first commit), removes it from the index. A path it cannot take back (one that fails
// the check, a folder) stays as it is; the others are unstaged all the same and the command
// succeeds.
//
// A commit takes the index as its tree, HEAD's commit as its first parent (none for the first
// commit) and the configured default signature as author and committer. It is refused when
// nothing is staged, and while a rebase, cherry-pick, revert or mailbox apply is under way; during
// a merge it completes the merge: the merged heads become further parents and the merge state is
// cleaned up.
//
// Thread safety: the bodies share nothing; libgit2's lock files serialise writers of the index and
// of references, and a body that meets a lock fails with libgit2's text.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quarn::git {

// The path check: the path as libgit2 takes it, or the failure text.
base::Result<std::string> checked_repo_path(const std::string& path);

base::Status stage_paths(const std::string& repo_path, const std::vector<std::string>& paths);
base::Status unstage_paths(const std::string& repo_path, const std::vector<std::string>& paths);
// The new commit's id (40 lower-case hexadecimal digits).
base::Result<std::string> create_commit(const std::string& repo_path, const std::string& message);

base::Result<bool> is_repository(const std::string& repo_path);
base::Status init_repository(const std::string& repo_path);

}  // namespace quarn::git
