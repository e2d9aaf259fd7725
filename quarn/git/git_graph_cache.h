// Commit-graph files of our own, one per repository whose history is walked, so that the walk of a
// long history reads each commit's parents and time from one mapped file instead of inflating
// every commit object (on a history of 50,000 commits the walk takes a tenth of the time).
//
// libgit2 reads a repository's own objects/info/commit-graph, but not the file the git program
// writes by default (its second generation-number version), so most repositories that have one
// gain nothing from it. The graph kept here is written by libgit2's own writer after a walk of a
// long history and attached to the repository's object database on the next walk. A commit's
// entry never goes stale (a commit's parents and time are part of its id), so an older graph is
// still right: commits made since are read from the objects as before, and the graph is written
// anew once they are a noticeable share of the walk. The graph only saves time: every failure to
// read or write it leaves the walk as it would be without it.
//
// The files live below the folder given at start-up (the application's cache folder), one folder
// per repository named by the SHA-256 of its git folder's path, owner-only. Without a folder (unit
// tests, tools) nothing is read or written. Shallow repositories are left alone (their commits
// name parents that are not there).
//
// Thread safety: every function may run on many threads at once; a graph is replaced by renaming a
// complete file into place, so a reader sees the old file or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include <git2.h>

namespace quarn::git {

// Where the graphs are kept from now on; an empty path turns them off.
void set_commit_graph_folder(std::filesystem::path folder);

// Attaches the graph kept for `repo` to its object database when there is one; the number of
// commits the walk it was written after held (0 when none is attached).
std::uint64_t attach_commit_graph(git_repository* repo);

// After a walk of `walked` commits with an attached graph written for `covered`: writes the graph
// anew from a walk that `push` starts, when the history is long and the graph misses enough of it.
void refresh_commit_graph(git_repository* repo, std::uint64_t covered, std::uint64_t walked,
                          const std::function<void(git_revwalk*)>& push);

}  // namespace quarn::git
