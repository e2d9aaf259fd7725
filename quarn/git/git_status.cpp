#include "quarn/git/git_status.h"

#include <algorithm>
#include <limits>

#include "quarn/git/git_frame.h"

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
  git_status_list* list_raw = nullptr;
  if (git_status_list_new(&list_raw, r, &options) < 0) return base::fail(libgit2_error());
  StatusList list(list_raw);
  const std::size_t count = git_status_list_entrycount(list.get());
  out.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr) continue;
    const unsigned bits = entry->status;
    if (bits & GIT_STATUS_CONFLICTED) {
      out.has_conflicts = true;
      const git_diff_delta* delta = entry->head_to_index != nullptr ? entry->head_to_index : entry->index_to_workdir;
      out.files.push_back({path_of(delta), std::nullopt, "conflicted", false});
      continue;
    }
    if (const char* kind = staged_kind(bits)) {
      std::string path = path_of(entry->head_to_index);
      out.files.push_back({path, path, kind, true});
    }
    if (const char* kind = worktree_kind(bits)) {
      out.files.push_back({path_of(entry->index_to_workdir), std::nullopt, kind, false});
    }
  }
  std::tie(out.ahead, out.behind) = current_branch_info(r);
  out.state = state_name(git_repository_state(r));
  return out;
}

}  // namespace quarn::git
