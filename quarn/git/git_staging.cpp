/*
 * Implements the commands that change a repository's index and history, plus the test for a
 * repository and its creation. Each call opens its own repository handle and keeps no state
 * afterwards. Staging and unstaging edit the index object in memory and put it on disk with one
 * write at the end. Committing turns that index into a tree and gathers the parents before it
 * moves HEAD. Failures from libgit2 are turned into text right after the failing call, and the
 * owning wrappers free their handles on each early return.
 */
#include "quarn/git/git_staging.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "quarn/git/git_frame.h"

namespace quarn::git {
namespace {

#if defined(_WIN32)
constexpr bool kBackslashSeparates = true;
#else
constexpr bool kBackslashSeparates = false;
#endif

bool is_separator(char c) { return c == '/' || (kBackslashSeparates && c == '\\'); }

// Catches "C:/x", the drive-relative "C:x" and "//host/share" on Windows; elsewhere a colon is an
// ordinary file name character, so nothing matches.
bool has_drive_prefix(std::string_view p) {
  if (!kBackslashSeparates) return false;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return true;
  return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);  // a network share
}

// Every path of the call, checked, before anything is touched.
base::Result<std::vector<std::string>> checked_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    auto checked = checked_repo_path(p);
    if (!checked) return std::unexpected(checked.error());
    out.push_back(std::move(*checked));
  }
  return out;
}

// The wrapper releases this reference to the repository's index object. Edits made through it stay
// in memory until git_index_write.
base::Result<Index> repository_index(git_repository* repo) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) < 0) return base::fail(libgit2_error());
  return Index(raw);
}

// Returns the words for the refusal text, or null when a commit may go ahead. A merge falls to the
// default because create_commit completes it; a bisect also passes.
const char* operation_in_progress(int state) {
  switch (state) {
    case GIT_REPOSITORY_STATE_REBASE:
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
    case GIT_REPOSITORY_STATE_REBASE_MERGE: return "a rebase";
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return "a cherry-pick";
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return "a revert";
    case GIT_REPOSITORY_STATE_APPLY_MAILBOX:
    case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE: return "a mailbox apply";
    default: return nullptr;
  }
}

// Copies the id, so the list doesn't depend on libgit2's pointer after the callback. Returning 0
// keeps the iteration going; a nonzero value would stop it.
int collect_merge_head(const git_oid* id, void* payload) {
  static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
  return 0;
}

}  // namespace

base::Result<std::string> checked_repo_path(const std::string& path) {
  if (path.empty()) return base::fail("repo path should not be empty");
  // Tested before the leading separator, since a network share starts with one too and would
  // otherwise get the less exact message.
  if (has_drive_prefix(path)) return base::fail(fmt::format("repo path `{}` should be relative, not a windows prefix", path));
  if (is_separator(path.front())) return base::fail(fmt::format("repo path `{}` should be relative", path));
  std::size_t start = 0;
  bool first = true;
  // Takes one component per round. For "src/a.c" the first part spans 0 to 3, the next starts at 4
  // and ends at 7, the path's size, which ends the loop.
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = std::string_view(path).substr(start, end - start);
    if (part == "." || part == "..") {
      if (first) return base::fail(fmt::format("repo path `{}` should not start with `{}`", path, part));
      return base::fail(fmt::format("repo path `{}` should not contain a `{}` component", path, part));
    }
    // Must come before the end test: "a/" leaves an empty last part with end equal to the size,
    // and would pass if the loop ended first. "a//b" fails here too.
    if (part.empty()) return base::fail(fmt::format("repo path `{}` should not contain an empty component", path));
    if (end == path.size()) break;
    start = end + 1;
    first = false;
  }
  std::string out = path;
  if (kBackslashSeparates) {
    for (char& c : out)
      if (c == '\\') c = '/';
  }
  if (auto s = check_no_nul(out); !s) return std::unexpected(s.error());
  return out;
}

