// The repository's branches (git_get_branches): every local branch with its upstream and how far
// it is ahead of and behind it, then every remote-tracking branch, in libgit2's iteration order.
// Only reads; a failure other than opening the repository makes the answer poorer, never an error.
//
// Thread safety: the body shares nothing and may run on many threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "quarn/git/git_records.h"

namespace quarn::git {

base::Result<std::vector<GitBranch>> list_branches(const std::string& repo_path);

}  // namespace quarn::git
