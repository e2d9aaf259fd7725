#include "quarn/git/git_status.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn/git/git_frame.h"
#include "quarn/git/git_worktree_scan.h"

namespace quarn::git {
namespace {

std::uint32_t cut_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The kind of the staged side of an entry, or null when it has none.
const char* staged_kind(unsigned bits) {
  if (bits & GIT_STATUS_INDEX_NEW) return "added";
  if (bits & GIT_STATUS_INDEX_MODIFIED) return "modified";
  if (bits & GIT_STATUS_INDEX_DELETED) return "deleted";
  if (bits & GIT_STATUS_INDEX_RENAMED) return "renamed";
  if (bits & GIT_STATUS_INDEX_TYPECHANGE) return "modified";
  return nullptr;
}

// The kind of the work-tree side of an entry, or null when it has none.
const char* worktree_kind(unsigned bits) {
  if (bits & GIT_STATUS_WT_NEW) return "untracked";
  if (bits & GIT_STATUS_WT_MODIFIED) return "modified";
  if (bits & GIT_STATUS_WT_DELETED) return "deleted";
  if (bits & GIT_STATUS_WT_RENAMED) return "renamed";
  if (bits & GIT_STATUS_WT_TYPECHANGE) return "modified";
  if (bits & GIT_STATUS_IGNORED) return "ignored";
  return nullptr;
}

std::string path_of(const git_diff_delta* delta) {
  if (delta == nullptr) return {};
  return utf8_or_none(delta->old_file.path).value_or("");
}

using Diff = GitPtr<git_diff, git_diff_free>;

// The entries of one path: the staged side from `staged`, the work-tree side from `unstaged`, or
// at `path` when that side has no delta of its own.
void add_entry(GitRepoStatus& out, unsigned bits, const git_diff_delta* staged, const git_diff_delta* unstaged,
               const char* path) {
  if (bits & GIT_STATUS_CONFLICTED) {
    out.has_conflicts = true;
    out.files.push_back({path_of(staged != nullptr ? staged : unstaged), std::nullopt, "conflicted", false});
    return;
  }
  if (const char* kind = staged_kind(bits)) {
    std::string staged_path = path_of(staged);
    out.files.push_back({staged_path, staged_path, kind, true});
  }
  if (const char* kind = worktree_kind(bits)) {
    out.files.push_back(
        {unstaged != nullptr || path == nullptr ? path_of(unstaged) : utf8_or_none(path).value_or(""), std::nullopt,
         kind, false});
  }
}

// The status bits of a HEAD-to-index delta, as libgit2's status gives them.
unsigned staged_bits(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED:
    case GIT_DELTA_COPIED: return GIT_STATUS_INDEX_NEW;
    case GIT_DELTA_DELETED: return GIT_STATUS_INDEX_DELETED;
    case GIT_DELTA_MODIFIED: return GIT_STATUS_INDEX_MODIFIED;
    case GIT_DELTA_RENAMED: return GIT_STATUS_INDEX_RENAMED;
    case GIT_DELTA_TYPECHANGE: return GIT_STATUS_INDEX_TYPECHANGE;
    case GIT_DELTA_CONFLICTED: return GIT_STATUS_CONFLICTED;
    default: return 0;
  }
}

// HEAD's tree against `index` with the status's options, as libgit2's status diffs them (an unborn
// HEAD against the empty tree); false when libgit2 fails.
bool staged_changes(git_repository* repo, git_index* index, const git_status_options& status, Diff& out) {
  Tree head;
  git_reference* ref_raw = nullptr;
  if (const int rc = git_repository_head(&ref_raw, repo); rc < 0) {
    if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) return false;
    git_error_clear();
  } else {
    const Reference ref(ref_raw);
    git_object* tree = nullptr;
    if (git_reference_peel(&tree, ref.get(), GIT_OBJECT_TREE) < 0) return false;
    head.reset(reinterpret_cast<git_tree*>(tree));
  }
  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  options.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
  if (status.flags & GIT_STATUS_OPT_INCLUDE_UNTRACKED) options.flags |= GIT_DIFF_INCLUDE_UNTRACKED;
  if (status.flags & GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS) options.flags |= GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  git_diff* diff = nullptr;
  if (git_diff_tree_to_index(&diff, repo, head.get(), index, &options) < 0) return false;
  out.reset(diff);
  return true;
}

