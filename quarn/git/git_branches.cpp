/*
 * Builds the branch list in two passes over one open repository, local branches first, then
 * remote-tracking ones. The head's short name is read before the passes so that each local branch
 * can be compared with it. Every lookup that fails leaves its field empty or at its default, and
 * the branch is still listed.
 */
#include "quarn/git/git_branches.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "quarn/git/git_frame.h"

namespace quarn::git {
namespace {

// Clamps rather than wraps: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t cut_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::string> branch_name(const git_reference* ref) {
  const char* name = nullptr;
  if (git_branch_name(&name, ref) < 0) return std::nullopt;
  return utf8_or_none(name);
}

// A symbolic reference has no direct target, so it gives an empty string.
std::string target_of(const git_reference* ref) {
  const git_oid* id = git_reference_target(ref);
  return id != nullptr ? oid_text(*id) : std::string();
}

}  // namespace

base::Result<std::vector<GitBranch>> list_branches(const std::string& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();

  // Stays empty when the head can't be resolved, as in a repository without commits; then no
  // branch is marked as head.
  std::optional<std::string> head_name;
  {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, r) == 0) {
      Reference head(raw);
      head_name = utf8_or_none(git_reference_shorthand(head.get()));
    }
  }

  std::vector<GitBranch> out;
  each_branch(r, GIT_BRANCH_LOCAL, [&](git_reference* ref) {
    GitBranch b;
    b.name = branch_name(ref).value_or("");
    b.is_head = head_name && *head_name == b.name;
    b.target = target_of(ref);
    if (const Reference upstream = branch_upstream(r, ref)) {
      b.upstream = branch_name(upstream.get());
      const git_oid* local = git_reference_target(ref);
      const git_oid* remote = git_reference_target(upstream.get());
      std::size_t ahead = 0;
      std::size_t behind = 0;
      // With two commits only on the local side and one only upstream, ahead is 2 and behind is 1.
      if (local != nullptr && remote != nullptr && git_graph_ahead_behind(&ahead, &behind, r, local, remote) == 0) {
        b.ahead = cut_u32(ahead);
        b.behind = cut_u32(behind);
      }
    }
    out.push_back(std::move(b));
  });
  each_branch(r, GIT_BRANCH_REMOTE, [&](git_reference* ref) {
    GitBranch b;
    b.name = branch_name(ref).value_or("");
    b.is_remote = true;
    b.target = target_of(ref);
    out.push_back(std::move(b));
  });
  return out;
}

}  // namespace quarn::git
