/*
 * Drives the npm-package agent descriptor through its whole life: construction, launch command,
 * install check, install, update and reinstall. Construction reads the manifest.json beside the
 * shipped archive and fails without a usable version, so the tests write the manifest before they
 * make a descriptor. The archive itself matters only once something is unpacked from it. The tests
 * work in a Scratch directory with the archive under shipped/ and the install under
 * agents/claude-code, and the install tests run once for zip and once for tar.gz.
 */
#include "quarn-server/agent_descriptors/node_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarn-server/tests/test_support.h"

namespace quarn_server {
namespace {

using namespace quarn_server::testing;

constexpr const char* kPackage = "@scope/agent";
constexpr const char* kEntry = "node_modules/@scope/agent/dist/index.js";

// The id is what manifest entries are matched against by name. An empty archive optional stands
// for an agent with nothing shipped: it has no shipped version and cannot be installed.
NodePackageConfig config(const Scratch& s, std::optional<fs::path> archive) {
  return NodePackageConfig{
      .id = "claude-code",
      .package = kPackage,
      .entrypoint = kEntry,
      .args = {"--acp"},
      .env = {{"CI", "true"}},
      .node_runtime = std::make_shared<const quarn_system::NodeRuntime>(
          quarn_system::NodeRuntime{"/usr/bin/node", "/usr/bin/npm"}),
      .install_dir = s.root() / "agents" / "claude-code",
      .shipped_archive = std::move(archive),
  };
}

// The package.json declares four dependencies but the tree holds three. "zeta" is left out on
// purpose, to show that the install check stops after the first three in name order. '@' sorts
// before the letters, so "@dep/beta" comes first. With with_entry false the tree lacks its
// entrypoint, and an install of it must fail.
std::vector<Entry> package_tree(std::string_view version, bool with_entry = true) {
  std::vector<Entry> entries = {
      {"node_modules/@scope/agent/package.json",
       fmt::format(R"({{"version":"{}","dependencies":{{"zeta":"1","alpha":"1","@dep/beta":"1","gamma":"1"}}}})",
                   version)},
      {"node_modules/alpha/index.js", ""},
      {"node_modules/@dep/beta/index.js", ""},
      {"node_modules/gamma/index.js", ""},
  };
  if (with_entry) entries.emplace_back(kEntry, "console.log('agent')");
  return entries;
}

TEST(NodePackageManifest, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // nothing: no manifest file
    std::optional<std::string> version;   // nothing: construction fails
    // Looked at only in the rows where construction fails, so the others leave it empty.
    const char* error_part;
  };
  // A version counts only if it is a string. In the first row the entry with the number 1 is
  // passed over and the search goes on to "2.0"; in the second both are strings and the earlier
  // one, "1", is taken.
  const Case cases[] = {
      {"numeric then text", R"({"agents":[{"name":"claude-code","version":1},{"name":"claude-code","version":"2.0"}]})",
       "2.0", ""},
      {"first text match wins", R"({"agents":[{"name":"claude-code","version":"1"},{"name":"claude-code","version":"2"}]})",
       "1", ""},
      {"other names and members ignored", R"({"x":1,"agents":[{"name":"gemini-cli","version":"9"},{"name":"claude-code","version":"3","p":1}]})",
       "3", ""},
      {"case differs", R"({"agents":[{"name":"Claude-Code","version":"1"}]})", std::nullopt,
       "Version not found in manifest for agent 'claude-code'"},
      {"agents is an object", R"({"agents":{"name":"claude-code","version":"1"}})", std::nullopt,
       "Version not found in manifest for agent 'claude-code'"},
      {"no agents", R"({})", std::nullopt, "Version not found in manifest for agent 'claude-code'"},
      {"bad json", R"({"agents":)", std::nullopt, "This indicates a corrupt installation. Please reinstall."},
      {"no manifest", std::nullopt, std::nullopt, "Failed to read manifest.json for agent 'claude-code' at "},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps a manifest written for one row from being found by the
    // "no manifest" row.
    Scratch s;
    // The archive is an empty file, so construction can succeed only if it does not try to unpack
    // it.
    auto archive = s.write("shipped/claude-code.zip", "");
    if (c.manifest) s.write("shipped/manifest.json", *c.manifest);
    auto made = new_node_package_descriptor(config(s, archive));
    if (c.version) {
      ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error().message;
      EXPECT_EQ((*made)->shipped_version(), c.version) << c.name;
    } else {
      ASSERT_FALSE(made.has_value()) << c.name;
      // Only a part is compared, because the read failure goes on with a path that differs from
      // run to run.
      EXPECT_NE(made.error().message.find(c.error_part), std::string::npos) << c.name << ": " << made.error().message;
    }
  }
}

// The launch command is put together from the configuration alone: it names the entrypoint under
// install_dir although nothing is there yet. With no archive there is nothing to compare with, so
// check_update answers false rather than failing, while install does fail.
TEST(NodePackage, CommandWithoutInstall) {
  Scratch s;
  auto d = new_node_package_descriptor(config(s, std::nullopt)).value();
  EXPECT_EQ(d->shipped_version(), std::nullopt);
  auto command = run(d->get_command()).value();
  EXPECT_EQ(command.program, "/usr/bin/node");
  EXPECT_EQ(command.args, (std::vector<std::string>{(s.root() / "agents/claude-code" / kEntry).string(), "--acp"}));
  EXPECT_EQ(command.env, (EnvPairs{{"CI", "true"}}));
  EXPECT_FALSE(run(d->is_installed()).value());
  EXPECT_FALSE(run(d->check_update()).value());
  auto install = run(d->install());
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().data,
            nlohmann_json_string("No bundled archive configured for agent 'claude-code'. Bundled agents must be used."));
}

