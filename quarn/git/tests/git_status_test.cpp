// The repository status and the branch list, checked against `git status --porcelain=v2` and
// `git for-each-ref` on fixture repositories made by the git program.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "base/json_record.h"
#include "quarn/git/git_branches.h"
#include "quarn/git/git_status.h"
#include "quarn/git/tests/git_fixture.h"

namespace quarn::git {
namespace {

using testing::sh_ok;
using testing::split;

// A committed base: text files, one in a folder, one whose name has a space, a binary one, and one
// no case touches.
constexpr const char* kBase = R"SH(
git init -q -b main . && git config user.name 'Ada Lovelace' && git config user.email ada@example.com
echo a > a.txt && echo b > b.txt && mkdir dir && echo c > dir/c.txt && echo s > "my file.txt"
printf 'bin\000ary' > bin.dat && echo 'ignored.log' > .gitignore && mkdir keep && echo k > keep/k
git add . && commit base
)SH";

using Entry = std::tuple<std::string, std::string, bool>;  // path, status, staged

// Git's answer in the form the tests compare with. head stays empty on an unborn branch, and ahead
// and behind stay 0 when git prints no branch.ab line, as it does without an upstream.
struct GitView {
  std::string branch;
  std::optional<std::string> head;
  std::uint32_t ahead = 0, behind = 0;
  std::set<Entry> entries;
};

// Null means "no change on this side": porcelain v2 writes '.' there, and the caller then adds no
// entry. A type change, such as a file that became a link, counts as modified.
const char* kind_of_letter(char c) {
  switch (c) {
    case 'A': return "added";
    case 'M':
    case 'T': return "modified";
    case 'D': return "deleted";
    default: return nullptr;
  }
}

// What `git status --porcelain=v2 -z -uall --branch --no-renames` says, in our terms.
GitView git_view(const std::string& repo) {
  GitView v;
  // -z keeps names unquoted, -uall lists the files inside untracked folders one by one, and
  // --no-renames makes a move a deletion plus an addition, so the rename records starting with "2
  // " do not occur.
  const std::string text = sh_ok(repo, "git status --porcelain=v2 -z -uall --branch --no-renames");
  for (const std::string& rec : split(text, '\0')) {
    if (rec.starts_with("# branch.oid ")) {
      // 13 is the length of "# branch.oid ", so what is left is the id, or "(initial)" when there
      // is no commit yet and head must stay empty.
      const std::string oid = rec.substr(13);
      if (oid != "(initial)") v.head = oid;
    } else if (rec.starts_with("# branch.head ")) {
      const std::string name = rec.substr(14);
      v.branch = name == "(detached)" ? "HEAD" : name;
    } else if (rec.starts_with("# branch.ab ")) {
      // For "# branch.ab +2 -3" the part from position 12 is "+2 -3". It splits into two fields,
      // and dropping the sign of each gives ahead 2 and behind 3.
      const auto f = split(rec.substr(12), ' ');
      v.ahead = static_cast<std::uint32_t>(std::stoul(f[0].substr(1)));
      v.behind = static_cast<std::uint32_t>(std::stoul(f[1].substr(1)));
    } else if (rec.starts_with("1 ")) {
      std::size_t pos = 0;
      // Eight fields come before the path: the record type, the two letters, the submodule field,
      // three modes and two ids. Each turn steps past one space. Splitting the record at spaces
      // would break a path such as "my file.txt".
      for (int i = 0; i < 8; ++i) pos = rec.find(' ', pos) + 1;
      const std::string path = rec.substr(pos);
      // The first letter compares HEAD with the index, the second the index with the work tree. "1
      // MM ..." therefore gives two entries for one path, and "1 .M ..." just the unstaged one.
      if (const char* k = kind_of_letter(rec[2])) v.entries.insert({path, k, true});
      if (const char* k = kind_of_letter(rec[3])) v.entries.insert({path, k, false});
    } else if (rec.starts_with("u ")) {
      std::size_t pos = 0;
      // An unmerged record carries four modes and three ids, which makes ten fields before the
      // path instead of eight.
      for (int i = 0; i < 10; ++i) pos = rec.find(' ', pos) + 1;
      v.entries.insert({rec.substr(pos), "conflicted", false});
    } else if (rec.starts_with("? ")) {
      v.entries.insert({rec.substr(2), "untracked", false});
    }
  }
  return v;
}

// Turns the status into the same set form as git_view and checks old_path on the way. The checks
// are EXPECTs, so a mismatch is recorded against the calling test and the conversion still
// finishes.
std::set<Entry> our_entries(const GitRepoStatus& s) {
  std::set<Entry> out;
  for (const GitFileStatus& f : s.files) {
    out.insert({f.path, f.status, f.staged});
    // A staged change names its old path (no renames are detected, so it is the path itself).
    if (f.staged) {
      EXPECT_EQ(f.old_path, f.path);
    } else {
      EXPECT_FALSE(f.old_path.has_value()) << f.path;
    }
  }
  // A set swallows duplicates, so a repeated entry can be seen only by comparing the sizes: three
  // files with two of them equal would give a set of two.
  EXPECT_EQ(out.size(), s.files.size()) << "an entry was reported twice";
  return out;
}

struct StatusCase {
  const char* name;
  const char* script;  // run after kBase (or alone when `from_scratch`)
  std::string state = "normal";
  bool conflicts = false;
  bool from_scratch = false;
  // An empty set means "no extra check", not "no entries expected"; a case that leaves it empty is
  // compared with git alone.
  std::set<Entry> expected;  // checked besides the comparison with git, where git's view differs
};

// A case runs its script in a new repository and compares the status with three things: git's own
// output, the entries written out in the case, and a second read after an index flag is set. The
// written entries guard against git_view and read_repo_status being wrong in the same way.
TEST(RepoStatus, MatchesGitStatusWithBothChangesOfAPathListed) {
  // In the racy case "aaa" and "bbb" have equal length and get the same time stamp, so only
  // reading the file shows the edit. Modes 654 and 645 leave the owner without an execute bit, the
  // one git records, so nothing changes. The sorting case uses '-', '.', '/' and '0', neighbours
  // in byte order: x-y, x.y, x/y/z, x0 is the order by full path, which differs from visiting
  // folder x by its bare name.
  const std::vector<StatusCase> cases = {
      {"clean", "", "normal", false, false, {}},
      {"unborn branch with two new files",
       "git init -q -b main . && echo 1 > one && echo 2 > two", "normal", false, true,
       {{"one", "untracked", false}, {"two", "untracked", false}}},
      {"detached HEAD", "commit second && git checkout -q --detach HEAD~1", "normal", false, false, {}},
      {"added, then edited again: both sides", "echo n > new.txt && git add new.txt && echo more >> new.txt",
       "normal", false, false, {{"new.txt", "added", true}, {"new.txt", "modified", false}}},
      {"staged edit and a further edit", "echo 2 >> a.txt && git add a.txt && echo 3 >> a.txt", "normal", false, false, {}},
      {"removed from the index, kept on disk", "git rm -q --cached b.txt", "normal", false, false,
       {{"b.txt", "deleted", true}, {"b.txt", "untracked", false}}},
      {"staged move is a deletion and an addition", "git mv a.txt moved.txt", "normal", false, false, {}},
      {"deleted in the work tree", "rm dir/c.txt", "normal", false, false, {}},
      {"nested untracked folders, one entry per file",
       "mkdir -p new/deep && echo 1 > new/x && echo 2 > new/deep/y && echo 3 > ignored.log", "normal", false, false, {}},
      {"space and binary changed", "echo more >> 'my file.txt' && printf '\\001\\002' >> bin.dat && git add bin.dat", "normal", false, false, {}},
      {"type change in the work tree and in the index",
       "rm a.txt && ln -s b.txt a.txt && rm b.txt && ln -s a.txt b.txt && git add b.txt", "normal", false, false,
       {{"a.txt", "modified", false}, {"b.txt", "modified", true}}},
      {"merge stopped on a conflict",
       "git checkout -q -b side && echo side > a.txt && git add . && commit side && git checkout -q main && "
       "echo main > a.txt && git add . && commit main && echo x > extra && (git merge -q side >/dev/null 2>&1 || true)",
       "merge", true, false, {{"a.txt", "conflicted", false}, {"extra", "untracked", false}}},
      // A file changed after the index was written in the same instant as it: its stat data alone
      // cannot tell, its content must.
      {"racily clean entry with other content",
       "echo aaa > racy.txt && touch -d @4102444800 racy.txt && git add racy.txt && commit racy && "
       "git config core.trustctime false && printf 'bbb\\n' > racy.txt && touch -d @4102444800 racy.txt",
       "normal", false, false, {{"racy.txt", "modified", false}}},
      {"racily clean entries with their content", "touch -d @4102444800 a.txt b.txt && git add a.txt b.txt", "normal",
       false, false, {}},
      {"same size, other content", "printf 'z\\n' > a.txt", "normal", false, false, {{"a.txt", "modified", false}}},
      {"touched, same content", "touch -d 2001-01-01 a.txt b.txt dir/c.txt", "normal", false, false, {}},
      {"mode change", "chmod +x a.txt", "normal", false, false, {{"a.txt", "modified", false}}},
      {"execute bits of group and others only", "chmod 654 a.txt && chmod 645 b.txt", "normal", false, false, {}},
      {"mode change staged, then an edit", "chmod +x a.txt && git add a.txt && echo x >> a.txt", "normal", false,
       false, {{"a.txt", "modified", true}, {"a.txt", "modified", false}}},
      {"links retargeted, same and other length",
       "ln -s a.txt l1 && ln -s b.txt l2 && git add l1 l2 && commit links && rm l1 l2 && ln -s b.txt l1 && "
       "ln -s dir/c.txt l2",
       "normal", false, false, {{"l1", "modified", false}, {"l2", "modified", false}}},
      {"ignored folder, ignored and re-included names",
       "printf 'build/\\n*.tmp\\n!keep.tmp\\n' >> .gitignore && git add .gitignore && commit ig && mkdir -p build/x && "
       "echo 1 > build/x/y && echo 2 > a.tmp && echo 3 > keep.tmp && echo 4 > dir/z.tmp && mkdir deep && "
       "echo 5 > deep/q.tmp && echo 6 > deep/r && echo 7 > ignored.log",
       "normal", false, false, {{"keep.tmp", "untracked", false}, {"deep/r", "untracked", false}}},
      {"untracked folders with nested files beside tracked ones",
       "mkdir -p dir/new/deeper empty dir/emptytoo && echo 1 > dir/new/a && echo 2 > dir/new/deeper/b", "normal",
       false, false, {{"dir/new/a", "untracked", false}, {"dir/new/deeper/b", "untracked", false}}},
      {"file replaced by a folder", "rm a.txt && mkdir a.txt && echo 1 > a.txt/inside", "normal", false, false,
       {{"a.txt", "deleted", false}, {"a.txt/inside", "untracked", false}}},
      {"folder replaced by a file", "rm -r dir && echo x > dir", "normal", false, false,
       {{"dir/c.txt", "deleted", false}, {"dir", "untracked", false}}},
      {"folder replaced by a link to a folder",
       "mkdir other && echo c > other/c.txt && git add other && commit other && rm -r dir && ln -s other dir",
       "normal", false, false, {{"dir/c.txt", "deleted", false}, {"dir", "untracked", false}}},
      {"deleted folder", "rm -r dir keep", "normal", false, false,
       {{"dir/c.txt", "deleted", false}, {"keep/k", "deleted", false}}},
      {"staged and unstaged changes on several paths",
       "git rm -q a.txt && echo n > n.txt && git add n.txt && echo m >> b.txt && echo s >> 'my file.txt' && "
       "git add 'my file.txt' && echo t >> 'my file.txt' && echo gone > g.txt && git add g.txt && rm g.txt",
       "normal", false, false,
       {{"a.txt", "deleted", true}, {"n.txt", "added", true}, {"b.txt", "modified", false},
        {"my file.txt", "modified", true}, {"my file.txt", "modified", false}, {"g.txt", "added", true},
        {"g.txt", "deleted", false}}},
      {"names that sort around the folder separator",
       "mkdir -p x/y && echo 1 > x/y/z && echo 1 > x-y && echo 1 > x.y && echo 1 > X && echo 1 > x0 && git add . && "
       "commit names && echo 2 >> x/y/z && echo 2 >> x-y && git add x-y && echo 3 >> x-y && echo 2 > x.y && "
       "echo new > x/new && echo new > x-new && echo 1 > \"$(printf 'caf\\303\\251')\" && rm X",
       "normal", false, false, {}},
      {"index file of version 4, names written against the name before",
       "mkdir -p dir/sub && echo 1 > dir/sub/long-name.txt && echo 2 > dir/sub/long-other.txt && git add . && "
       "commit more && git update-index --index-version 4 && echo x >> dir/sub/long-other.txt && "
       "rm dir/c.txt && echo n > dir/sub/new",
       "normal", false, false,
       {{"dir/sub/long-other.txt", "modified", false}, {"dir/c.txt", "deleted", false},
        {"dir/sub/new", "untracked", false}}},
      // What the status leaves to libgit2 as a whole: a repository inside the work tree, a name
      // that is neither a file, a link nor a folder.
      {"nested repository", "mkdir -p sub && (cd sub && git init -q && echo 1 > f) && echo 2 >> a.txt", "normal",
       false, false, {}},
      {"a named pipe", "mkfifo pipe && echo 2 >> a.txt", "normal", false, false, {}},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string repo = dir.path("r");
    std::filesystem::create_directories(repo);
    // A script from scratch starts in an empty folder and has to run git init itself; otherwise
    // the case continues on a new line after the committed base.
    sh_ok(repo, std::string(c.from_scratch ? "" : kBase) + c.script);
    auto got = read_repo_status(repo);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Git is asked right after our own read and before the index flag is set further down, so both
    // describe the same repository state.
    const GitView git = git_view(repo);
    // An unborn branch has no HEAD commit to name: "HEAD", where git names the branch to be.
    EXPECT_EQ(got->branch, git.head ? git.branch : "HEAD");
    EXPECT_EQ(got->head, git.head);
    // None of these repositories has a remote or an upstream, so both counts must be zero;
    // RemoteFixture covers the others.
    EXPECT_EQ(got->ahead, 0u);
    EXPECT_EQ(got->behind, 0u);
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->has_conflicts, c.conflicts);
    const auto ours = our_entries(*got);
    EXPECT_EQ(ours, git.entries);
    if (!c.expected.empty()) {
      EXPECT_EQ(ours, c.expected);
    }
    // The same answer, order included, from libgit2's own status (which a skip-worktree entry asks).
    if (!c.from_scratch) {
      // keep/k is part of kBase, and update-index needs the path to be in the index, hence the
      // test for from_scratch. This step comes last because it changes the index.
      sh_ok(repo, "git update-index --skip-worktree keep/k");
      auto whole = read_repo_status(repo);
      ASSERT_TRUE(whole.has_value()) << whole.error().message;
      // The written records cover the fields of the status and the order of its files, both of
      // which the set comparison above leaves open.
      EXPECT_EQ(base::json::write_record(*got), base::json::write_record(*whole));
    }
  }
}

