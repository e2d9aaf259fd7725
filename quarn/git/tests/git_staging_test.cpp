// Staging, unstaging and commits through the command bodies, read back with the git program
// (`ls-files -s`, `cat-file -p`, `fsck`, `log -1 --stat`); git_is_repo and git_init_repo.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "quarn/git/git_branches.h"
#include "quarn/git/git_staging.h"
#include "quarn/git/git_status.h"
#include "quarn/git/tests/git_fixture.h"

namespace quarn::git {
namespace {

using testing::sh;
using testing::sh_ok;
using testing::split;

// The raw string hands backslashes to the shell untouched, so printf itself turns \000 into a NUL
// byte and git sees bin.dat as binary. The text ends with a newline, which lets a case append its
// own script: kBase + "echo x" starts a new shell line.
constexpr const char* kBase = R"SH(
git init -q -b main . && git config user.name 'Ada Lovelace' && git config user.email ada@example.com
echo a > a.txt && echo b > b.txt && mkdir dir && echo c > dir/c.txt && echo s > "my file.txt"
printf 'bin\000ary' > bin.dat && echo 'ignored.log' > .gitignore && echo x > run.sh
git add . && commit base
)SH";

// GoogleTest builds a new fixture object per test, so a test may leave its repository locked,
// conflicted or halfway through a merge without disturbing the next one.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path("r");
    std::filesystem::create_directories(repo_);
    sh_ok(repo_, kBase);
  }
  std::string git(const std::string& args) { return sh_ok(repo_, "git " + args); }
  // Git ends an id with a newline; taking the first piece of the split drops it, so the result can
  // be compared with a bare id or placed inside a longer string.
  std::string line(const std::string& args) { return split(git(args), '\n').at(0); }
  // path -> "mode oid stage" from `git ls-files -s`.
  std::map<std::string, std::string> index_entries() {
    std::map<std::string, std::string> out;
    // With -z git ends records with NUL and prints names raw. Without it a name such as back\slash
    // would come out quoted and escaped, and the lookup by its real path would miss.
    for (const auto& l : split(git("ls-files -s -z"), '\0')) {
      const auto tab = l.find('\t');
      // A record reads "100644 <oid> 0<tab>a.txt": the part after the tab becomes the key, the
      // part before it the value. An unmerged path has several records with the same key, of which
      // the last one stays.
      out[l.substr(tab + 1)] = l.substr(0, tab);
    }
    return out;
  }
  static std::string slurp(const std::string& p) {
    // Binary mode keeps the bytes as they are on disk, which matters for comparing .git/index. A
    // file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  testing::TempDir dir_;
  std::string repo_;
};

