// The history pages and their graph lanes, checked against `git log` and `git log --graph` on
// fixture repositories made by the git program.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json_record.h"
#include "quarn/git/git_frame.h"
#include "quarn/git/git_graph_cache.h"
#include "quarn/git/git_history.h"
#include "quarn/git/tests/git_fixture.h"

namespace quarn::git {
namespace {

using testing::sh_ok;
using testing::split;

// Fills only the hash, the parents and the head flag, and leaves the other fields at their
// defaults; the layout cases below need no more.
GitCommit commit_of(std::string hash, std::vector<std::string> parents, bool head = false) {
  GitCommit c;
  c.hash = std::move(hash);
  c.parents = std::move(parents);
  c.is_head = head;
  return c;
}

// What the layout must give for one commit: the lanes that enter its row, the column and colour of
// its node, and the lanes that leave towards the next row. A lane is written as the hash of the
// commit it leads to and its colour.
struct ExpectedRow {
  std::vector<GitGraphLane> in;
  std::uint64_t node_index;
  std::uint8_t node_color;
  std::vector<GitGraphLane> out;
  std::string kind;
};

// Commits are given children first. A commit that no lane leads to is placed right of the incoming
// lanes and takes a fresh colour, while an awaited one sits in the leftmost lane that leads to it
// and takes that lane's colour, which its first parent inherits.
TEST(CommitGraph, LaysOutTipsMergesAndRoots) {
  struct Case {
    const char* name;
    std::vector<GitCommit> commits;
    std::vector<ExpectedRow> rows;
  };
  // In the first case F takes colour 0 and opens a lane to A in colour 1; M, which nothing waits
  // for, goes to column 1 with colour 2 and adds a second lane to A in colour 3. Both lanes end at
  // A, which sits in column 0 with colour 1. In the third case RX closes column 0, so the lane to
  // RY moves there but keeps colour 3. A merge that is also HEAD has the kind "head", not "merge".
  const std::vector<Case> cases = {
      {"two tips on one root",
       {commit_of("F", {"A"}), commit_of("M", {"A"}, true), commit_of("A", {})},
       {{{}, 0, 0, {{"A", 1}}, "normal"},
        {{{"A", 1}}, 1, 2, {{"A", 1}, {"A", 3}}, "head"},
        {{{"A", 1}, {"A", 3}}, 0, 1, {}, "normal"}}},
      {"a merge",
       {commit_of("M", {"A", "B"}, true), commit_of("A", {"R"}), commit_of("B", {"R"}), commit_of("R", {})},
       {{{}, 0, 0, {{"A", 1}, {"B", 2}}, "head"},
        {{{"A", 1}, {"B", 2}}, 0, 1, {{"R", 1}, {"B", 2}}, "normal"},
        {{{"R", 1}, {"B", 2}}, 1, 2, {{"R", 1}, {"R", 2}}, "normal"},
        {{{"R", 1}, {"R", 2}}, 0, 1, {}, "normal"}}},
      {"two unrelated roots",
       {commit_of("X", {"RX"}), commit_of("Y", {"RY"}), commit_of("RX", {}), commit_of("RY", {})},
       {{{}, 0, 0, {{"RX", 1}}, "normal"},
        {{{"RX", 1}}, 1, 2, {{"RX", 1}, {"RY", 3}}, "normal"},
        {{{"RX", 1}, {"RY", 3}}, 0, 1, {{"RY", 3}}, "normal"},
        {{{"RY", 3}}, 0, 3, {}, "normal"}}},
      {"merge without a lane of its own",
       {commit_of("M", {"A", "B"}), commit_of("A", {}), commit_of("B", {})},
       {{{}, 0, 0, {{"A", 1}, {"B", 2}}, "merge"},
        {{{"A", 1}, {"B", 2}}, 0, 1, {{"B", 2}}, "normal"},
        {{{"B", 2}}, 0, 2, {}, "normal"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = build_commit_graph(c.commits);
    // The loop below indexes the expected rows by the actual count, so a difference in length must
    // stop the test here.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].input_lanes, c.rows[i].in);
      EXPECT_EQ(rows[i].node_index, c.rows[i].node_index);
      EXPECT_EQ(rows[i].node_color, c.rows[i].node_color);
      EXPECT_EQ(rows[i].output_lanes, c.rows[i].out);
      EXPECT_EQ(rows[i].kind, c.rows[i].kind);
    }
  }
}

// No tip is awaited by an earlier one, so each takes one colour for its node and one for its lane
// to R. Five tips take ten colours, and 10 mod 8 leaves the counter at 2. The state is passed in
// so that it can be read after the layout.
TEST(CommitGraph, ColourCounterWrapsAtEight) {
  std::vector<GitCommit> tips;
  for (int i = 0; i < 5; ++i) tips.push_back(commit_of("T" + std::to_string(i), {"R"}));
  LaneState state;
  const auto rows = build_commit_graph(tips, state);
  EXPECT_EQ(rows[4].node_color, 0);  // 0/1, 2/3, 4/5, 6/7, then 0 again
  EXPECT_EQ(state.next_color, 2);
}

// A history with branches, a merge, annotated and lightweight tags, a second root, two branches
// on one commit, a CR LF message, a binary file and a file whose name has a space.
class HistoryFixture : public ::testing::Test {
 protected:
  // Builds the repository once for the whole suite, so tests must leave it unchanged; one that
  // needs a new commit works in a clone.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    repo_ = dir_->path("repo");
    testing::init_repo(repo_);
    // Each commit is dated a minute after the last, so the date order has no ties. The merge and
    // the CR LF commit do not go through the commit helper and call tick themselves. The message
    // file lies outside the work tree, where "git add ." cannot pick it up, and the verbatim
    // cleanup keeps its CR bytes. The result is 9 commits reachable from main and 11 from all
    // local branches.
    sh_ok(repo_, R"SH(
echo a > a.txt && git add . && commit "A first"
tick && git tag -a v1 -m "release one"
echo b >> a.txt && git add . && commit "B second"
git tag light
git checkout -q -b feature
echo f > f.txt && git add . && commit "F1 feature work"
git checkout -q main
echo c >> a.txt && git add . && commit "C main work"
git checkout -q feature
echo f2 >> f.txt && git add . && commit "F2 more feature"
git checkout -q main
tick && git merge -q --no-ff feature -m "Merge feature"
printf 'x\000y\001' > bin.dat && echo hi > "my file.txt" && git add . && commit "Add binary and spaced"
printf 'Subject with CR\r\n\r\nBody line\r\n' > ../msg && git add . && tick && git commit -q --allow-empty --cleanup=verbatim -F ../msg
git tag -a nested-target -m "tag of a tag" v1
git tag tree-tag "HEAD^{tree}"
git branch same-as-main
git checkout -q --orphan other && git rm -rfq . && echo o > o.txt && git add o.txt && commit "O1 other root"
commit "O2 other tip"
git checkout -q main
commit "D after other"
)SH");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Cursors outlive a call to load_commit_page, so they are dropped before each test to keep its
  // result independent of the tests that ran earlier.
  void SetUp() override { forget_history_cursors(); }

  // A failed load is recorded and gives an empty page, so the caller goes on to its own checks
  // without reading a value that is not there. ASSERT macros cannot be used in a function that
  // returns a value.
  static GitCommitPage page(GetCommitsOptions o) {
    auto p = load_commit_page(repo_, o);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    return p ? *p : GitCommitPage{};
  }
  static GitCommitPage page_of(const std::string& repo) {
    auto p = load_commit_page(repo, std::nullopt);
    EXPECT_TRUE(p.has_value());
    return p ? *p : GitCommitPage{};
  }
  static GetCommitsOptions opts(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> skip, bool all,
                                std::optional<std::string> branch = std::nullopt) {
    GetCommitsOptions o;
    o.limit = limit;
    o.skip = skip;
    o.all_branches = all;
    o.branch = std::move(branch);
    return o;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string repo_;
};

// `git log` of the same walk: hash, parents, author, e-mail and committer time, in walk order.
struct LogEntry {
  std::string hash;
  std::vector<std::string> parents;
  std::string author, email;
  std::int64_t time = 0;
};

// Asks git for the fields with the unit separator between them, as names contain spaces. The
// revisions go into the shell command unquoted, so they may hold options such as --branches.
std::vector<LogEntry> git_log(const std::string& repo, const std::string& revs) {
  std::vector<LogEntry> out;
  const std::string text = sh_ok(repo, "git log --date-order --format='%H%x1f%P%x1f%an%x1f%ae%x1f%ct' " + revs);
  for (const std::string& line : split(text, '\n')) {
    // A root commit has an empty parents field; split keeps empty parts between separators, so
    // author and time stay in their places, and splitting the empty field by spaces gives no
    // parents. The added separator also keeps an empty last field.
    auto f = split(line + "\x1f", '\x1f');
    f.resize(5);
    out.push_back({f[0], split(f[1], ' '), f[2], f[3], std::stoll(f[4])});
  }
  return out;
}

TEST_F(HistoryFixture, WalksMatchGitLog) {
  struct Case {
    const char* name;
    GetCommitsOptions options;
    std::string revs;
  };
  // The limit of 1000 is far above the 11 commits there are, so each walk fits on one page and
  // has_more must be false. The last case sets both options and expects the branch name to be
  // ignored.
  const std::vector<Case> cases = {
      {"HEAD", opts(1000, std::nullopt, false), "HEAD"},
      {"all local branches", opts(1000, std::nullopt, true), "--branches"},
      {"one branch", opts(1000, std::nullopt, false, "feature"), "feature"},
      {"all branches wins over branch", opts(1000, std::nullopt, true, "feature"), "--branches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitCommitPage p = page(c.options);
    const auto log = git_log(repo_, c.revs);
    ASSERT_EQ(p.rows.size(), log.size());
    EXPECT_FALSE(p.has_more);
    EXPECT_FALSE(p.total_count.has_value());
    for (std::size_t i = 0; i < log.size(); ++i) {
      const GitCommit& got = p.rows[i].commit;
      EXPECT_EQ(got.hash, log[i].hash) << i;
      EXPECT_EQ(got.short_hash, log[i].hash.substr(0, 7));
      EXPECT_EQ(got.parents, log[i].parents);
      EXPECT_EQ(got.author, log[i].author);
      EXPECT_EQ(got.author_email, log[i].email);
      EXPECT_EQ(got.timestamp, log[i].time);
    }
  }
}

TEST_F(HistoryFixture, MessagesSubjectsAndLabelsMatchGit) {
  const GitCommitPage p = page(opts(1000, std::nullopt, true));
  const std::string head = split(sh_ok(repo_, "git rev-parse HEAD"), '\n').at(0);
  // Labels as git sees them: local branches by tip, tags by the commit they peel to in one step.
  std::map<std::string, std::set<std::string>> branches, tags;
  // An object name is 40 hex digits and a space follows it, so the branch name starts at offset
  // 41.
  for (const auto& line : split(sh_ok(repo_, "git for-each-ref --format='%(objectname) %(refname:short)' refs/heads"), '\n')) {
    branches[line.substr(0, 40)].insert(line.substr(41));
  }
  for (const auto& line :
       split(sh_ok(repo_, "git for-each-ref --format='%(objectname) %(objecttype) %(*objectname) %(refname:short)' refs/tags"),
             '\n')) {
    // A lightweight tag has no peeled name, so its line has two spaces in a row and f[2] is empty:
    // "light" gives the commit, "commit", "", "light". The tag's name is the last part in either
    // form.
    const auto f = split(line, ' ');
    // A lightweight tag labels its object; an annotated one the object it names.
    const std::string labelled = f[1] == "tag" ? f[2] : f[0];
    tags[labelled].insert(f.back());
  }
  std::size_t labelled_tags = 0;
  for (const GitGraphRow& row : p.rows) {
    const GitCommit& c = row.commit;
    SCOPED_TRACE(c.hash);
    const std::string raw = sh_ok(repo_, "git cat-file commit " + c.hash);
    // The first blank line of a raw commit ends its headers; what follows is compared byte for
    // byte, line ends included.
    EXPECT_EQ(c.message, raw.substr(raw.find("\n\n") + 2));
    // Indexing the map gives an empty set for a commit without labels, so such commits are checked
    // to have none.
    EXPECT_EQ(std::set<std::string>(c.branches.begin(), c.branches.end()), branches[c.hash]);
    EXPECT_EQ(std::set<std::string>(c.tags.begin(), c.tags.end()), tags[c.hash]);
    // Counting the labels finds a tag that is attached to no row, which the comparison per commit
    // would miss if its target is not a listed commit.
    labelled_tags += c.tags.size();
    EXPECT_EQ(c.is_head, c.hash == head);
    EXPECT_EQ(row.kind, c.is_head ? "head" : c.parents.size() > 1 ? "merge" : "normal");
    if (c.message.starts_with("Subject with CR")) {
      EXPECT_EQ(c.subject, "Subject with CR");
    }
    if (c.message == "A first\n") {
      EXPECT_EQ(c.subject, "A first");
    }
  }
  // v1 and light label commits; the tag of a tag and the tag of a tree label none.
  EXPECT_EQ(labelled_tags, 2u);
}

// The columns git draws on each commit line of `git log --graph`: one per commit the graph is
// waiting for, the commit's own included.
std::vector<std::size_t> git_graph_columns(const std::string& repo, const std::string& revs) {
  std::vector<std::size_t> columns;
  // The "@" marks where the graph part of a commit line ends. Lines without it only connect
  // columns and are skipped. A line that starts "| * @" counts two columns, one for the passing
  // line and one for the commit itself.
  for (const std::string& line : split(sh_ok(repo, "git log --graph --date-order --format='@%H' " + revs), '\n')) {
    const auto at = line.find('@');
    if (at == std::string::npos) continue;
    columns.push_back(static_cast<std::size_t>(std::count_if(line.begin(), line.begin() + static_cast<long>(at),
                                                             [](char ch) { return ch == '|' || ch == '*'; })));
  }
  return columns;
}

// The distinct commits our lanes lead to at a row, the row's own commit included.
std::size_t our_columns(const GitGraphRow& row) {
  // Several of our lanes may lead to one commit, where git draws a single column, so the ids are
  // gathered in a set. Two lanes to R at R's own row count as one; a lane to A at the row of an
  // unawaited M counts as two.
  std::set<std::string> ids{row.commit.hash};
  for (const auto& lane : row.input_lanes) ids.insert(lane.id);
  return ids.size();
}

TEST_F(HistoryFixture, PagesContinueOneGraphAcrossPageEnds) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "all branches" : "HEAD");
    forget_history_cursors();
    const GitCommitPage whole = page(opts(1000, std::nullopt, all));
    // Without this the paged run could start from cursors that the whole page left behind, and
    // would not show that pages continue one another.
    forget_history_cursors();
    std::vector<GitGraphRow> paged;
    // Each page starts where the one before ended. On HEAD's 9 commits the third page ends exactly
    // at the last one and must already say that no more follow; with all branches the fourth page
    // holds the remaining 2 of 11.
    for (std::uint64_t skip = 0;; skip += 3) {
      const GitCommitPage p = page(opts(3, skip, all));
      paged.insert(paged.end(), p.rows.begin(), p.rows.end());
      EXPECT_EQ(p.has_more, skip + 3 < whole.rows.size());
      if (!p.has_more) break;
    }
    ASSERT_EQ(paged.size(), whole.rows.size());
    for (std::size_t i = 0; i < paged.size(); ++i) {
      // Comparing whole records covers lanes, colours and node positions too, so a page that
      // restarted its colours or lost an open lane would differ.
      EXPECT_EQ(base::json::write_record(paged[i]), base::json::write_record(whole.rows[i])) << "row " << i;
    }
    // The lanes say what git's graph says: as many distinct lines as git draws columns.
    const auto columns = git_graph_columns(repo_, all ? "--branches" : "HEAD");
    ASSERT_EQ(columns.size(), paged.size());
    for (std::size_t i = 0; i < paged.size(); ++i) EXPECT_EQ(our_columns(paged[i]), columns[i]) << "row " << i;
  }
}

TEST_F(HistoryFixture, PageThatStartsWhereNoPageEndedHasTheSameLanes) {
  const GitCommitPage whole = page(opts(1000, std::nullopt, true));
  // With the cursors gone, a page at 7 or 2 has no earlier page end to continue from, while 5 has
  // the one at 2 and three rows to make up. The lanes must come out the same in each case.
  for (const std::uint64_t skip : {std::uint64_t{7}, std::uint64_t{2}, std::uint64_t{5}}) {
    forget_history_cursors();
    if (skip == 5) (void)page(opts(2, 0, true));  // a page end at 2 to start from
    const GitCommitPage p = page(opts(4, skip, true));
    ASSERT_EQ(p.rows.size(), std::min<std::size_t>(4, whole.rows.size() - skip));
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
      EXPECT_EQ(base::json::write_record(p.rows[i]), base::json::write_record(whole.rows[skip + i])) << skip << "+" << i;
    }
  }
}

TEST_F(HistoryFixture, PagingEdges) {
  const std::size_t total = page(opts(1000, std::nullopt, false)).rows.size();
  struct Case {
    const char* name;
    std::optional<GetCommitsOptions> options;
    std::size_t rows;
    bool has_more;
  };
  // With 9 commits on HEAD, skip 7 and limit 2 reach the end, while limit 1 leaves one over. A
  // limit of 0 gives no rows but still tells whether any follow. An unknown branch is an empty
  // page, not an error, and a remote-tracking name is not accepted as a branch.
  const std::vector<Case> cases = {
      {"no options", std::nullopt, total, false},
      {"empty options", GetCommitsOptions{}, total, false},
      {"limit 0", opts(0, std::nullopt, false), 0, true},
      {"limit 0 at the end", opts(0, total, false), 0, false},
      {"exactly the rest", opts(2, total - 2, false), 2, false},
      {"one more than the rest", opts(1, total - 2, false), 1, true},
      {"skip past the end", opts(5, total + 3, false), 0, false},
      {"branch that does not exist", opts(10, std::nullopt, false, "nope"), 0, false},
      {"remote-tracking name", opts(10, std::nullopt, false, "origin/main"), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = load_commit_page(repo_, c.options);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->rows.size(), c.rows);
    EXPECT_EQ(p->has_more, c.has_more);
  }
}

TEST_F(HistoryFixture, NewCommitIsSeenByTheNextPage) {
  testing::TempDir copy;
  sh_ok(copy.path(), "git clone -q '" + repo_ + "' work");
  const std::string work = copy.path("work");
  forget_history_cursors();
  const GitCommitPage before = page_of(work);
  sh_ok(work, "git config user.name A && git config user.email a@b && commit 'later'");
  // The cursors are deliberately not dropped between the two loads: what was kept from the first
  // must not hide the new commit.
  const GitCommitPage after = page_of(work);
  ASSERT_EQ(after.rows.size(), before.rows.size() + 1);
  EXPECT_EQ(after.rows[0].commit.subject, "later");
  EXPECT_TRUE(after.rows[0].commit.is_head);
}

// A history long enough for the walk to keep a commit-graph file: side branches merged back every
// 40 commits and committer times out of order, so that the walk's order depends on the parents and
// times it reads.
void write_long_history(const std::string& repo, int commits, int first_mark) {
  // Feeds git fast-import a stream made by awk; the doubled braces are fmt's escape. Marks number
  // the commits from first_mark on. Where i % 40 is 39 a side commit forks from main, and the next
  // commit merges it: mark 40 is a side commit from 39, and 41 continues 39 and merges 40. A
  // second batch continues from the saved marks, and its first commit merges the last two in the
  // same way, so the batch before must have a multiple of 40 commits.
  sh_ok(repo, fmt::format(R"SH(awk -v n={} -v m0={} 'BEGIN {{
  for (i = 0; i < n; i++) {{
    m = m0 + i; t = 1600000000 + (i * 7919) % 50000
    if (i % 40 == 39) {{
      printf "commit refs/heads/side\nmark :%d\ncommitter S <s@x> %d +0000\ndata 5\nside\n", m, t
      if (m > 1) printf "from :%d\n", m - 1
      printf "M 644 inline s.txt\ndata %d\n%d\n\n", length(i "") + 1, i
      continue
    }}
    printf "commit refs/heads/main\nmark :%d\ncommitter A <a@x> %d +0000\ndata 4\nmain\n", m, t
    if (i % 40 == 0 && m > 1) printf "from :%d\nmerge :%d\n", m - 2, m - 1
    else if (m > 1) printf "from :%d\n", m - 1
    printf "M 644 inline f%d.txt\ndata %d\n%d\n\n", i % 50, length(i "") + 1, i
  }}
}}' | git fast-import --quiet {} --export-marks=../marks && git symbolic-ref HEAD refs/heads/main)SH",
                          commits, first_mark, first_mark > 1 ? "--import-marks=../marks" : ""));
}