TEST(RepoStatus, OperationsUnderWay) {
  struct Case {
    const char* name;
    const char* script;
    const char* state;
  };
  // The rebase is stopped by turning its first "pick" into "edit"; the cherry-pick stops because
  // both branches rewrote a.txt. The mailbox case runs no git command and just creates the marker
  // file, for which the expected state is "normal".
  const std::vector<Case> cases = {
      {"interactive rebase stopped at an edit",
       "commit two && commit three && GIT_SEQUENCE_EDITOR='sed -i 1s/^pick/edit/' git rebase -q -i HEAD~2 >/dev/null 2>&1",
       "rebaseinteractive"},
      {"mailbox apply", "mkdir .git/rebase-apply && touch .git/rebase-apply/applying", "normal"},
      {"cherry-pick stopped on a conflict",
       "git checkout -q -b side && echo s > a.txt && git add . && commit s && git checkout -q main && echo m > a.txt && "
       "git add . && commit m && (git cherry-pick side >/dev/null 2>&1 || true)",
       "cherrypick"},
      {"bisect", "commit two && git bisect start -q HEAD HEAD~1 >/dev/null 2>&1 || git bisect start HEAD HEAD~1 >/dev/null",
       "bisect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string repo = dir.path("r");
    std::filesystem::create_directories(repo);
    sh_ok(repo, std::string(kBase) + c.script);
    auto got = read_repo_status(repo);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->state, c.state);
  }
}