base::Status stage_paths(const std::string& repo_path, const std::vector<std::string>& paths) {
  // Every path is checked before anything on disk is touched.
  auto checked = checked_paths(paths);
  if (!checked) return std::unexpected(checked.error());
  auto repo = open_repository(repo_path);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();
  auto index = repository_index(r);
  if (!index) return std::unexpected(index.error());
  const char* workdir = git_repository_workdir(r);
  // Used only to look at the file on disk; the index calls below take the relative path.
  const std::filesystem::path top = workdir != nullptr ? std::filesystem::path(workdir) : std::filesystem::path(repo_path);
  for (const std::string& path : *checked) {
    struct stat st {};
    const std::string full = (top / path).string();
    // lstat doesn't follow links, so a dangling link counts as present and is added. ENOTDIR below
    // means a parent folder has become a file: with "a" now a file, "a/b" is gone and its removal
    // is staged.
    if (::lstat(full.c_str(), &st) == 0) {
      if (git_index_add_bypath(index->get(), path.c_str()) < 0) return base::fail(libgit2_error());
    } else if (errno == ENOENT || errno == ENOTDIR) {
      if (git_index_remove_bypath(index->get(), path.c_str()) < 0) return base::fail(libgit2_error());
    } else {
      return base::fail(fmt::format("failed to read '{}': {}", path, std::strerror(errno)));
    }
  }
  // Returning before this write drops the edits made in memory, which is what makes the call all
  // or nothing.
  if (git_index_write(index->get()) < 0) return base::fail(libgit2_error());
  return {};
}

base::Status unstage_paths(const std::string& repo_path, const std::vector<std::string>& paths) {
  auto repo = open_repository(repo_path);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();
  // Before the first commit there is no HEAD tree: unstaging is removal from the index.
  Tree tree;
  // The call gives 1 for unborn, 0 for born and a negative value on error. Comparing with 1 sends
  // the error case on to git_repository_head, whose failure is then reported.
  if (git_repository_head_unborn(r) != 1) {
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, r) < 0) return base::fail(libgit2_error());
    Reference head(head_raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, head.get(), GIT_OBJECT_COMMIT) < 0) return base::fail(libgit2_error());
    Object peeled(peeled_raw);
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, reinterpret_cast<git_commit*>(peeled.get())) < 0) return base::fail(libgit2_error());
    tree.reset(tree_raw);
  }
  auto index = repository_index(r);
  if (!index) return std::unexpected(index.error());
  // Unstaging takes back what a stage put in. A path that cannot be taken back (one that fails the
  // path check, which no stage could have added, or a folder, which is no entry of its own) is
  // left as it is and the others are still unstaged.
  for (const std::string& raw : paths) {
    auto checked = checked_repo_path(raw);
    if (!checked) continue;
    const std::string& path = *checked;
    git_tree_entry* entry_raw = nullptr;
    // Without a tree, or when the lookup fails, the path goes to the removal branch.
    if (tree && git_tree_entry_bypath(&entry_raw, tree.get(), path.c_str()) == 0) {
      TreeEntry entry(entry_raw);
      git_index_entry e;
      // Zeroed size and times keep the entry from matching the file's stat data, so a later status
      // compares content instead of trusting the cache.
      std::memset(&e, 0, sizeof e);
      e.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
      e.id = *git_tree_entry_id(entry.get());
      // The flags' low bits hold the path length, capped at the mask: with a mask of 4095, a path
      // of 5000 bytes stores 4095.
      e.flags = static_cast<std::uint16_t>(std::min<std::size_t>(path.size(), GIT_INDEX_ENTRY_NAMEMASK));
      e.path = path.c_str();
      (void)git_index_add(index->get(), &e);  // refused for a folder: nothing changes
    } else {
      (void)git_index_remove_bypath(index->get(), path.c_str());
    }
  }
  if (git_index_write(index->get()) < 0) return base::fail(libgit2_error());
  return {};
}