class NodeInstall : public ::testing::TestWithParam<Kind> {
 protected:
  // A shipped archive of version 1.0.0 in the parameter's format, its manifest, and the descriptor.
  std::shared_ptr<NodePackageDescriptor> shipped_1_0_0() {
    archive = s.root() / (GetParam() == Kind::Zip ? "shipped/claude-code.zip" : "shipped/claude-code.tar.gz");
    fs::create_directories(archive.parent_path());
    make_archive(archive, GetParam(), package_tree("1.0.0"));
    // This must be on disk before the next line, since construction fails without a manifest.
    s.write("shipped/manifest.json", R"({"agents":[{"name":"claude-code","version":"1.0.0"}]})");
    return new_node_package_descriptor(config(s, archive)).value();
  }
  Scratch s;
  fs::path archive;
  // Its initializer calls s.root(), and members are initialized in the order they are declared, so
  // this must stay below s.
  const fs::path install_dir = s.root() / "agents/claude-code";
};

TEST_P(NodeInstall, InstallCheckUpdateAndUpdate) {
  auto d = shipped_1_0_0();

  ASSERT_TRUE(run(d->install()).has_value());
  EXPECT_TRUE(run(d->is_installed()).value());
  EXPECT_EQ(d->installed_package_version(), "1.0.0");
  EXPECT_FALSE(run(d->check_update()).value());

  // Only the first three dependencies in name order are looked at: "@dep/beta", "alpha", "gamma".
  fs::remove_all(install_dir / "node_modules/gamma");
  EXPECT_FALSE(run(d->is_installed()).value());
  // Any file in the directory will do to bring the dependency back.
  s.write("agents/claude-code/node_modules/gamma/index.js", "");
  EXPECT_TRUE(run(d->is_installed()).value());  // "zeta" is missing but never checked

  // A shipped archive of another version: any difference is an update.
  make_archive(archive, GetParam(), package_tree("0.9.0"));
  // The shipped version is taken from the manifest and not from the archive, so both have to
  // change. The new descriptor is made afterwards, as the manifest is read at construction.
  s.write("shipped/manifest.json", R"({"agents":[{"name":"claude-code","version":"0.9.0"}]})");
  auto shipped_older = new_node_package_descriptor(config(s, archive)).value();
  // Not part of the archive, so it disappears only if the update replaces the whole tree instead
  // of unpacking over it.
  s.write("agents/claude-code/stale.txt", "from the old install");
  // Installed is 1.0.0 and shipped is 0.9.0, so the answer is true even though the update goes
  // backwards.
  EXPECT_TRUE(run(shipped_older->check_update()).value());
  ASSERT_TRUE(run(shipped_older->update()).has_value());
  EXPECT_EQ(shipped_older->installed_package_version(), "0.9.0");
  EXPECT_FALSE(fs::exists(install_dir / "stale.txt"));
  // Nothing but the install is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir.parent_path()), fs::directory_iterator()), 1);
}

TEST_P(NodeInstall, FailedInstallKeepsTheWorkingOne) {
  // Hides the fixture's own s, so the fixture's archive and install_dir point into another
  // directory and must not be used in this test.
  Scratch s;
  const char* name = GetParam() == Kind::Zip ? "shipped/claude-code.zip" : "shipped/claude-code.tar.gz";
  auto archive = s.root() / name;
  fs::create_directories(archive.parent_path());
  s.write("shipped/manifest.json", R"({"agents":[{"name":"claude-code","version":"2.0.0"}]})");
  s.write(fs::path("agents/claude-code") / kEntry, "working");
  // The archive does not exist yet, only its manifest does. Each row below writes its archive to
  // this same path, so one descriptor meets them all in turn.
  auto d = new_node_package_descriptor(config(s, archive)).value();

  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error_part;
  };
  const Case cases[] = {
      {"no entrypoint", package_tree("2.0.0", false), "entrypoint not found after extraction: "},
      {"climbing entry", {{"../../evil.txt", "x"}}, "climbs out of the destination"},
  };
  for (const auto& c : cases) {
    make_archive(archive, GetParam(), c.entries);
    auto result = run(d->update());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().data.find(c.error_part), std::string::npos) << c.name << ": " << result.error().data;
    EXPECT_EQ(read_file(s.root() / "agents/claude-code" / kEntry), "working") << c.name;
    // Two levels up from agents/claude-code is the scratch root, which is where "../../evil.txt"
    // would land.
    EXPECT_FALSE(fs::exists(s.root() / "evil.txt")) << c.name;
  }
}

