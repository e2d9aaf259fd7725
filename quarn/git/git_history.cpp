/*
 * Builds one page of a repository's history, with branch and tag labels and the lanes for drawing
 * the graph. load_commit_page resolves the starting commits, then takes a kept walk with the same
 * start or makes one, so later pages needn't walk again. It restores the lanes entering the page's
 * first row, describes the page's commits and passes them through advance row by row. Cursors are
 * shared between calls: their order is filled before they are published and read without the lock,
 * while lane_states is touched under g_cursor_mutex.
 */
#include "quarn/git/git_history.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "quarn/git/git_frame.h"
#include "quarn/git/git_graph_cache.h"

namespace quarn::git {
namespace {

constexpr std::uint64_t kDefaultLimit = 100;
constexpr std::size_t kCursorCount = 4;
// Caps the memory of one cursor; once reached, a state at a new index is dropped and later pages
// replay from an earlier one.
constexpr std::size_t kLaneStatesPerCursor = 4096;

struct NodePlace {
  std::uint64_t index = 0;
  std::uint8_t color = 0;
};

std::uint8_t take_color(LaneState& state) {
  const std::uint8_t c = state.next_color;
  // Colours run from 0 to 7 and start over: after 7 comes 0.
  state.next_color = static_cast<std::uint8_t>((c + 1) % 8);
  return c;
}

// One row's step: where the node sits, and the lanes that leave the row.
NodePlace advance(LaneState& state, const std::string& hash, const std::vector<std::string>& parents) {
  // A commit that no lane waits for sits one past the last lane. With lanes [A, B] and commit A
  // with parents P and Q, the node is at 0 and the row leaves lanes [P, B, Q], P in A's colour and
  // Q in a new one.
  NodePlace place{state.lanes.size(), 0};
  bool own_lane = false;
  for (std::size_t i = 0; i < state.lanes.size(); ++i) {
    if (state.lanes[i].id == hash) {
      place = {i, state.lanes[i].color};
      own_lane = true;
      break;
    }
  }
  if (!own_lane) place.color = take_color(state);
  std::vector<GitGraphLane> out;
  out.reserve(state.lanes.size() + parents.size());
  bool replaced = false;
  for (GitGraphLane& lane : state.lanes) {
    // Several lanes may wait for one commit, as when two branches meet: the first is handed to the
    // first parent and the others end. Lanes [A, B, A] and commit A with parent P leave [P, B];
    // without parents, [B] remains.
    if (lane.id != hash) {
      out.push_back(std::move(lane));
    } else if (!parents.empty() && !replaced) {
      out.push_back({parents.front(), place.color});
      replaced = true;
    }
  }
  // When no lane was replaced, the first parent is appended too and takes a colour after the
  // node's own.
  for (std::size_t p = replaced ? 1 : 0; p < parents.size(); ++p) out.push_back({parents[p], take_color(state)});
  state.lanes = std::move(out);
  return place;
}

bool oid_less(const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; }
bool oid_equal(const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b) != 0; }

enum class StartMode { head, branch, all_branches };

// Where a walk starts: the mode, the branch for StartMode::branch, and the commits pushed.
struct WalkStart {
  StartMode mode = StartMode::head;
  std::string branch;
  std::vector<git_oid> tips;  // sorted
};

// A finished walk kept for paging. Path, mode, branch and tips identify it, so a moved tip finds
// no match and leads to a new walk.
struct WalkCursor {
  std::string repo_path;
  StartMode mode = StartMode::head;
  std::string branch;
  std::vector<git_oid> tips;
  std::vector<git_oid> order;  // the whole walk; never changed once made
  std::map<std::uint64_t, LaneState> lane_states;  // walk index -> lanes entering it (under the lock)
};

std::mutex g_cursor_mutex;
// Shared ownership lets a call go on with a cursor that was dropped from the list meanwhile.
std::deque<std::shared_ptr<WalkCursor>> g_cursors;  // most recently used first

bool same_start(const WalkCursor& c, const std::string& repo_path, const WalkStart& start) {
  return c.repo_path == repo_path && c.mode == start.mode && c.branch == start.branch &&
         c.tips.size() == start.tips.size() &&
         std::equal(c.tips.begin(), c.tips.end(), start.tips.begin(), oid_equal);
}

std::shared_ptr<WalkCursor> find_cursor(const std::string& repo_path, const WalkStart& start) {
  std::lock_guard lock(g_cursor_mutex);
  for (auto it = g_cursors.begin(); it != g_cursors.end(); ++it) {
    if (same_start(**it, repo_path, start)) {
      auto found = *it;
      g_cursors.erase(it);
      g_cursors.push_front(found);
      return found;
    }
  }
  return nullptr;
}

std::shared_ptr<WalkCursor> keep_cursor(std::shared_ptr<WalkCursor> cursor) {
  std::lock_guard lock(g_cursor_mutex);
  for (const auto& c : g_cursors) {
    // Another call made the same walk meanwhile: use the one already kept.
    if (same_start(*c, cursor->repo_path, WalkStart{cursor->mode, cursor->branch, cursor->tips})) return c;
  }
  g_cursors.push_front(cursor);
  while (g_cursors.size() > kCursorCount) g_cursors.pop_back();
  return cursor;
}

void remember_lanes(WalkCursor& cursor, std::uint64_t index, const LaneState& state) {
  std::lock_guard lock(g_cursor_mutex);
  if (cursor.lane_states.size() >= kLaneStatesPerCursor && !cursor.lane_states.contains(index)) return;
  cursor.lane_states[index] = state;
}

// The nearest remembered lane state at or before `index`, with its walk index.
std::pair<std::uint64_t, LaneState> lanes_before(WalkCursor& cursor, std::uint64_t index) {
  std::lock_guard lock(g_cursor_mutex);
  // upper_bound gives the first state after index, and one step back the one wanted: with states
  // at 100 and 200, index 150 yields 100, and index 50 yields 0 with empty lanes.
  auto it = cursor.lane_states.upper_bound(index);
  if (it == cursor.lane_states.begin()) return {0, LaneState{}};
  --it;
  return {it->first, it->second};
}

std::optional<git_oid> head_commit(git_repository* repo) {
  git_reference* raw = nullptr;
  // Among other cases this fails in a repository without a first commit, where HEAD names a branch
  // that doesn't exist yet.
  if (git_repository_head(&raw, repo) < 0) return std::nullopt;
  Reference head(raw);
  if (const git_oid* id = git_reference_target(head.get())) return *id;
  git_reference* resolved_raw = nullptr;
  if (git_reference_resolve(&resolved_raw, head.get()) < 0) return std::nullopt;
  Reference resolved(resolved_raw);
  if (const git_oid* id = git_reference_target(resolved.get())) return *id;
  return std::nullopt;
}

using Labels = std::unordered_map<std::string, std::vector<std::string>>;

// Keyed by the full hexadecimal id, the same text describe looks up; a branch whose name isn't
// valid UTF-8 gets no label.
Labels local_branch_labels(git_repository* repo) {
  Labels labels;
  each_branch(repo, GIT_BRANCH_LOCAL, [&](git_reference* ref) {
    const char* name = nullptr;
    if (git_branch_name(&name, ref) < 0) return;
    auto text = utf8_or_none(name);
    const git_oid* target = git_reference_target(ref);
    if (!text || target == nullptr) return;
    labels[oid_text(*target)].push_back(std::move(*text));
  });
  return labels;
}

Labels tag_labels(git_repository* repo) {
  Labels labels;
  git_strarray names{};
  if (git_tag_list(&names, repo) < 0) return labels;
  for (std::size_t i = 0; i < names.count; ++i) {
    auto name = utf8_or_none(names.strings[i]);
    if (!name) continue;
    git_reference* ref_raw = nullptr;
    if (git_reference_lookup(&ref_raw, repo, ("refs/tags/" + *name).c_str()) < 0) continue;
    Reference ref(ref_raw);
    const git_oid* target = git_reference_target(ref.get());
    if (target == nullptr) continue;
    git_oid labelled = *target;
    git_tag* tag_raw = nullptr;
    // An annotated tag's reference points to a tag object, so the label moves to what that object
    // names; for a lightweight tag the lookup fails and the reference's own target stays.
    if (git_tag_lookup(&tag_raw, repo, target) == 0) {
      Tag tag(tag_raw);
      labelled = *git_tag_target_id(tag.get());
    }
    labels[oid_text(labelled)].push_back(std::move(*name));
  }
  git_strarray_dispose(&names);
  return labels;
}

int collect_ref_target(const char* name, void* payload) {
  auto* out = static_cast<std::pair<git_repository*, std::vector<git_oid>*>*>(payload);
  git_oid id;
  if (git_reference_name_to_id(&id, out->first, name) == 0) out->second->push_back(id);
  return 0;
}

// all_branches outranks a named branch, which outranks HEAD. A branch that isn't found leaves tips
// empty instead of falling back to HEAD, and the page comes out empty.
WalkStart choose_start(git_repository* repo, const GetCommitsOptions& options, const std::optional<git_oid>& head) {
  WalkStart start;
  if (options.all_branches.value_or(false)) {
    start.mode = StartMode::all_branches;
    std::pair<git_repository*, std::vector<git_oid>*> payload{repo, &start.tips};
    (void)git_reference_foreach_glob(repo, "refs/heads/*", collect_ref_target, &payload);
  } else if (options.branch) {
    start.mode = StartMode::branch;
    start.branch = *options.branch;
    git_reference* raw = nullptr;
    if (start.branch.find('\0') == std::string::npos &&
        git_branch_lookup(&raw, repo, start.branch.c_str(), GIT_BRANCH_LOCAL) == 0) {
      Reference ref(raw);
      if (const git_oid* id = git_reference_target(ref.get())) start.tips.push_back(*id);
    }
  } else if (head) {
    start.tips.push_back(*head);
  }
  // Sorting and removing duplicates gives equal sets of tips one form, which same_start relies on
  // when comparing them in order; two branches on one commit count as one tip.
  std::sort(start.tips.begin(), start.tips.end(), oid_less);
  start.tips.erase(std::unique(start.tips.begin(), start.tips.end(), oid_equal), start.tips.end());
  return start;
}

void push_start(git_revwalk* walk, const WalkStart& start) {
  if (start.mode == StartMode::all_branches) {
    (void)git_revwalk_push_glob(walk, "refs/heads/*");
  } else {
    for (const git_oid& tip : start.tips) (void)git_revwalk_push(walk, &tip);
  }
}

// The whole walk from `start`, in libgit2's topological-and-time order.
base::Result<std::vector<git_oid>> walk_order(git_repository* repo, const WalkStart& start) {
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo) < 0) return base::fail(libgit2_error());
  Revwalk walk(raw);
  (void)git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  push_start(walk.get(), start);
  std::vector<git_oid> order;
  if (start.tips.empty()) return order;
  git_oid id;
  while (git_revwalk_next(&id, walk.get()) == 0) order.push_back(id);
  return order;
}

