/*
 * Checks UpdateCache on a real temporary folder: pruning old installers, reading, writing and
 * clearing the metadata record, and building file names from versions. The fixture gives each test
 * its own directory, with the cache in data/updates below it. Tests place files there by hand,
 * call the cache and then look at what is left on disk.
 */
#include <gtest/gtest.h>

#include "quarn/updater/tests/fixtures.h"
#include "quarn/updater/update_cache.h"

namespace quarn::updater {
namespace {

using namespace testing;

class Cache : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir("cache"); }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call builds a new object over the same directory, so what passes from one call to the
  // next is only what is on disk.
  UpdateCache cache() {
    return UpdateCache([this]() -> base::Result<fs::path> { return dir_ / "data"; });
  }
  // UpdateCache returns canonical paths, so the expected folder is resolved too, in case the
  // temporary directory lies behind a link. The weak form also works before the folder exists.
  fs::path folder() { return fs::weakly_canonical(dir_ / "data" / "updates"); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted; the expected lists in the cases
    // must be sorted as well.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(Cache, PruningKeepsOnlyTheVersionToKeepAndForeignFiles) {
  struct Case {
    std::string keep;
    std::vector<std::string> present;
    std::vector<std::string> left;
  };
  // A file goes only if it is named update_<version>.exe with a version other than the one to
  // keep. So update_.exe goes, with an empty version, as do the -beta and +build names, because
  // the version must match exactly. The names update-0.10.exe, update_0.12.0.EXE and
  // update_0.12.0.exe.part stay, since prefix and suffix are compared literally and with case.
  const Case cases[] = {
      {"0.12.0",
       {"update_0.11.0.exe", "update_0.12.0.exe", "update_.exe", "update-0.10.exe", "update_metadata.json", "notes.txt"},
       {"notes.txt", "update-0.10.exe", "update_0.12.0.exe", "update_metadata.json"}},
      {"0.12.0", {"update_0.12.0.EXE", "update_0.12.0-beta.exe"}, {"update_0.12.0.EXE"}},
      {"0.12.0", {"update_0.12.0+build.exe", "update_0.12.0.exe.part"}, {"update_0.12.0.exe.part"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "data");
    ASSERT_TRUE(cache().update_cache_dir()) << "the first call creates the folder";
    for (const auto& n : c.present) write_file(folder() / n, n);
    ASSERT_TRUE(cache().remove_old_updates(c.keep));
    EXPECT_EQ(names(), c.left);
  }
}

TEST_F(Cache, MetadataReadingDropsRecordsOfMissingOrForeignFiles) {
  auto c = cache();
  auto nothing = c.read_update_metadata();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing) << "no metadata file: nothing cached";
  EXPECT_TRUE(c.clear_cached_update());

  DownloadedUpdateInfo info{true, "0.12.0", std::nullopt, std::nullopt, std::nullopt, "m"};
  ASSERT_TRUE(c.write_update_metadata(info));
  EXPECT_EQ(read_file(folder() / "update_metadata.json").back(), '}') << "no newline after the brace";
  auto back = c.read_update_metadata();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, info) << "a record without file_path is returned untested";

  // This installer was never written, so reading the record must drop it.
  info.file_path = (folder() / "update_0.12.0.exe").string();
  ASSERT_TRUE(c.write_update_metadata(info));
  auto gone = c.read_update_metadata();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(fs::exists(folder() / "update_metadata.json")) << "dropped: its installer is gone";

  // A record naming a file outside the folder is never trusted: nothing of it is deleted.
  const fs::path outside = dir_ / "precious.txt";
  write_file(outside, "keep me");
  info.file_path = outside.string();
  ASSERT_TRUE(c.write_update_metadata(info));
  // Clearing reads the record first, and that read already drops it for pointing outside the
  // folder, so no file path is left to delete.
  ASSERT_TRUE(c.clear_cached_update());
  EXPECT_TRUE(fs::exists(outside));
  // The text starts with the cache folder, but two steps up from data/updates lead back to dir_,
  // so a plain prefix comparison would accept it.
  info.file_path = (folder() / ".." / ".." / "precious.txt").string();
  ASSERT_TRUE(c.write_update_metadata(info));
  auto climbing = c.read_update_metadata();
  ASSERT_TRUE(climbing);
  EXPECT_FALSE(*climbing);
  EXPECT_TRUE(fs::exists(outside));

  write_file(folder() / "update_metadata.json", "{not json");
  auto broken = c.read_update_metadata();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to parse update metadata: ")) << broken.error().message;
  // Clearing must work even when the metadata can't be parsed, otherwise a broken file would stay
  // in the cache for good.
  ASSERT_TRUE(c.clear_cached_update());
  EXPECT_FALSE(fs::exists(folder() / "update_metadata.json"));
}

TEST_F(Cache, OnlySemanticVersionsNameFiles) {
  auto c = cache();
  auto ok = c.update_file_path("0.12.0-beta.1+linux");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, folder() / "update_0.12.0-beta.1+linux.exe");
  for (const char* bad : {"../0.12.0", "0.12.0/../../x", "12", "", "0.12.0\n"}) {
    EXPECT_FALSE(c.update_file_path(bad)) << bad;
  }
  // The folder's own path may run through a link; the check is on the canonical path.
  fs::create_directories(dir_ / "real");
  // The cache is reached through link/updates, while the result must name real/updates, the
  // resolved place.
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  UpdateCache linked([this]() -> base::Result<fs::path> { return dir_ / "link"; });
  auto through = linked.update_file_path("1.0.0");
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, fs::canonical(dir_ / "real") / "updates" / "update_1.0.0.exe");
  UpdateCache failing([]() -> base::Result<fs::path> { return base::fail("no data dir"); });
  auto e = failing.read_update_metadata();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Failed to get app data dir: no data dir");
}

}  // namespace
}  // namespace quarn::updater