TEST_F(Staging, StageAndCommitAreWhatGitReads) {
  const std::string parent = line("rev-parse HEAD");
  // One script makes the kinds of change staging must handle: an edit, a deletion, a new name with
  // a space, binary data, an ignored name, a mode change and a name with a backslash. The doubled
  // backslashes are for C++: the shell receives '\001' and 'back\slash'.
  sh_ok(repo_, "echo more >> a.txt && rm dir/c.txt && echo n > 'my new file.txt' && printf '\\001' >> bin.dat && "
               "echo 'x.log' > ignored.log && chmod +x run.sh && echo w > 'back\\slash'");
  // Naming ignored.log outright stages it in spite of .gitignore. The deleted dir/c.txt has to
  // leave the index, and never-existed, which is neither on disk nor in the index, must not fail
  // the list.
  ASSERT_TRUE(stage_paths(repo_, {"a.txt", "dir/c.txt", "my new file.txt", "bin.dat", "ignored.log", "run.sh",
                                  "never-existed", "back\\slash"}));
  const auto entries = index_entries();
  for (const std::string p : {"a.txt", "my new file.txt", "bin.dat", "ignored.log", "back\\slash"}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(entries.contains(p));
    // hash-object computes the blob id from the file on disk, so this holds only if the staged
    // content is the current content. The final 0 is the stage of a merged entry, and the single
    // quotes keep the space and the backslash literal in the shell.
    EXPECT_EQ(entries.at(p), "100644 " + line("hash-object -- '" + p + "'") + " 0");
  }
  // The first six characters are the mode. The content of run.sh did not change, so the mode is
  // the whole difference here.
  EXPECT_EQ(entries.at("run.sh").substr(0, 6), "100755");
  EXPECT_FALSE(entries.contains("dir/c.txt"));
  EXPECT_FALSE(entries.contains("never-existed"));

  auto status = read_repo_status(repo_);
  ASSERT_TRUE(status.has_value());
  // An unstaged entry here would mean that the index and the work tree still differ after staging,
  // for example through a wrong blob or mode.
  for (const auto& f : status->files) EXPECT_TRUE(f.staged) << f.path << " " << f.status;

  auto id = create_commit(repo_, "Change several files");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(id->size(), 40u);
  EXPECT_EQ(*id, line("rev-parse main"));
  EXPECT_EQ(sh(repo_, "git fsck --strict --no-progress >/dev/null 2>&1").code, 0);
  const std::string raw = git("cat-file -p HEAD");
  // write-tree builds a tree from the index as it stands. The commit leaves the staged entries in
  // place, so the tree it recorded must have the same id.
  EXPECT_NE(raw.find("tree " + line("write-tree") + "\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("parent " + parent + "\n"), std::string::npos);
  // The second search starts one character past the first hit. It can look through the whole text
  // because the commit message does not contain "parent ".
  EXPECT_EQ(raw.find("parent ", raw.find("parent ") + 1), std::string::npos) << "one parent only";
  EXPECT_NE(raw.find("author Ada Lovelace <ada@example.com> "), std::string::npos);
  EXPECT_NE(raw.find("committer Ada Lovelace <ada@example.com> "), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\n\nChange several files")) << "the message is stored unchanged, no newline added";
  const std::string stat = git("log -1 --stat --format=");
  for (const std::string p : {"a.txt", "dir/c.txt", "my new file.txt", "bin.dat", "ignored.log", "run.sh"}) {
    EXPECT_NE(stat.find(p), std::string::npos) << p << " in\n" << stat;
  }
  // Seven is the six names looked for above plus back\slash, which the loop leaves out because git
  // prints that name quoted and escaped. The path that never existed adds nothing.
  EXPECT_NE(stat.find("7 files changed"), std::string::npos) << stat;

  auto branches = list_branches(repo_);
  ASSERT_TRUE(branches.has_value());
  EXPECT_EQ(branches->at(0).target, *id);
}

TEST_F(Staging, UnstagePutsHeadsEntryBack) {
  const auto before = index_entries();
  // The three paths cover the ways an index entry can differ from HEAD: other content, other mode,
  // and no entry in HEAD at all.
  sh_ok(repo_, "echo more >> a.txt && chmod +x run.sh && echo n > new.txt && git add a.txt run.sh new.txt");
  const std::string edited = slurp(repo_ + "/a.txt");
  ASSERT_TRUE(unstage_paths(repo_, {"a.txt", "run.sh", "new.txt"}));
  // For a.txt and run.sh the mode and blob id of HEAD must return; new.txt has nothing in HEAD to
  // return to, so its entry has to disappear.
  EXPECT_EQ(index_entries(), before);
  EXPECT_EQ(slurp(repo_ + "/a.txt"), edited) << "the work tree is not touched";
  auto status = read_repo_status(repo_);
  ASSERT_TRUE(status.has_value());
  // A set makes the comparison independent of the order in which the status lists its files.
  // run.sh still counts as modified because its execute bit stays set on disk while the index is
  // back at 100644.
  std::set<std::tuple<std::string, std::string, bool>> got;
  for (const auto& f : status->files) got.insert({f.path, f.status, f.staged});
  EXPECT_EQ(got, (std::set<std::tuple<std::string, std::string, bool>>{
                     {"a.txt", "modified", false}, {"run.sh", "modified", false}, {"new.txt", "untracked", false}}));
  // An empty list writes the index unchanged.
  EXPECT_TRUE(unstage_paths(repo_, {}));
  EXPECT_TRUE(stage_paths(repo_, {}));
  EXPECT_EQ(index_entries(), before);
}

// Before the first commit there is no HEAD to read: unstaging takes the file out of the index
// (as `git rm --cached` does there) instead of failing on the missing reference.
TEST(StagingFirstCommit, UnstageBeforeTheFirstCommitRemovesFromTheIndexInsteadOfFailingThenTheFirstCommit) {
  testing::TempDir dir;
  const std::string repo = dir.path("r");
  testing::init_repo(repo);
  testing::write_file(repo + "/one.txt", "1\n");
  testing::write_file(repo + "/two.txt", "2\n");
  ASSERT_TRUE(stage_paths(repo, {"one.txt", "two.txt"}));
  ASSERT_TRUE(unstage_paths(repo, {"two.txt"}));
  EXPECT_EQ(sh_ok(repo, "git ls-files"), "one.txt\n");
  // The first column is the index and the second the work tree: one.txt is still staged as added,
  // while two.txt, out of the index but still on disk, is untracked.
  EXPECT_EQ(sh_ok(repo, "git status --porcelain"), "A  one.txt\n?? two.txt\n");
  auto first = create_commit(repo, "first\n\n\n");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(sh_ok(repo, "git rev-parse main"), *first + "\n");
  const std::string raw = sh_ok(repo, "git cat-file -p HEAD");
  // A first commit is a root commit, so its object has no parent line; the message does not
  // contain the word either.
  EXPECT_EQ(raw.find("parent "), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\n\nfirst\n\n\n")) << "trailing blank lines are kept";
}

// Staging refuses the whole list for one bad path; unstaging leaves the bad path alone and takes
// the others back.
TEST_F(Staging, PathChecksRejectAStagedListWholeAndAreSkippedWhenUnstaging) {
  struct Case {
    std::string path;
    std::string text;
  };
  // `../a.txt` also begins with a dot, yet the message must name `..`, so the longer prefix has to
  // be tested first. A trailing slash, as in `dir/`, leaves an empty last component. The NUL case
  // passes the length 3 because a plain literal would end at the NUL and become the valid path
  // "a".
  const std::vector<Case> cases = {
      {"", "repo path should not be empty"},
      {"/etc/passwd", "repo path `/etc/passwd` should be relative"},
      {"./a.txt", "repo path `./a.txt` should not start with `.`"},
      {"../a.txt", "repo path `../a.txt` should not start with `..`"},
      {"dir/../../x", "repo path `dir/../../x` should not contain a `..` component"},
      {"dir/./c.txt", "repo path `dir/./c.txt` should not contain a `.` component"},
      {"dir//c.txt", "repo path `dir//c.txt` should not contain an empty component"},
      {"dir/", "repo path `dir/` should not contain an empty component"},
      {std::string("a\0b", 3), "data contained a nul byte that could not be represented as a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The reset puts the index back to HEAD, so a round does not inherit what the one before
    // staged. Afterwards a.txt is staged and b.txt is changed in the work tree alone.
    sh_ok(repo_, "git reset -q && echo more >> a.txt && git add a.txt && echo again >> b.txt");
    const std::string index = slurp(repo_ + "/.git/index");
    // The good path comes first on purpose: code that staged path by path and stopped at the bad
    // one would already have written b.txt.
    auto staged = stage_paths(repo_, {"b.txt", c.path});
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message, c.text);
    EXPECT_EQ(slurp(repo_ + "/.git/index"), index) << "none of the list took effect";

    // Here the bad path comes first: if unstaging stopped at it, a.txt would still show up in the
    // cached diff below.
    ASSERT_TRUE(unstage_paths(repo_, {c.path, "a.txt"}));
    EXPECT_EQ(git("diff --cached --name-only"), "") << "a.txt is unstaged, nothing else changed";
    EXPECT_EQ(git("diff --name-only"), "a.txt\nb.txt\n");
  }
}

TEST_F(Staging, PathsAreCheckedBeforeTheRepositoryIsOpened) {
  // Both the second path and the repository are wrong. Getting the message about the path shows
  // which check runs first.
  auto s = stage_paths(dir_.path("no-such-repo"), {"a.txt", "../escape"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "repo path `../escape` should not start with `..`");
  // Unstaging checks a path only when it comes to it: the missing repository is the failure.
  auto u = unstage_paths(dir_.path("no-such-repo"), {"/abs"});
  ASSERT_FALSE(u.has_value());
  EXPECT_NE(u.error().message.find("no-such-repo"), std::string::npos) << u.error().message;
}

TEST_F(Staging, AFolderFailsAStagedListAndIsLeftAloneWhenUnstaging) {
  sh_ok(repo_, "echo more >> a.txt");
  const std::string index = slurp(repo_ + "/.git/index");
  // The valid a.txt precedes the folder, so the byte comparison of the index below would reveal a
  // list that was applied in part.
  auto folder = stage_paths(repo_, {"a.txt", "dir"});
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().message.empty());
  EXPECT_EQ(slurp(repo_ + "/.git/index"), index);

  // A file below the folder is staged as well, so that unstaging "dir" could be seen if it reached
  // down to dir/c.txt. Only a.txt may leave the cached diff.
  sh_ok(repo_, "git add a.txt && echo d >> dir/c.txt && git add dir/c.txt");
  ASSERT_TRUE(unstage_paths(repo_, {"dir", "a.txt"})) << "a folder is no entry: it stays as it is";
  EXPECT_EQ(git("diff --cached --name-only"), "dir/c.txt\n");
}

TEST_F(Staging, StagingAConflictedFileResolvesIt) {
  // Both branches rewrite the one line of a.txt, so the merge stops on a conflict. git merge then
  // exits with a failure, which `|| true` hides so that the script as a whole succeeds.
  sh_ok(repo_, "git checkout -q -b side && echo side > a.txt && git add . && commit side && git checkout -q main && "
               "echo main > a.txt && git add . && commit main && (git merge -q side >/dev/null 2>&1 || true)");
  auto conflicted = create_commit(repo_, "too early");
  ASSERT_FALSE(conflicted.has_value());
  EXPECT_EQ(conflicted.error().message, "cannot create a tree from a not fully merged index.");
  testing::write_file(repo_ + "/a.txt", "merged\n");
  ASSERT_TRUE(stage_paths(repo_, {"a.txt"}));
  auto status = read_repo_status(repo_);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_conflicts);
  // Staging clears the conflict but does not end the merge; that takes the commit below.
  EXPECT_EQ(status->state, "merge");

  // The commit completes the merge: the merged head is the second parent and the state is gone.
  const std::string ours = line("rev-parse HEAD");
  // Both ids are read before the commit, since HEAD moves with it. %P prints the parents in order,
  // so ours has to come first.
  const std::string theirs = line("rev-parse side");
  auto merge = create_commit(repo_, "Merge side");
  ASSERT_TRUE(merge.has_value()) << merge.error().message;
  EXPECT_EQ(git("log -1 --format=%P"), ours + " " + theirs + "\n");
  EXPECT_FALSE(std::filesystem::exists(repo_ + "/.git/MERGE_HEAD"));
  auto after = read_repo_status(repo_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->state, "normal");
  EXPECT_EQ(sh(repo_, "git fsck --strict --no-progress >/dev/null 2>&1").code, 0);
}

TEST_F(Staging, CommitRefusalsOfAnEmptyCommitAndOfOperationsUnderWay) {
  struct Case {
    const char* name;
    const char* script;
    std::string text;
  };
  // In the rebase case sed turns the first "pick" into "edit", so the rebase halts after replaying
  // one of its two commits. The cherry-pick case stages a resolved a.txt, so the refusal comes
  // from the operation under way and not from an unmerged index.
  const std::vector<Case> cases = {
      {"nothing staged", "echo unstaged >> a.txt", "nothing to commit: no changes are staged"},
      {"no user.name", "git config --unset user.name && echo more >> a.txt && git add a.txt",
       "config value 'user.name' was not found"},
      {"rebase under way",
       "commit two && commit three && GIT_SEQUENCE_EDITOR='sed -i 1s/^pick/edit/' git rebase -q -i HEAD~2 >/dev/null 2>&1 && "
       "echo more >> a.txt && git add a.txt",
       "cannot commit while a rebase is in progress; finish or abort it first"},
      {"cherry-pick under way",
       "git checkout -q -b side && echo s > a.txt && git add . && commit s && git checkout -q main && echo m > a.txt && "
       "git add . && commit m && (git cherry-pick side >/dev/null 2>&1 || true) && echo r > a.txt && git add a.txt",
       "cannot commit while a cherry-pick is in progress; finish or abort it first"},
  };
  // These scripts change configuration and leave operations open, so a case builds its own
  // repository instead of using the one from the fixture.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string repo = dir.path("r");
    std::filesystem::create_directories(repo);
    sh_ok(repo, std::string(kBase) + c.script);
    const std::string head = sh_ok(repo, "git rev-parse HEAD");
    const std::string objects = sh_ok(repo, "find .git/objects -type f | sort");
    auto id = create_commit(repo, "refused");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message, c.text);
    EXPECT_EQ(sh_ok(repo, "git rev-parse HEAD"), head);
    // The staged edit would need a new tree object. An unchanged list of object files shows that
    // the missing name is noticed before anything is written.
    if (std::string(c.name) == "no user.name") {
      EXPECT_EQ(sh_ok(repo, "find .git/objects -type f | sort"), objects);
    }
  }
}

TEST_F(Staging, LockedIndex) {
  // Git takes the index lock by creating .git/index.lock, so an empty file of that name is enough
  // to make the index look locked.
  sh_ok(repo_, "echo more >> a.txt && touch .git/index.lock");
  auto staged = stage_paths(repo_, {"a.txt"});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message, "the index is locked; this might be due to a concurrent or crashed process");
  auto unstaged = unstage_paths(repo_, {"a.txt"});
  ASSERT_FALSE(unstaged.has_value());
  EXPECT_EQ(unstaged.error().message, staged.error().message);
}

