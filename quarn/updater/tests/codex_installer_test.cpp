// The codex-acp installer on archives made by zip, 7z and Python's zipfile (for names zip will not
// write).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "quarn/updater/codex_installer.h"
#include "quarn/updater/tests/fixtures.h"

namespace quarn::updater {
namespace {

using namespace testing;

// A script rather than a real program: the tests check its bytes and its exec bit but never run
// it.
constexpr const char* kBinary = "#!/bin/sh\necho codex-acp\n";

// Each test gets its own temp folder with a source tree to pack, a resources folder for the
// archives and a home path. The home folder is only named, not created, so a first install has to
// make the whole path down to the version folder.
class CodexInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir("codex");
    src_ = dir_ / "src";
    // The long run of one letter gives the compressing methods something to shrink.
    write_file(src_ / "codex-acp", std::string(kBinary) + std::string(4000, 'x') + "\n");
    fs::permissions(src_ / "codex-acp", fs::perms(0755));
    write_file(src_ / "docs" / "README.md", "readme\n");
    archives_ = dir_ / "resources";
    fs::create_directories(archives_ / "codex-acp");
    home_ = dir_ / "home";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The name must follow the installer's pattern exactly, or the archive is not considered.
  fs::path archive(const std::string& version) const {
    return archives_ / "codex-acp" / ("codex-acp-" + version + "-x86_64-unknown-linux-gnu.zip");
  }
  // zip with its own options (store: -0, deflate: -6, bzip2: -Z bzip2).
  fs::path zip(const std::string& version, const std::string& options) const {
    auto out = archive(version);
    // Running inside src_ keeps the entry names relative, with codex-acp at the top. EXPECT is
    // used because ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(sh("cd " + quote(src_) + " && zip -q -r -X " + options + " " + quote(out) + " codex-acp docs"), 0);
    return out;
  }
  fs::path base() const { return home_ / ".quarn" / "agents" / "codex"; }