base::Result<std::string> create_commit(const std::string& repo_path, const std::string& message) {
  // The message is later passed as a C string, which would be cut at an embedded NUL.
  if (auto s = check_no_nul(message); !s) return std::unexpected(s.error());
  auto repo = open_repository(repo_path);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();
  const int state = git_repository_state(r);
  if (const char* what = operation_in_progress(state)) {
    return base::fail(fmt::format("cannot commit while {} is in progress; finish or abort it first", what));
  }
  const bool merging = state == GIT_REPOSITORY_STATE_MERGE;

  git_signature* sig_raw = nullptr;
  if (git_signature_default(&sig_raw, r) < 0) return base::fail(libgit2_error());
  Signature sig(sig_raw);

  auto index = repository_index(r);
  if (!index) return std::unexpected(index.error());
  git_oid tree_id;
  // Writes the tree objects from the index. It fails while the index holds conflicts, so a merge
  // with unresolved paths stops here.
  if (git_index_write_tree(&tree_id, index->get()) < 0) return base::fail(libgit2_error());
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, r, &tree_id) < 0) return base::fail(libgit2_error());
  Tree tree(tree_raw);

  // Owns the parent commits until the end of the call. HEAD's commit goes in first, because
  // libgit2 requires the first parent to be the current tip of the reference it updates.
  std::vector<Commit> parents;
  {
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, r) == 0) {
      Reference head(head_raw);
      git_object* peeled = nullptr;
      if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) == 0) {
        parents.emplace_back(reinterpret_cast<git_commit*>(peeled));
      }
    }
  }
  if (!merging) {
    // With a parent, equal tree ids mean nothing changed, even if a file was staged and then
    // staged back. Without one, only an empty index counts as unchanged. A merge skips this test,
    // as joining the histories is itself a change.
    const bool unchanged = parents.empty() ? git_index_entrycount(index->get()) == 0
                                           : git_oid_equal(git_commit_tree_id(parents.front().get()), &tree_id) != 0;
    if (unchanged) return base::fail("nothing to commit: no changes are staged");
  } else {
    std::vector<git_oid> heads;
    if (git_repository_mergehead_foreach(r, collect_merge_head, &heads) < 0) return base::fail(libgit2_error());
    // Merging two heads at once gives three parents: HEAD's commit, then both heads in the order
    // libgit2 reports them.
    for (const git_oid& id : heads) {
      git_commit* raw = nullptr;
      if (git_commit_lookup(&raw, r, &id) < 0) return base::fail(libgit2_error());
      parents.emplace_back(raw);
    }
  }
  // Borrowed pointers for the C call; they are valid only while parents is alive and unmodified.
  std::vector<const git_commit*> parent_ptrs;
  parent_ptrs.reserve(parents.size());
  for (const Commit& p : parents) parent_ptrs.push_back(p.get());

  git_oid id;
  // Naming "HEAD" also advances the branch it points to, or creates that branch for the first
  // commit. The null encoding stands for UTF-8.
  if (git_commit_create(&id, r, "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(), parent_ptrs.size(),
                        parent_ptrs.data()) < 0) {
    return base::fail(libgit2_error());
  }
  // The merge is complete: its state files go, as after `git commit` in a merge.
  if (merging) (void)git_repository_state_cleanup(r);
  return oid_text(id);
}

base::Result<bool> is_repository(const std::string& repo_path) {
  ensure_libgit2();
  if (auto s = check_no_nul(repo_path); !s) return std::unexpected(s.error());
  git_repository* raw = nullptr;
  // Without the upward search, a plain folder inside a repository gives false rather than finding
  // its parent's.
  const int rc = git_repository_open_ext(&raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc == 0) {
    git_repository_free(raw);
    return true;
  }
  // Only "not found" is an answer; other failures, such as an unreadable repository, are returned
  // as errors.
  if (rc == GIT_ENOTFOUND) return false;
  return base::fail(libgit2_error());
}

base::Status init_repository(const std::string& repo_path) {
  ensure_libgit2();
  if (auto s = check_no_nul(repo_path); !s) return std::unexpected(s.error());
  git_repository_init_options options;
  git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  // Creates the folder and any missing parents. The flag that forbids reinitialising isn't set, so
  // an existing repository is not refused for being one.
  options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  options.mode = GIT_REPOSITORY_INIT_SHARED_UMASK;
  git_repository* raw = nullptr;
  if (git_repository_init_ext(&raw, repo_path.c_str(), &options) < 0) return base::fail(libgit2_error());
  git_repository_free(raw);
  return {};
}

}  // namespace quarn::git