// A clone whose branch is two commits ahead of and three behind its upstream in a bare remote.
class RemoteFixture : public ::testing::Test {
 protected:
  // After three pushed commits the branch goes back to the base and gains two of its own, hence 2
  // ahead and 3 behind. The upstream of nofetch names a branch the remote does not have. The
  // mirror remote stores its branches under "elsewhere", so an upstream found by joining remote
  // name and branch name would be wrong: it is elsewhere/main, not mirror/main.
  void SetUp() override {
    sh_ok(dir_.path(), std::string("mkdir seed && cd seed && ") + kBase +
                           "cd .. && git clone -q --bare seed remote.git && git clone -q remote.git work && cd work && "
                           "git config user.name A && git config user.email a@b && "
                           "commit u1 && commit u2 && commit u3 && git push -q origin main && "
                           "git reset -q --hard HEAD~3 && commit l1 && commit l2 && "
                           "git branch -q nofetch && git config branch.nofetch.remote origin && "
                           "git config branch.nofetch.merge refs/heads/never-fetched && git branch -q plain && "
                           // An upstream on this repository itself (remote "."), and one through a
                           // remote whose first fetch refspec does not take the branch.
                           "git branch -q --track onmain main && git remote add mirror ../remote.git && "
                           "git config --replace-all remote.mirror.fetch '+refs/tags/*:refs/tags/*' && "
                           "git config --add remote.mirror.fetch '+refs/heads/*:refs/remotes/elsewhere/*' && "
                           "git fetch -q mirror && git branch -q --track viamirror elsewhere/main");
  }
  std::string work() const { return dir_.path("work"); }
  testing::TempDir dir_;
};

