/*
 * Exercises the rules that decide which files stay out of tracking, judged by path, by size and by
 * content. Path cases go through classify, whose optional reason is turned into text so that
 * tables can hold plain strings. Rules built by default know no root, while those from
 * for_workspace take a root and the .gitignore found there, so these tests create real folders.
 * Where loading is logged, the capture must exist before the rules are built. The size and content
 * checks are static and need no rules object.
 */
#include "quarn/tracking/file_exclusion.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quarn/service/tests/log_capture.h"

using namespace quarn::tracking;
namespace fs = std::filesystem;
using K = ExclusionReason::Kind;

namespace {

class Workspace {
 public:
  // The string's own buffer is passed because mkdtemp overwrites the X's with the name it chose.
  // If that fails, the constructor throws and the destructor does not run, so nothing is removed.
  explicit Workspace(const char* under = "/tmp") {
    std::string pattern = std::string(under) + "/quarn-exclusion-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~Workspace() {
    // A removal error is dropped here, since an exception must not leave a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  void file(const std::string& rel, const std::string& text = "x") {
    // Creates missing parent folders, so a test can name a nested file directly; logs/a.txt also
    // brings logs into being.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void dir(const std::string& rel) { fs::create_directories(root_ / rel); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::string verdict(const std::optional<ExclusionReason>& r) { return r ? debug_text(*r) : "pass"; }

}  // namespace

TEST(FileExclusion, ClassifiesByTheRulesInTheirOrder) {
  const FileExclusion rules;  // no workspace: every component is tested
  // Folder names match whole and by case, so Build and node_modules_backup pass, while extensions
  // are lower-cased first, so PNG is reported as png. Name patterns come before extensions:
  // yarn.lock stops at its pattern, and other.lock falls through to the lock extension. The
  // component ".." does not count as hidden. The last literal is split in two because E is a hex
  // digit and would otherwise be read as part of the escape before it.
  const std::pair<const char*, const char*> cases[] = {
      {".env", "HiddenFile"},
      {".gitignore", "HiddenFile"},
      {".DS_Store", "HiddenFile"},
      {"a/.git/config", "HiddenFile"},
      {"a/.vscode/settings.json", "HiddenFile"},
      {"a/.quarn/x", "HiddenFile"},
      {"src/node_modules/pkg/index.js", "BlacklistedDirectory(\"node_modules\")"},
      {"src/Build/main.c", "pass"},
      {"src/node_modules_backup/x.js", "pass"},
      {"dist", "BlacklistedDirectory(\"dist\")"},
      {"build", "BlacklistedDirectory(\"build\")"},
      {"lib/foo.egg-info/PKG-INFO", "BlacklistedDirectory(\"foo.egg-info\")"},
      {"docs/_build/index.html", "BlacklistedDirectory(\"_build\")"},
      {"notes.txt~", "IgnoredPattern(\"~\")"},
      {"yarn.lock", "IgnoredPattern(\"yarn.lock\")"},
      {"other.lock", "BinaryExtension(\"lock\")"},
      {"app.min.js", "IgnoredPattern(\".min.js\")"},
      {"server.log", "IgnoredPattern(\".log\")"},
      {"Photo.PNG", "BinaryExtension(\"png\")"},
      {"archive.tar.gz", "BinaryExtension(\"gz\")"},
      {"Makefile", "pass"},
      {"name.", "pass"},
      {"Assets.bundle", "BinaryExtension(\"bundle\")"},
      {"distance.ts", "pass"},
      {"rebuild.md", "pass"},
      {"a/../b.txt", "pass"},
      {"model.\xE2\x84\xAA" "ERAS", "BinaryExtension(\"keras\")"},  // the Kelvin sign lower-cases to k
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(verdict(rules.classify(path)), expected) << path;
}

TEST(FileExclusion, TestsOnlyTheComponentsBelowTheWorkspaceRoot) {
  // A workspace inside folders the tables name is tracked like any other.
  Workspace outer;
  // Each of these parents would be excluded if it were tested, so a pass shows that the components
  // above the root are ignored.
  for (const char* parent : {".config", "build", "node_modules/pkg"}) {
    const auto root = outer.root() / parent / "ws";
    fs::create_directories(root);
    const auto rules = FileExclusion::for_workspace(root.string());
    EXPECT_EQ(verdict(rules.classify((root / "src/main.c").string())), "pass") << parent;
    EXPECT_EQ(verdict(rules.classify((root / "build/main.o").string())), "BlacklistedDirectory(\"build\")") << parent;
    EXPECT_EQ(verdict(rules.classify((root / ".env").string())), "HiddenFile") << parent;
    // The root itself has no components below it, so there is nothing to exclude.
    EXPECT_EQ(verdict(rules.classify(root.string())), "pass") << parent;
  }
  // A path outside the root has every component tested: here the "tmp" above the workspace.
  const auto rules = FileExclusion::for_workspace((outer.root() / "build/ws").string());
  // The verdict names tmp rather than build because components are tested from the left and the
  // first match wins.
  EXPECT_EQ(verdict(rules.classify((outer.root() / "build/other.c").string())), "BlacklistedDirectory(\"tmp\")");
  // The name wsx begins with the text ws but is a sibling folder, so the root must be matched by
  // whole components and not as a string prefix.
  EXPECT_EQ(verdict(rules.classify((outer.root() / "build/wsx/a.c").string())), "BlacklistedDirectory(\"tmp\")");
}

TEST(FileExclusion, UsesTheWorkspaceGitignoreForThePathItself) {
  Workspace ws;
  ws.file(".gitignore", "*.generated.ts\nlogs/\n");
  ws.file("src/a.generated.ts");
  ws.file("logs/a.txt");
  quarn::service::testing::LogCapture log;
  const auto rules = FileExclusion::for_workspace(ws.root().string());
  EXPECT_TRUE(rules.has_gitignore());
  EXPECT_TRUE(log.contains("INFO tarvel_lib::file_exclusion [FileExclusion] ✅ Loaded .gitignore from " +
                           ws.root().string()));
  EXPECT_EQ(verdict(rules.classify(ws.path("src/a.generated.ts"))), "GitignoreMatch");
  // The pattern "logs/" matches folders only, and logs exists as one on disk.
  EXPECT_EQ(verdict(rules.classify(ws.path("logs"))), "GitignoreMatch");
  // The patterns are tried on the path itself and not on its parents, so a file inside an ignored
  // folder still passes.
  EXPECT_EQ(verdict(rules.classify(ws.path("logs/a.txt"))), "pass");
  EXPECT_EQ(verdict(rules.classify(ws.path("src/b.ts"))), "pass");
}

TEST(FileExclusion, AGitignoreThatCannotBeReadGivesNoRules) {
  Workspace ws;
  ws.dir(".gitignore");  // a folder: found, but not readable as a file
  quarn::service::testing::LogCapture log;
  const auto rules = FileExclusion::for_workspace(ws.root().string());
  EXPECT_FALSE(rules.has_gitignore());
  // An unreadable .gitignore gives both the warning and the message that none was found; a missing
  // one, checked below, gives no warning.
  EXPECT_EQ(log.matching("WARN tarvel_lib::file_exclusion [FileExclusion] Failed to parse .gitignore: ").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG tarvel_lib::file_exclusion [FileExclusion] No .gitignore found in ").size(), 1u);

  Workspace none;
  log.clear();
  EXPECT_FALSE(FileExclusion::for_workspace(none.root().string()).has_gitignore());
  EXPECT_TRUE(log.matching("WARN").empty());
}

TEST(FileExclusion, SizeRule) {
  // Files up to 262,144 bytes are included. Above that the reported limit depends on the size:
  // 1,048,576 bytes still names the lower limit, and one byte more names the upper one.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "Include"},
      {262'144, "Include"},
      {262'145, "FileTooLarge { size: 262145, limit: 262144 }"},
      {300'000, "FileTooLarge { size: 300000, limit: 262144 }"},
      {1'048'576, "FileTooLarge { size: 1048576, limit: 262144 }"},
      {1'048'577, "FileTooLarge { size: 1048577, limit: 1048576 }"},
  };
  for (const auto& [size, expected] : cases) EXPECT_EQ(debug_text(FileExclusion::check_file_size(size)), expected);
}

TEST(FileExclusion, ContentSniff) {
  const auto with_controls = [](std::size_t n) {
    std::string s(512, 'a');
    // Spreads n escape characters over every ninth byte. For n = 52 the last index is 51 * 9 =
    // 459, inside the 512 bytes; n above 57 would write past the end.
    for (std::size_t i = 0; i < n; ++i) s[i * 9] = '\x1b';
    return s;
  };
  std::string nul_last(511, 'a');
  nul_last.push_back('\0');
  // This NUL is at index 512, just past the first 512 bytes that are examined, while the one in
  // nul_last is at index 511 and still counts.
  std::string nul_after = std::string(512, 'a') + '\0';
  // Control characters make content binary once they exceed a tenth of the bytes examined: 51 of
  // 512 is 9.96 percent and passes, 52 is 10.16 percent and does not. Tabs, line ends and
  // multi-byte UTF-8 do not count towards this, and empty content is text.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"word\n", false},
      {std::string("a\x07z", 3), true},
      {with_controls(51), false},
      {with_controls(52), true},
      {nul_last, true},
      {nul_after, false},
      {"tab\tcr\r\nlf\n", false},
      {"caf\xC3\xA9 \xE2\x82\xAC", false},
  };
  for (const auto& [content, binary] : cases) {
    EXPECT_EQ(FileExclusion::is_binary_content(content), binary) << content.size() << " bytes";
  }
}
