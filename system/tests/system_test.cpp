/*
 * Tests the executable search and the home folder lookup against scratch folders and temporarily
 * changed environment variables. The search itself is tested with PATH values passed as arguments,
 * while the Node.js lookup needs the real variable replaced. Both helpers undo their work in their
 * destructors, so a test that stops at a failed assertion still cleans up.
 */
#include "system/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace quarn_system {
namespace {

namespace fs = std::filesystem;

// A scratch folder of the test's own, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quarn-system-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  // The permissions are set explicitly after writing, so the result does not depend on the
  // process's umask.
  fs::path file(const fs::path& relative, fs::perms perms) const {
    auto path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
    return path;
  }

 private:
  fs::path root_;
};

// Read, write and execute for the owner, so access with X_OK succeeds; kPlain lacks only the
// execute bit.
constexpr auto kExec = fs::perms::owner_all;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// Sets a variable for one test and puts the old value back.
class EnvOverride {
 public:
  // Keeps the name as a bare pointer, so it must outlive the object; the tests pass literals.
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~EnvOverride() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FindExecutable, SearchOrderAndKinds) {
  Scratch s;
  auto first = s.file("a/node", kExec);
  s.file("b/node", kExec);
  s.file("plain/node", kPlain);
  // A folder named "node" passes an execute check alone, so this case depends on the regular-file
  // test.
  fs::create_directories(s.root() / "dir/node");
  const std::string a = (s.root() / "a").string(), b = (s.root() / "b").string();
  const std::string plain = (s.root() / "plain").string(), dir = (s.root() / "dir").string();
  const std::string none = (s.root() / "missing").string();

  struct Case {
    const char* name;
    std::string path;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"earlier entry wins", a + ":" + b, first},
      {"not executable is passed over", plain + ":" + b, s.root() / "b/node"},
      {"a folder of that name is passed over", dir + ":" + a, first},
      {"empty entries are skipped", "::" + a + ":", first},
      {"missing folders are skipped", none + ":" + a, first},
      {"nothing found", none + ":" + plain, std::nullopt},
      {"empty PATH", "", std::nullopt},
  };
  // The case name is printed on failure, since the paths differ from run to run.
  for (const auto& c : cases) {
    EXPECT_EQ(find_executable("node", c.path), c.expected) << c.name;
  }
}

TEST(FindNodeAndNpm, NodeWithoutNpmIsNpmNotFound) {
  Scratch s;
  s.file("bin/node", kExec);
  // Replaces PATH entirely, so a Node.js installed on the machine cannot be found. Declared after
  // the scratch folder, it is destroyed first, and PATH is restored before the folder goes.
  EnvOverride path("PATH", (s.root() / "bin").string());
  auto result = find_node_and_npm();
  ASSERT_TRUE(std::holds_alternative<NodeRuntimeError>(result));
  EXPECT_EQ(to_text(std::get<NodeRuntimeError>(result)), "npm not found");
}

// npm is present but never looked for: the lookup stops at the missing node.
TEST(FindNodeAndNpm, NeitherIsNodeNotFound) {
  Scratch s;
  s.file("bin/npm", kExec);
  EnvOverride path("PATH", (s.root() / "bin").string());
  auto result = find_node_and_npm();
  ASSERT_TRUE(std::holds_alternative<NodeRuntimeError>(result));
  EXPECT_EQ(to_text(std::get<NodeRuntimeError>(result)), "node not found");
}

// The two executables may lie in different entries, as each is searched over the whole PATH.
TEST(FindNodeAndNpm, BothFoundAcrossEntries) {
  Scratch s;
  auto node = s.file("one/node", kExec);
  auto npm = s.file("two/npm", kExec);
  EnvOverride path("PATH", (s.root() / "one").string() + ":" + (s.root() / "two").string());
  auto result = find_node_and_npm();
  ASSERT_TRUE(std::holds_alternative<NodeRuntime>(result));
  EXPECT_EQ(std::get<NodeRuntime>(result).node, node);
  EXPECT_EQ(std::get<NodeRuntime>(result).npm, npm);
}

TEST(HomeDir, FollowsHome) {
  // The folder is not created, which shows that the value of HOME is returned without a check on
  // the disk.
  EnvOverride home("HOME", "/tmp/quarn-home-that-need-not-exist");
  EXPECT_EQ(home_dir(), fs::path("/tmp/quarn-home-that-need-not-exist"));
}

}  // namespace
}  // namespace quarn_system