// The numbers are checked against literals as well as against git, because a branch.ab line that
// went unparsed would leave zeros in GitView.
TEST_F(RemoteFixture, StatusCountsAheadAndBehind) {
  auto got = read_repo_status(work());
  ASSERT_TRUE(got.has_value());
  const GitView git = git_view(work());
  EXPECT_EQ(got->ahead, 2u);
  EXPECT_EQ(got->behind, 3u);
  EXPECT_EQ(got->ahead, git.ahead);
  EXPECT_EQ(got->behind, git.behind);
}

TEST_F(RemoteFixture, BranchesMatchForEachRef) {
  auto got = list_branches(work());
  ASSERT_TRUE(got.has_value());
  struct Ref {
    std::string target, upstream, track;
  };
  std::map<std::string, Ref> git;
  // %09 is a tab, which cannot occur in a reference name, so the five fields split cleanly even
  // when some are empty.
  for (const auto& line : split(sh_ok(work(), "git for-each-ref --format='%(refname:short)%09%(objectname)%09%(upstream:short)%09"
                                              "%(upstream:track,nobracket)%09%(symref)' refs/heads refs/remotes"),
                                '\n')) {
    auto f = split(line + "\t", '\t');
    // An ordinary branch has an empty last field and may have no upstream either. The fixed size
    // makes f[4] valid to read no matter how many pieces the split returned.
    f.resize(5);
    // for-each-ref shows a symbolic reference by what it points to; we list it with no target.
    git[f[0] == "origin" ? "origin/HEAD" : f[0]] = {f[4].empty() ? f[1] : "", f[2], f[3]};
  }
  // Equal sizes, together with the lookup of each listed name below, show that no reference of
  // git's is left out as long as our names do not repeat.
  ASSERT_EQ(got->size(), git.size());
  bool seen_remote = false;
  for (const GitBranch& b : *got) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(git.contains(b.name));
    // The check above has to come first: operator[] on a missing name would insert an empty Ref
    // and compare against that.
    const Ref& r = git[b.name];
    EXPECT_EQ(b.target, r.target);
    EXPECT_EQ(b.is_remote, b.name.starts_with("origin/") || b.name.starts_with("elsewhere/"));
    if (b.is_remote) seen_remote = true;
    // seen_remote is never reset, so a local branch that follows a remote one fails here wherever
    // it stands in the list.
    EXPECT_FALSE(seen_remote && !b.is_remote) << "local branches come first";
    EXPECT_EQ(b.is_head, b.name == "main");
    // An upstream that was never fetched does not resolve: no upstream, no counts.
    const bool resolves = !r.upstream.empty() && r.track != "gone";
    EXPECT_EQ(b.upstream.value_or(""), resolves ? r.upstream : "");
    if (b.name == "main") {
      EXPECT_EQ(r.track, "ahead 2, behind 3");
      EXPECT_EQ(b.ahead, 2u);
      EXPECT_EQ(b.behind, 3u);
    } else {
      // The other branches have no usable upstream or, like onmain and viamirror, were created at
      // the very commit they track, so there is nothing to count.
      EXPECT_EQ(b.ahead, 0u);
      EXPECT_EQ(b.behind, 0u);
    }
  }
  // These make sure the special references are in git's list at all; without them the loop would
  // pass even if the setup had failed to create them.
  EXPECT_TRUE(git.contains("origin/HEAD"));
  EXPECT_EQ(git["onmain"].upstream, "main");
  EXPECT_EQ(git["viamirror"].upstream, "elsewhere/main");
}

