/*
 * Exercises the copying of bundled agent archives and the choice of a Node runtime against real
 * files and processes. Each test gets its own temporary directory, in which it lays out a resource
 * tree and then calls the service functions on it. Small shell scripts stand in for node and npm,
 * so results depend on the scripts' output, exit code and running time.
 */
#include "quarn/service/shipped_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quarn::service;

namespace {

class ShippedRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarn-shipped-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array, and
    // dir_ is set only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void write(const fs::path& p, std::string_view text, bool executable = false) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file, and no
    // longer open for writing, before a test executes it.
    std::ofstream(p, std::ios::binary) << text;
    if (executable) ::chmod(p.c_str(), 0755);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

}  // namespace

TEST_F(ShippedRuntimeTest, CopiesFlatKeepsSameSizedArchivesAndAlwaysTheManifest) {
  const auto source = dir_ / "resources" / "bundled-agents" / "linux-x64";
  const auto target = dir_ / "home" / ".quarn" / "bundled-agents";
  write(source / "claude-code.zip", "AAAA");
  write(source / "gemini-cli.zip", "BBBB");
  write(source / "manifest.json", "{}");
  write(source / "nested" / "inner.zip", "C");
  ASSERT_EQ(shipped_agents_dir(dir_ / "resources").value(), source);

  auto first = sync_shipped_agents(source, target);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Two archives and the manifest make 3; the nested directory is neither copied nor flattened
  // into the target.
  EXPECT_EQ(*first, 3u);
  EXPECT_FALSE(fs::exists(target / "nested"));
  EXPECT_FALSE(fs::exists(target / "inner.zip"));

  // Same size, different bytes: kept. A different size: copied again. The manifest: always.
  write(target / "claude-code.zip", "XXXX");
  // Five bytes against the four of "BBBB", so this archive counts as changed.
  write(target / "gemini-cli.zip", "short");
  write(target / "manifest.json", "{}");
  auto second = sync_shipped_agents(source, target);
  ASSERT_TRUE(second.has_value());
  // gemini-cli.zip and the manifest make 2. claude-code.zip has four bytes on both sides and is
  // skipped, although its content differs.
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(read(target / "claude-code.zip"), "XXXX");
  EXPECT_EQ(read(target / "gemini-cli.zip"), "BBBB");
}

TEST_F(ShippedRuntimeTest, MissingSourceIsAnError) {
  auto r = sync_shipped_agents(dir_ / "absent", dir_ / "target");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Bundled agents directory not found at: ")) << r.error().message;
  EXPECT_FALSE(shipped_agents_dir(dir_ / "nothing-here").has_value());
}

TEST_F(ShippedRuntimeTest, NodeCheckRunsTheShippedNode) {
  const auto bundle = dir_ / "res" / "bundled-node" / "linux-x64";
  write(bundle / "node", "#!/bin/sh\necho v20.1.0\n", true);
  // npm missing: the check fails before node runs.
  auto no_npm = ShippedNodeRuntime::load(dir_ / "res", "");
  ASSERT_FALSE(no_npm.has_value());
  EXPECT_TRUE(no_npm.error().message.starts_with("Bundled npm binary not found at: ")) << no_npm.error().message;
  // With npm in place, every case below gets as far as running node.
  write(bundle / "npm", "#!/bin/sh\n", true);

  struct Case {
    const char* name;
    const char* node;     // the script that stands in for node
    const char* failure;  // the check's error text; none: it passes
  };
  // The last two scripts print a version and still fail, because sleep outlasts the 300 ms limit.
  // With exec, the started process itself becomes the sleep; with "&", the shell exits but its
  // child still holds the output pipe.
  const Case cases[] = {
      {"a node that answers", "#!/bin/sh\necho v20.1.0\n", nullptr},
      {"a node that fails", "#!/bin/sh\necho broken >&2\nexit 1\n", "Bundled node --version failed: broken\n"},
      {"a node that never ends", "#!/bin/sh\necho v20.1.0\nexec sleep 60\n",
       "Bundled node --version failed: did not end within 300 ms"},
      {"a node whose child keeps its output open", "#!/bin/sh\nsleep 60 &\necho v20.1.0\n",
       "Bundled node --version failed: did not end within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(bundle / "node", c.node, true);
    auto loaded = ShippedNodeRuntime::load(dir_ / "res", "", std::chrono::milliseconds(300));
    if (c.failure == nullptr) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_EQ(loaded->node_path, bundle / "node");
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message, c.failure);
    }
  }
}

TEST_F(ShippedRuntimeTest, WithoutARuntimeInTheResourcesTheSystemNodeServes) {
  write(dir_ / "bin" / "node", "#!/bin/sh\necho v22.0.0\n", true);
  write(dir_ / "bin" / "npm", "#!/bin/sh\n", true);
  // The first entry does not exist, which shows that the search goes on to later PATH entries.
  auto ok = ShippedNodeRuntime::load(dir_ / "empty-resources", "/nonexistent:" + (dir_ / "bin").string());
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->node_path, dir_ / "bin" / "node");
  EXPECT_EQ(ok->npm_path, dir_ / "bin" / "npm");
  auto none = ShippedNodeRuntime::load(dir_ / "empty-resources", "/nonexistent");
  ASSERT_FALSE(none.has_value());
  // When the search of PATH fails too, the error still names the missing bundled directory.
  EXPECT_TRUE(none.error().message.starts_with("Bundled Node.js directory not found: ")) << none.error().message;
}