TEST(Repository, IsRepoAndInit) {
  testing::TempDir dir;
  const std::string work = dir.path("work");
  testing::init_repo(work);
  sh_ok(dir.path(), "mkdir work/sub && git init -q --bare bare.git");
  struct Case {
    std::string path;
    bool expected;
  };
  // A folder inside a work tree is no repository itself: the check does not climb to the parent. A
  // path that does not exist gives false and not an error, unlike the path with a NUL below.
  const std::vector<Case> cases = {
      {work, true}, {work + "/.git", true}, {work + "/sub", false}, {dir.path("nope"), false}, {dir.path("bare.git"), true}};
  for (const Case& c : cases) {
    auto got = is_repository(c.path);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(*got, c.expected) << c.path;
  }
  auto nul = is_repository(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, "data contained a nul byte that could not be represented as a string");

  // Neither "new" nor "deeper" exists yet, so init_repository has to create the parent folders
  // too.
  const std::string deep = dir.path("new/deeper/repo");
  ASSERT_TRUE(init_repository(deep));
  EXPECT_EQ(is_repository(deep), true);
  auto branches = list_branches(deep);
  ASSERT_TRUE(branches.has_value());
  EXPECT_TRUE(branches->empty());
  // With --verify -q a name that does not resolve gives exit code 1 and no message, which is the
  // state of a branch without commits.
  EXPECT_EQ(sh(deep, "git rev-parse --verify -q HEAD >/dev/null").code, 1) << "no commit";

  sh_ok(work, "commit kept");
  const std::string head = sh_ok(work, "git rev-parse HEAD");
  // Initializing an existing repository again must succeed and leave its history where it was.
  ASSERT_TRUE(init_repository(work));
  EXPECT_EQ(sh_ok(work, "git rev-parse HEAD"), head);

  auto not_repo = read_repo_status(work + "/sub");
  ASSERT_FALSE(not_repo.has_value());
  EXPECT_EQ(not_repo.error().message, "could not find repository from '" + work + "/sub'");
}

}  // namespace
}  // namespace quarn::git