TEST(Branches, EmptyDetachedAndMissing) {
  testing::TempDir dir;
  const std::string repo = dir.path("r");
  testing::init_repo(repo);
  auto empty = list_branches(repo);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // HEAD ends up on the first commit while main stays on the second, so no branch is checked out
  // and main must not be marked as head.
  sh_ok(repo, "commit one && commit two && git checkout -q --detach HEAD~1");
  auto detached = list_branches(repo);
  ASSERT_TRUE(detached.has_value());
  ASSERT_EQ(detached->size(), 1u);
  EXPECT_FALSE(detached->front().is_head);
  // Pins the exact JSON text: the key order, an upstream written as null instead of being left
  // out, and the counts as plain numbers. The raw string stops inside the opening quote of target;
  // the id and the closing quote and brace are appended.
  EXPECT_EQ(base::json::write_record(detached->front()),
            R"({"name":"main","isRemote":false,"isHead":false,"upstream":null,"ahead":0,"behind":0,"target":")" +
                split(sh_ok(repo, "git rev-parse main"), '\n').at(0) + "\"}");
  auto status = read_repo_status(repo);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->branch, "HEAD");
  EXPECT_EQ(status->head, split(sh_ok(repo, "git rev-parse HEAD"), '\n').at(0));

  auto missing = list_branches(dir.path("nope"));
  ASSERT_FALSE(missing.has_value());
  // Only the start of the message is compared, up to the quoted path; what follows it is left
  // open.
  EXPECT_TRUE(missing.error().message.starts_with("failed to resolve path '" + dir.path("nope") + "'"))
      << missing.error().message;
}

}  // namespace
}  // namespace quarn::git