std::string subject_of(const std::string& message) {
  const auto lf = message.find('\n');
  if (lf == std::string::npos) return message;
  // Drops the carriage return of a CRLF line end: a message of Fix, CR, LF and more text gives
  // Fix.
  std::size_t end = lf;
  if (end > 0 && message[end - 1] == '\r') --end;
  return message.substr(0, end);
}

// Keeps the commit's parent order, since advance continues the node's lane with the first parent.
std::vector<std::string> parent_ids(const git_commit* commit) {
  std::vector<std::string> parents;
  const unsigned n = git_commit_parentcount(commit);
  parents.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    if (const git_oid* p = git_commit_parent_id(commit, i)) parents.push_back(oid_text(*p));
  }
  return parents;
}

GitCommit describe(const git_commit* commit, const Labels& branches, const Labels& tags,
                   const std::optional<std::string>& head_text) {
  GitCommit out;
  out.hash = oid_text(*git_commit_id(commit));
  out.short_hash = out.hash.substr(0, 7);
  out.parents = parent_ids(commit);
  if (const git_signature* author = git_commit_author(commit)) {
    out.author = utf8_or_none(author->name).value_or("Unknown");
    out.author_email = utf8_or_none(author->email).value_or("");
  } else {
    out.author = "Unknown";
  }
  // libgit2 reports the committer's time here, while name and email are the author's.
  out.timestamp = static_cast<std::int64_t>(git_commit_time(commit));
  out.message = utf8_or_none(git_commit_message(commit)).value_or("");
  out.subject = subject_of(out.message);
  if (!branches.empty()) {
    if (auto it = branches.find(out.hash); it != branches.end()) out.branches = it->second;
  }
  if (!tags.empty()) {
    if (auto it = tags.find(out.hash); it != tags.end()) out.tags = it->second;
  }
  out.is_head = head_text && *head_text == out.hash;
  return out;
}

}  // namespace