TEST(History, KeptCommitGraphWalksAsWithout) {
  testing::TempDir dir;
  const std::string repo = dir.path("long");
  testing::init_repo(repo);
  write_long_history(repo, 3000, 1);
  // Dropping the cursors makes each walk start afresh, and the limit is above the history's size,
  // so a walk lists it whole.
  auto walk = [&](bool all) {
    forget_history_cursors();
    GetCommitsOptions o;
    o.limit = 100000;
    o.all_branches = all;
    auto p = load_commit_page(repo, o);
    EXPECT_TRUE(p.has_value());
    keep_commit_graph(repo, o);  // as git_get_commits does after answering
    std::vector<std::string> hashes;
    if (p) {
      for (const auto& row : p->rows) hashes.push_back(row.commit.hash);
    }
    return hashes;
  };
  // Opens a handle of its own and returns the number of commits in the graph attached to it, 0
  // when there is none.
  auto kept_graph = [&] {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
    Repository handle(raw);
    return attach_commit_graph(handle.get());
  };
  // Both walks run before a graph folder is set and are the reference for the later ones. The last
  // of the 3000 commits is a side commit not merged yet, so main reaches 2999 and all branches
  // reach 3000.
  const auto plain = walk(false);
  const auto plain_all = walk(true);
  ASSERT_GT(plain.size(), 2000u);

  set_commit_graph_folder(dir.path("graphs"));
  EXPECT_EQ(walk(false), plain);  // this walk writes the graph
  EXPECT_EQ(kept_graph(), plain.size());
  EXPECT_EQ(walk(false), plain);  // and this one reads it
  // The graph was written from main's walk and lacks the unmerged side commit, so this walk has to
  // combine the graph with commits read from the objects.
  EXPECT_EQ(walk(true), plain_all);
  const auto log_order = split(sh_ok(repo, "git log --topo-order --format=%H main"), '\n');
  // The two orders differ, so only the membership is compared, as sets.
  EXPECT_EQ(std::set<std::string>(plain.begin(), plain.end()), std::set<std::string>(log_order.begin(), log_order.end()));

  // Commits made after the graph was written are read from the objects; once they are many the
  // graph is written anew.
  write_long_history(repo, 1500, 3001);
  const auto grown = walk(false);
  EXPECT_EQ(grown.size(), std::stoul(sh_ok(repo, "git rev-list --count main")));
  EXPECT_GT(grown.size(), plain.size() + 1000);
  // A graph left as it was would still hold 2999 commits.
  EXPECT_EQ(kept_graph(), grown.size());
  // The folder setting outlasts this test while the folder itself is removed with dir, so it must
  // be cleared. The walk after it also checks the grown history without a graph.
  set_commit_graph_folder({});
  EXPECT_EQ(walk(false), grown);
  EXPECT_EQ(kept_graph(), 0u);  // no folder: nothing is attached
}

TEST(History, UnbornAndMissingRepositoriesWithLibgit2Of1Point5sText) {
  testing::TempDir dir;
  testing::init_repo(dir.path("empty"));
  // HEAD names a branch that has no commit yet, which is an empty page and not an error.
  auto empty = load_commit_page(dir.path("empty"), std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_FALSE(empty->has_more);
  EXPECT_EQ(base::json::write_record(*empty), R"({"rows":[],"hasMore":false,"totalCount":null})");

  // The folder only contains a repository one level down; the lookup must not descend into it.
  auto none = load_commit_page(dir.path(), std::nullopt);
  ASSERT_FALSE(none.has_value());
  // libgit2 1.5's text ("from"; later versions say "at").
  EXPECT_EQ(none.error().message, "could not find repository from '" + dir.path() + "'");
}

}  // namespace
}  // namespace quarn::git
