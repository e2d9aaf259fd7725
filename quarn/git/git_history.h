// Commit history pages with graph lanes (git_get_commits).
//
// The history is walked in libgit2's topological-and-time order (GIT_SORT_TOPOLOGICAL |
// GIT_SORT_TIME) from HEAD, from one local branch, or from every local branch. One page is `limit`
// commits after `skip` walk entries, each wrapped in a graph row: the lanes entering it, the node,
// the lanes leaving it.
//
// Pages continue one another: the second page's first row enters with the lanes and colour counter
// the first page ended with, so the page can draw one unbroken graph. To get there without
// re-walking the history for every page, the process keeps a few walk cursors: for one repository
// path and walk start, the walk order (commit ids only, no libgit2 object) and the lane state at
// each page end reached so far. A cursor is used only while the walk's starting commits are
// exactly those it was made from (checked on every call, which costs a few reference lookups);
// a moved branch makes a new one. A page that starts where no earlier page ended lays the lanes
// out from the nearest earlier page end, reading only the commits in between. A cold walk of a
// long history reads the commits' parents and times from a commit-graph file of our own where one
// is kept (git_graph_cache.h).
//
// Thread safety: load_commit_page may run on many threads at once; the cursors are behind one
// lock that is never held during libgit2 work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarn/git/git_records.h"

namespace quarn::git {

// The lanes leaving the last row laid out, and the colour counter after it.
struct LaneState {
  std::vector<GitGraphLane> lanes;
  std::uint8_t next_color = 0;
  friend bool operator==(const LaneState&, const LaneState&) = default;
};

// Lays `commits` out as rows, starting from `state` and leaving it at the end of the last row.
std::vector<GitGraphRow> build_commit_graph(std::vector<GitCommit> commits, LaneState& state);
// The same from an empty graph.
std::vector<GitGraphRow> build_commit_graph(std::vector<GitCommit> commits);

// The body of git_get_commits.
base::Result<GitCommitPage> load_commit_page(const std::string& repo_path, const std::optional<GetCommitsOptions>& options);

// Drops every walk cursor (tests, and memory pressure).
void forget_history_cursors();

}  // namespace quarn::git