// The entries of the staged deltas and the work-tree changes merged by path.
void collect_fast(GitRepoStatus& out, git_diff* staged, const std::vector<WorktreeChange>& worktree) {
  const std::size_t count = git_diff_num_deltas(staged);
  out.files.reserve(count + worktree.size());
  std::size_t next = 0;  // the next work-tree change to merge in
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(staged, i);
    const unsigned bits = delta != nullptr ? staged_bits(delta->status) : 0;
    if (bits == 0) continue;
    const std::string_view path = delta->old_file.path;
    for (; next < worktree.size() && std::string_view(worktree[next].path) < path; ++next) {
      add_entry(out, worktree[next].bits, nullptr, nullptr, worktree[next].path.c_str());
    }
    unsigned both = bits;
    if (next < worktree.size() && worktree[next].path == path) both |= worktree[next++].bits;
    add_entry(out, both, delta, nullptr, delta->old_file.path);
  }
  for (; next < worktree.size(); ++next) add_entry(out, worktree[next].bits, nullptr, nullptr, worktree[next].path.c_str());
}

}  // namespace

std::string state_name(int state) {
  switch (state) {
    case GIT_REPOSITORY_STATE_MERGE: return "merge";
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return "revert";
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return "cherrypick";
    case GIT_REPOSITORY_STATE_BISECT: return "bisect";
    case GIT_REPOSITORY_STATE_REBASE: return "rebase";
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE: return "rebaseinteractive";
    case GIT_REPOSITORY_STATE_REBASE_MERGE: return "rebasemerge";
    // A mailbox apply ("git am") has no name of its own in the page's vocabulary: it reads as normal.
    default: return "normal";
  }
}

std::pair<std::uint32_t, std::uint32_t> current_branch_info(git_repository* repo) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) < 0) return {0, 0};
  Reference head(head_raw);
  const git_oid* local = git_reference_target(head.get());
  if (local == nullptr) return {0, 0};
  const std::string name = utf8_or_none(git_reference_shorthand(head.get())).value_or("HEAD");
  git_reference* branch_raw = nullptr;
  if (git_branch_lookup(&branch_raw, repo, name.c_str(), GIT_BRANCH_LOCAL) < 0) return {0, 0};
  Reference branch(branch_raw);
  const Reference upstream = branch_upstream(repo, branch.get());
  if (!upstream) return {0, 0};
  const git_oid* remote = git_reference_target(upstream.get());
  if (remote == nullptr) return {0, 0};
  std::size_t ahead = 0;
  std::size_t behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, local, remote) < 0) return {0, 0};
  return {cut_u32(ahead), cut_u32(behind)};
}

base::Result<GitRepoStatus> read_repo_status(const std::string& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();
  GitRepoStatus out;
  out.branch = "HEAD";
  {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, r) == 0) {
      Reference head(raw);
      out.branch = utf8_or_none(git_reference_shorthand(head.get())).value_or("HEAD");
      if (const git_oid* id = git_reference_target(head.get())) out.head = oid_text(*id);
    }
  }

  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;

  // The work-tree side by our own scan on threads where it answers exactly, with the staged side
  // diffed by libgit2 meanwhile (on its reading of the index file the scan read); libgit2's whole
  // status otherwise. Either way the entries come by path, as libgit2's status list has them.
  std::optional<std::vector<WorktreeChange>> worktree;
  Index index;
  Diff staged;
  if (git_repository_is_bare(r) == 0) {
    worktree = scan_worktree(r, [&]() -> git_index* {
      git_index* index_raw = nullptr;
      if (git_repository_index(&index_raw, r) < 0) return nullptr;
      index.reset(index_raw);
      return staged_changes(r, index.get(), options, staged) ? index.get() : nullptr;
    });
    git_error_clear();
  }
  if (worktree) {
    collect_fast(out, staged.get(), *worktree);
  } else {
    git_status_list* list_raw = nullptr;
    if (git_status_list_new(&list_raw, r, &options) < 0) return base::fail(libgit2_error());
    StatusList list(list_raw);
    const std::size_t count = git_status_list_entrycount(list.get());
    out.files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const git_status_entry* entry = git_status_byindex(list.get(), i);
      if (entry == nullptr) continue;
      add_entry(out, entry->status, entry->head_to_index, entry->index_to_workdir, nullptr);
    }
  }
  std::tie(out.ahead, out.behind) = current_branch_info(r);
  out.state = state_name(git_repository_state(r));
  return out;
}

}  // namespace quarn::git
