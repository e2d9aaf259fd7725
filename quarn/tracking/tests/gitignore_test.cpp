#include "quarn/tracking/gitignore.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace quarn::tracking;
namespace fs = std::filesystem;

namespace {

// A folder laid out from a list of paths (a trailing "/" makes a folder), with a .gitignore.
class Tree {
 public:
  Tree() {
    char pattern[] = "/tmp/quarn-gitignore-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void add(const std::string& path) {
    if (path.ends_with('/')) {
      fs::create_directories(root_ / path);
    } else {
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path) << "x";
    }
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(root_ / name, std::ios::binary) << text; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The paths of `paths` that `git check-ignore --no-index` calls ignored.
std::set<std::string> git_ignored(const fs::path& root, const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += p + '\n';
  const auto input = root / ".paths";
  std::ofstream(input) << list;
  const std::string command = "cd " + shell_quote(root.string()) +
                              " && git init -q . && git check-ignore --no-index --stdin < .paths";
  std::set<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    if (s.ends_with('\n')) s.pop_back();
    out.insert(s);
  }
  ::pclose(pipe);
  return out;
}

// What git says of a path: ignored when the path itself or a folder above it is ignored (git never
// looks into an ignored folder).
bool ignored_as_git_walks(const GitignoreMatcher& m, const std::string& path) {
  std::string trimmed = path;
  const bool dir = trimmed.ends_with('/');
  if (dir) trimmed.pop_back();
  for (std::size_t slash = trimmed.find('/'); slash != std::string::npos; slash = trimmed.find('/', slash + 1)) {
    if (m.match(trimmed.substr(0, slash), true) == GitignoreMatcher::Verdict::ignored) return true;
  }
  return m.match(trimmed, dir) == GitignoreMatcher::Verdict::ignored;
}

}  // namespace

TEST(GitignoreMatcher, AgreesWithGitCheckIgnore) {
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no git";
  struct Case {
    const char* rules;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      // Basenames, negation, the last rule deciding.
      {"*.log\n!keep.log\n# a comment\n\n",
       {"app.log", "keep.log", "sub/app.log", "sub/keep.log", "log", "app.logs", "# a comment"}},
      // A trailing slash: folders only; the files below an ignored folder.
      {"build/\nout\n", {"build/", "build/x.o", "src/build", "lib/build/", "lib/build/y.o", "out", "a/out/", "a/out/z"}},
      // Anchored rules: a leading slash, or a slash in the middle.
      {"/root.txt\ndoc/frotz\nsrc/*.c\n",
       {"root.txt", "sub/root.txt", "doc/frotz", "a/doc/frotz", "src/a.c", "src/sub/a.c", "x/src/a.c"}},
      // "**" in front, behind and between.
      {"**/gen/*.ts\ndocs/**/*.md\na/**/z\nlogs/**\n",
       {"gen/a.ts", "p/q/gen/b.ts", "gen/sub/c.ts", "docs/a.md", "docs/x/y/b.md", "docs/x/b.txt", "a/z", "a/b/c/z",
        "ab/z", "logs/", "logs/x/y.txt", "logs"}},
      // Several stars that are no "**", and "?" and brackets.
      {"foo**bar\n?x.txt\n[abc].c\nfile[!0-9].txt\nn[[:digit:]]\nr[a-c-]\nq[^q]\n",
       {"foobar", "foo/bar", "fooXbar", "ax.txt", "abx.txt", "/x.txt", "a.c", "d.c", "file1.txt", "fileA.txt", "n5",
        "nx", "rb", "r-", "rd", "qa", "qq"}},
      // Escapes: a literal "#", "!", a kept trailing blank, an escaped star; trailing blanks dropped.
      {"\\#hash.txt\n\\!bang.txt\nspace\\ \ntabs.txt   \nstar\\*\n",
       {"#hash.txt", "!bang.txt", "space ", "space", "tabs.txt", "star*", "starX"}},
      // Re-including a folder, and a file below a folder whose contents are ignored.
      {"dir/*\n!dir/keep\nlogs/\n!logs/\n",
       {"dir/a", "dir/keep", "dir/sub/", "dir/sub/inner", "other/keep", "logs/", "logs/a.txt"}},
      // A CR before the line feed, as an editor on another system leaves it.
      {"*.bak\r\n!good.bak\r\n", {"x.bak", "good.bak"}},
  };
  for (const auto& c : cases) {
    Tree tree;
    for (const auto& p : c.paths) tree.add(p.starts_with('/') ? p.substr(1) : p);
    tree.write(".gitignore", c.rules);
    std::vector<std::string> asked, for_git;
    for (const auto& p : c.paths) {
      asked.push_back(p.starts_with('/') ? p.substr(1) : p);
      // git is asked about folders by their names: it looks at the disk to learn they are folders
      // (a trailing "/" in the question would be matched as part of the path).
      for_git.push_back(asked.back().ends_with('/') ? asked.back().substr(0, asked.back().size() - 1) : asked.back());
    }
    const auto git = git_ignored(tree.root(), for_git);
    const auto matcher = GitignoreMatcher::compile(c.rules);
    std::size_t ignored = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto& p = asked[i];
      const bool by_git = git.contains(for_git[i]);
      EXPECT_EQ(ignored_as_git_walks(matcher, p), by_git) << "rules:\n" << c.rules << "\npath: " << p;
      ignored += by_git ? 1 : 0;
    }
    // Each table row has both answers, so a matcher that always says one thing fails it.
    EXPECT_GT(ignored, 0u) << c.rules;
    EXPECT_LT(ignored, asked.size()) << c.rules;
  }
}