// state carries the lanes in and out, so a history built page by page matches one built in a
// single call.
std::vector<GitGraphRow> build_commit_graph(std::vector<GitCommit> commits, LaneState& state) {
  std::vector<GitGraphRow> rows;
  rows.reserve(commits.size());
  for (GitCommit& commit : commits) {
    GitGraphRow row;
    // Taken before advance changes the state, so a row's input lanes equal the output lanes of the
    // row above.
    row.input_lanes = state.lanes;
    const NodePlace place = advance(state, commit.hash, commit.parents);
    row.output_lanes = state.lanes;
    row.node_index = place.index;
    row.node_color = place.color;
    // The head mark wins over merge: a head commit with two parents is head.
    row.kind = commit.is_head ? "head" : commit.parents.size() >= 2 ? "merge" : "normal";
    row.commit = std::move(commit);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<GitGraphRow> build_commit_graph(std::vector<GitCommit> commits) {
  LaneState state;
  return build_commit_graph(std::move(commits), state);
}

base::Result<GitCommitPage> load_commit_page(const std::string& repo_path, const std::optional<GetCommitsOptions>& given) {
  auto repo = open_repository(repo_path);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();
  const GetCommitsOptions options = given.value_or(GetCommitsOptions{});
  const std::uint64_t limit = options.limit.value_or(kDefaultLimit);
  const std::uint64_t skip = options.skip.value_or(0);

  const std::optional<git_oid> head = head_commit(r);
  const std::optional<std::string> head_text = head ? std::optional(oid_text(*head)) : std::nullopt;
  // Labels and HEAD are read on each call and not kept in the cursor, so a new tag shows up
  // without another walk.
  const Labels branches = local_branch_labels(r);
  const Labels tags = tag_labels(r);
  WalkStart start = choose_start(r, options, head);

  GitCommitPage page;
  std::shared_ptr<WalkCursor> cursor = find_cursor(repo_path, start);
  if (!cursor) {
    const std::uint64_t covered = attach_commit_graph(r);
    auto order = walk_order(r, start);
    if (!order) return std::unexpected(order.error());
    refresh_commit_graph(r, covered, order->size(), [&](git_revwalk* walk) { push_start(walk, start); });
    auto made = std::make_shared<WalkCursor>();
    made->repo_path = repo_path;
    made->mode = start.mode;
    made->branch = start.branch;
    made->tips = std::move(start.tips);
    made->order = std::move(*order);
    cursor = made->order.empty() ? made : keep_cursor(std::move(made));
  }
  const std::vector<git_oid>& order = cursor->order;
  if (skip >= order.size()) return page;

  // The lanes entering the page's first row: from the page that ended here, else laid out from the
  // nearest earlier page end over the commits in between.
  auto [from, lanes] = lanes_before(*cursor, skip);
  if (from < skip) {
    for (std::uint64_t i = from; i < skip; ++i) {
      git_commit* raw = nullptr;
      // The page loop below skips unreadable commits in the same way, so replayed lanes match
      // those of a page that was shown.
      if (git_commit_lookup(&raw, r, &order[i]) < 0) continue;
      Commit commit(raw);
      (void)advance(lanes, oid_text(order[i]), parent_ids(commit.get()));
    }
    remember_lanes(*cursor, skip, lanes);
  }

  std::vector<GitCommit> commits;
  std::uint64_t next = skip;
  while (next < order.size()) {
    // Checked while a commit is still left, so has_more isn't set when a page stops exactly at the
    // end: 250 commits, skip 200 and limit 50 leave it unset.
    if (commits.size() == limit) {
      page.has_more = true;
      break;
    }
    git_commit* raw = nullptr;
    const git_oid& id = order[next++];
    if (git_commit_lookup(&raw, r, &id) < 0) continue;
    Commit commit(raw);
    commits.push_back(describe(commit.get(), branches, tags, head_text));
  }
  page.rows = build_commit_graph(std::move(commits), lanes);
  // Saves the lanes below the last row under the walk index that follows it, so a page starting
  // there needs no replay.
  remember_lanes(*cursor, next, lanes);
  return page;
}

// A call that already holds a cursor finishes with it; later calls walk again.
void forget_history_cursors() {
  std::lock_guard lock(g_cursor_mutex);
  g_cursors.clear();
}

}  // namespace quarn::git