// Two starts that both found the agent missing install one after the other: the second must
// leave the first's tree alone, since the first start's process already runs from it.
TEST_P(NodeInstall, SecondInstallKeepsTheTreeInUse) {
  auto d = shipped_1_0_0();

  EXPECT_FALSE(run(d->is_installed()).value());
  ASSERT_TRUE(run(d->install()).has_value());
  // Gives 0 when stat fails. The check that entry_inode is not 0 is needed, or two failed lookups
  // would compare as equal.
  const auto inode_of = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto entry_inode = inode_of(install_dir / kEntry);
  ASSERT_NE(entry_inode, 0u);
  ASSERT_TRUE(run(d->install()).has_value());
  // A second unpacking would write the same contents, so reading the file would prove nothing; the
  // inode shows that it is still the same file.
  EXPECT_EQ(inode_of(install_dir / kEntry), entry_inode);
  EXPECT_TRUE(run(d->is_installed()).value());

  // A damaged tree is not "installed": the install unpacks it again.
  fs::remove_all(install_dir / "node_modules/alpha");
  ASSERT_TRUE(run(d->install()).has_value());
  EXPECT_TRUE(fs::exists(install_dir / "node_modules/alpha/index.js"));
}

// The repair of a damaged tree: what a failed removal leaves can still look installed, and the
// install keeps such a tree (above). The reinstall unpacks the archive over it all the same.
TEST_P(NodeInstall, ReinstallReplacesATreeThatStillLooksInstalled) {
  auto d = shipped_1_0_0();
  ASSERT_TRUE(run(d->install()).has_value());
  s.write("agents/claude-code/left-behind.txt", "a file of the damaged tree");
  // The entrypoint is still present, only its contents are wrong, and the install check does not
  // notice that.
  s.write(fs::path("agents/claude-code") / kEntry, "damaged");
  ASSERT_TRUE(run(d->is_installed()).value());

  ASSERT_TRUE(run(d->install()).has_value());
  EXPECT_EQ(read_file(install_dir / kEntry), "damaged");  // kept: it looks installed

  ASSERT_TRUE(run(d->reinstall()).has_value());
  EXPECT_EQ(read_file(install_dir / kEntry), "console.log('agent')");
  EXPECT_FALSE(fs::exists(install_dir / "left-behind.txt"));
  EXPECT_TRUE(run(d->is_installed()).value());
  // Nothing but the install is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir.parent_path()), fs::directory_iterator()), 1);
}

// The lambda ends the test names in "Zip" or "TarGz" instead of an index.
INSTANTIATE_TEST_SUITE_P(Formats, NodeInstall, ::testing::Values(Kind::Zip, Kind::TarGz),
                         [](const auto& param_info) { return param_info.param == Kind::Zip ? "Zip" : "TarGz"; });

// The extension is matched with its case, so ".ZIP" is refused. The refusal comes from install and
// not from construction, and no install directory is left behind.
TEST(NodePackage, UnsupportedExtension) {
  Scratch s;
  auto archive = s.write("shipped/claude-code.ZIP", "");
  s.write("shipped/manifest.json", R"({"agents":[{"name":"claude-code","version":"1"}]})");
  auto d = new_node_package_descriptor(config(s, archive)).value();
  auto result = run(d->install());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().data, nlohmann_json_string("unsupported archive format: .ZIP"));
  EXPECT_FALSE(fs::exists(s.root() / "agents/claude-code"));
}

// The manifest alone is enough to construct the descriptor. The missing archive is reported when
// it is needed, and install and update each have their own text for it.
TEST(NodePackage, MissingArchiveTexts) {
  Scratch s;
  s.write("shipped/manifest.json", R"({"agents":[{"name":"claude-code","version":"1"}]})");
  auto archive = s.root() / "shipped/claude-code.zip";
  auto d = new_node_package_descriptor(config(s, archive)).value();
  EXPECT_EQ(run(d->install()).error().data,
            nlohmann_json_string(fmt::format(
                "Bundled archive configured but not found at {} for agent 'claude-code'. Cannot install agent.",
                archive.string())));
  EXPECT_EQ(run(d->update()).error().data,
            nlohmann_json_string(
                fmt::format("Bundled archive not found at {} for agent 'claude-code'. Cannot update.", archive.string())));
}

}  // namespace
}  // namespace quarn_server