  fs::path dir_, src_, archives_, home_;
};

TEST_F(CodexInstaller, UnpacksEveryMethodWithTheExecBit) {
  struct Case {
    const char* name;
    std::string command;  // makes <out> from codex-acp and docs in the current folder
  };
  const Case cases[] = {
      {"zip store", "zip -q -r -X -0 <out> codex-acp docs"},
      {"zip deflate", "zip -q -r -X -6 <out> codex-acp docs"},
      {"zip bzip2", "zip -q -r -X -Z bzip2 <out> codex-acp docs"},
      {"7z deflate", "7z a -bd -tzip -mm=Deflate <out> codex-acp docs >/dev/null"},
      {"7z bzip2", "7z a -bd -tzip -mm=BZip2 <out> codex-acp docs >/dev/null"},
      {"7z lzma", "7z a -bd -tzip -mm=LZMA <out> codex-acp docs >/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An installed version is not unpacked again, so without this removal the later methods would
    // pass on the first one's files.
    fs::remove_all(home_);
    // Both zip and 7z add to an archive that already exists; a clean folder makes each one hold a
    // single method.
    fs::remove_all(archives_ / "codex-acp");
    fs::create_directories(archives_ / "codex-acp");
    std::string command = c.command;
    // 5 is the length of the "<out>" placeholder.
    command.replace(command.find("<out>"), 5, quote(archive("0.16.0")));
    ASSERT_EQ(sh("cd " + quote(src_) + " && " + command), 0);
    auto installed = install_codex_acp(archives_, home_);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(*installed, base() / "v0.16.0" / "codex-acp");
    EXPECT_EQ(read_file(*installed), read_file(src_ / "codex-acp"));
    EXPECT_EQ(read_file(base() / "v0.16.0" / "docs" / "README.md"), "readme\n");
    struct stat st{};
    ASSERT_EQ(::stat(installed->c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the binary can be run";
  }
}

TEST_F(CodexInstaller, PicksTheHighestVersionAndRemovesOnlyOlderOnes) {
  zip("0.4.9", "-0");
  zip("0.4.10", "-0");
  zip("0.5.0", "-0");
  // The highest number, but for another platform, so 0.4.10 must still win.
  fs::rename(archive("0.5.0"), archives_ / "codex-acp" / "codex-acp-0.5.0-x86_64-pc-windows-msvc.zip");
  // Matches prefix and suffix with nothing between them; it must be passed over.
  write_file(archives_ / "codex-acp" / "codex-acp--x86_64-unknown-linux-gnu.zip", "empty version");
  // Two folders older than 0.4.10, one newer, and one named like the staging folder of an
  // interrupted unpack.
  for (const char* v : {"v0.3.0", "v0.4.9", "v0.9.0", ".v0.4.10.unpack-AbC123"}) fs::create_directories(base() / v);
  write_file(base() / "notes.txt", "a file stays");

  auto installed = install_codex_acp(archives_, home_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->parent_path().filename(), "v0.4.10") << "numeric order, not text order";
  EXPECT_FALSE(fs::exists(base() / "v0.3.0"));
  EXPECT_FALSE(fs::exists(base() / "v0.4.9"));
  EXPECT_TRUE(fs::exists(base() / "v0.9.0")) << "a newer release the sidecar fetched stays";
  EXPECT_TRUE(fs::exists(base() / "notes.txt"));
  EXPECT_FALSE(fs::exists(base() / ".v0.4.10.unpack-AbC123")) << "an interrupted unpack goes";

  // Already installed: nothing is unpacked, older folders still go.
  fs::create_directories(base() / "v0.4.1");
  // A marker in place of the binary: a second unpack would overwrite it.
  write_file(*installed, "kept");
  ASSERT_TRUE(install_codex_acp(archives_, home_));
  EXPECT_EQ(read_file(*installed), "kept");
  EXPECT_FALSE(fs::exists(base() / "v0.4.1"));
}

TEST_F(CodexInstaller, EqualVersionsGoByModificationTime) {
  auto plain = zip("0.5.0", "-0");
  auto with_v = archives_ / "codex-acp" / "codex-acp-v0.5.0-x86_64-unknown-linux-gnu.zip";
  fs::copy_file(plain, with_v);
  // Set by hand, since the copy's own time could be too close to the original's to decide the
  // order.
  auto later = fs::last_write_time(plain) + std::chrono::seconds(10);
  fs::last_write_time(with_v, later);
  auto found = find_codex_archive(archives_, kCodexPlatform);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, with_v);
  EXPECT_EQ(found->second, "v0.5.0");
  // Now the plain file is newer by 10 seconds and wins. The version still comes back with a 'v',
  // although this file name has none.
  fs::last_write_time(plain, later + std::chrono::seconds(10));
  found = find_codex_archive(archives_, kCodexPlatform);
  EXPECT_EQ(found->first, plain);
  EXPECT_EQ(found->second, "v0.5.0");
}

// First an archive whose entry names try to leave the folder, then four archives that must fail
// without a trace. The backslashes of the drive entry pass through C++, the shell and Python, each
// halving them: eight in the source become one in the entry name.
TEST_F(CodexInstaller, HostileAndBrokenArchivesNeverWriteOutsideNorLeaveAPartlyUnpackedFolder) {
  // Names that climb out or start at a root land inside the version folder.
  ASSERT_EQ(sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
               "z.writestr('codex-acp','#!/bin/sh\\n'); z.writestr('../../escaped.txt','x'); "
               "z.writestr('/abs/rooted.txt','y'); z.writestr('C:\\\\\\\\drive.txt','z'); "
               "z.writestr('a/./b/../c.txt','w'); z.close()\" " + quote(archive("0.6.0"))),
            0);
  auto installed = install_codex_acp(archives_, home_);
  ASSERT_TRUE(installed) << installed.error().message;
  const fs::path v = base() / "v0.6.0";
  EXPECT_TRUE(fs::exists(v / "escaped.txt"));
  EXPECT_TRUE(fs::exists(v / "abs" / "rooted.txt"));
  EXPECT_TRUE(fs::exists(v / "drive.txt"));
  // The ".." is dropped, not resolved, so the file lands in a/b and not in a.
  EXPECT_TRUE(fs::exists(v / "a" / "b" / "c.txt"));
  EXPECT_FALSE(fs::exists(base().parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(base() / "escaped.txt"));
  // Python's writestr records mode 0600 for a plain name, so the exec bit has to come from the
  // installer.
  EXPECT_TRUE(std::filesystem::perms::owner_exec == (fs::status(*installed).permissions() & fs::perms::owner_exec));

  struct Case {
    const char* name;
    // An ASSERT inside these functions leaves only the function, not the test.
    std::function<void(const fs::path&)> make;
    // Text the error must contain; an empty one matches any message, for failures whose wording is
    // left open.
    const char* text;
  };
  const Case cases[] = {
      {"an encrypted entry",
       [&](const fs::path& out) { ASSERT_EQ(sh("cd " + quote(src_) + " && zip -q -X -P secret " + quote(out) + " codex-acp"), 0); },
       "encrypted"},
      {"no codex-acp at the top", [&](const fs::path& out) {
         ASSERT_EQ(sh("cd " + quote(src_) + " && zip -q -r -X " + quote(out) + " docs"), 0);
       }, "Binary not found after extraction: "},
      {"not a zip", [&](const fs::path& out) { write_file(out, "garbage"); }, ""},
      {"a truncated zip", [&](const fs::path& out) {
         ASSERT_EQ(sh("cd " + quote(src_) + " && zip -q -X " + quote(out) + " codex-acp"), 0);
         // The ZIP directory stands at the end of the file, so cutting off the second half removes
         // it.
         fs::resize_file(out, fs::file_size(out) / 2);
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.7.0 outranks the 0.6.0 archive still in the folder, so the installer picks the broken one
    // and must report its failure instead of falling back.
    c.make(archive("0.7.0"));
    auto r = install_codex_acp(archives_, home_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(base() / "v0.7.0")) << "no partly unpacked version folder";
    EXPECT_TRUE(fs::exists(v / "codex-acp")) << "the older install stays when the new one fails";
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(base())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"v0.6.0"}) << "no staging folder left";
    // Otherwise the next zip command would try to update this file rather than create one.
    fs::remove(archive("0.7.0"));
  }
}

TEST_F(CodexInstaller, MissingFoldersAreReported) {
  // A missing archive folder and an empty one are separate errors, each naming the folder
  // searched.
  fs::remove_all(archives_ / "codex-acp");
  auto r = install_codex_acp(archives_, home_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Codex archive directory not found at " + (archives_ / "codex-acp").string());
  fs::create_directories(archives_ / "codex-acp");
  r = install_codex_acp(archives_, home_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No matching codex archive found for architecture 'x86_64-unknown-linux-gnu' in " +
                                   (archives_ / "codex-acp").string());
}

TEST(CodexEntryNames, AreMadeRelative) {
  // Covers climbing, rooted and drive names, with either slash. "d:rel" loses its drive even with
  // no root after it, and names made of dots alone end up empty.
  const std::pair<const char*, const char*> cases[] = {
      {"codex-acp", "codex-acp"},      {"../../x", "x"},         {"/etc/passwd", "etc/passwd"},
      {"C:\\Windows\\x", "Windows/x"}, {"a\\..\\b", "a/b"},      {"./", ""},
      {"..", ""},                      {"d:rel", "rel"},         {"a/b/", "a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_codex_entry_name(in), fs::path(out)) << in;
}

}  // namespace
}  // namespace quarn::updater