TEST(GitignoreMatcher, TestsOnlyThePathItself) {
  const auto m = GitignoreMatcher::compile("logs/\n*.generated.ts\n!keep.generated.ts\n");
  using V = GitignoreMatcher::Verdict;
  EXPECT_EQ(m.match("logs", true), V::ignored);
  EXPECT_EQ(m.match("logs", false), V::none);  // a file named like the folder rule
  EXPECT_EQ(m.match("logs/a.txt", false), V::none);
  EXPECT_EQ(m.match("src/a.generated.ts", false), V::ignored);
  EXPECT_EQ(m.match("src/keep.generated.ts", false), V::included);
  EXPECT_EQ(m.match("", true), V::none);
}

TEST(GitignoreMatcher, WildmatchCornerCases) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "a/b", false},   {"**", "a/b", true},       {"a/**", "a/b/c", true}, {"a/**", "a", false},
      {"**/b", "b", true},   {"a/*/c", "a/b/c", true},  {"a/*/c", "a/b/x/c", false},
      {"[", "[", false},     {"a\\", "a", false},        {"[[:nope:]]", "a", false}, {"[]]", "]", true},
      {"[!]]", "a", true},   {"\\*", "*", true},        {"\\*", "x", false},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(wildmatch(pattern, text), expected) << pattern << " ~ " << text;
  }
}

// Patterns with many stars against deep paths: a search that starts afresh at every position takes
// exponential time on them (found by fuzzing; a workspace's .gitignore must not hang the tracking).
TEST(GitignoreMatcher, ManyStarsAgainstDeepPathsEndQuickly) {
  std::string many_starstars, deep, deep_x, star_slashes;
  for (int i = 0; i < 40; ++i) {
    many_starstars += "**/";
    deep += "a/";
    star_slashes += "*a*/";
  }
  deep_x = deep + "x";
  deep += "b";
  // Long enough on both sides that the answers are kept in a map instead of the table.
  const std::string long_name(2100, 'a');
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"*" + long_name + "*", long_name, true},
      {"*" + long_name + "b*", long_name, false},
      {"*a*" + long_name, "ba" + long_name, true},
      {"*a*" + long_name, "b" + long_name, false},
      {many_starstars + "x", deep, false},
      {many_starstars + "x", deep_x, true},
      {star_slashes + "x", deep_x, true},
      {star_slashes + "y", deep_x, false},
      {"**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/c", deep_x, false},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(wildmatch(pattern, text), expected) << pattern << " ~ " << text;
  }
  EXPECT_EQ(GitignoreMatcher::compile(many_starstars + "y\n!" + many_starstars + "x").match(deep_x, false),
            GitignoreMatcher::Verdict::included);
}

TEST(GitignoreMatcher, AnUnreadableFileIsAnError) {
  EXPECT_FALSE(GitignoreMatcher::from_file("/nonexistent/.gitignore").has_value());
  Tree tree;
  tree.add("dir/");
  auto r = GitignoreMatcher::from_file((tree.root() / "dir").string());
  EXPECT_FALSE(r.has_value());
}
