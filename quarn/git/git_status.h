// Repository status (git_get_status): HEAD's branch and commit, the changed paths, where the
// branch stands against its upstream, conflicts and the operation under way.
//
// A path with both a staged change and a change in the work tree gets two entries, the staged one
// first, so that neither hides the other. A change of type (a file that became a link) is
// reported as "modified". A conflicted path is one "conflicted" entry. Untracked files are listed
// one by one, also inside untracked folders; ignored files never appear; renames are not detected.
//
// Thread safety: the body shares nothing and may run on many threads at once.
#pragma once

#include <string>
#include <utility>

#include <git2.h>

#include "base/error.h"
#include "quarn/git/git_records.h"

namespace quarn::git {

// The body of git_get_status.
base::Result<GitRepoStatus> read_repo_status(const std::string& repo_path);

// Ahead and behind of the branch HEAD is on against its upstream; (0, 0) whenever it cannot be
// worked out (detached HEAD, no upstream, an upstream that does not exist).
std::pair<std::uint32_t, std::uint32_t> current_branch_info(git_repository* repo);

// The state name of a libgit2 repository state ("normal", "merge", "rebaseinteractive", ...).
std::string state_name(int state);

}  // namespace quarn::git
