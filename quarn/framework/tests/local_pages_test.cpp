/*
 * Checks how local files get page addresses and how those addresses lead back to files. address_of
 * turns an absolute file path into an address whose host stands for the file's folder; resolve
 * takes such a host and a path and gives a file below that folder, or nothing. Each fixture test
 * has its own address table and a small tree on disk, with one folder to serve and one beside it
 * that must stay out of reach.
 */
#include "quarn/framework/local_pages.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <fstream>

namespace {
namespace fs = std::filesystem;

class LocalPages : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    root_ = fs::temp_directory_path() / fs::path("quarn-local-pages-" + std::to_string(::getpid()));
    // A run that ended early may have left a tree under the same process number.
    fs::remove_all(root_);
    fs::create_directories(root_ / "site" / "js");
    fs::create_directories(root_ / "secret");
    write(root_ / "site" / "index.html", "<title>t</title>");
    write(root_ / "site" / "js" / "app.js", "1");
    write(root_ / "site" / "my page.html", "x");
    write(root_ / "secret" / "key.txt", "k");
    // The link's name lies inside the served folder, its target outside.
    fs::create_symlink(root_ / "secret" / "key.txt", root_ / "site" / "link.txt");
    // Comes last because canonical() needs an existing path. The prefix check on resolved files
    // relies on root_ holding no symlinks.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // The host of an address "quarn-page://<host>/...".
  static std::string host_of(const std::string& address) {
    const std::string rest = address.substr(std::string("quarn-page://").size());
    return rest.substr(0, rest.find('/'));
  }

  fs::path root_;
  framework::LocalPageRoots roots_;
};

TEST_F(LocalPages, AFolderGetsOneHostAndItsFileAnEncodedPath) {
  auto a = roots_.address_of(root_ / "site" / "index.html");
  auto b = roots_.address_of(root_ / "site" / "my page.html");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("quarn-page://p"));
  EXPECT_TRUE(a->ends_with("/index.html"));
  EXPECT_TRUE(b->ends_with("/my%20page.html"));
  EXPECT_EQ(host_of(*a), host_of(*b));
  auto other = roots_.address_of(root_ / "secret" / "key.txt");
  ASSERT_TRUE(other);
  EXPECT_NE(host_of(*other), host_of(*a));
}

TEST_F(LocalPages, OnlyFilesBelowTheFolderAreServed) {
  // This call also makes the host known to roots_; resolve refuses one it has not handed out, as
  // the last check shows.
  const std::string host = host_of(*roots_.address_of(root_ / "site" / "index.html"));
  struct Case {
    std::string path;
    bool served;
  };
  // Dots are judged by where they end: `/js/../index.html` stays in the folder,
  // `/js/../../secret/key.txt` leaves it. The explicit length 4 keeps the NUL inside the last
  // path.
  const Case cases[] = {
      {"/index.html", true},          {"/js/app.js", true},         {"//js/app.js", true},
      {"/js/../index.html", true},    {"/../secret/key.txt", false}, {"/js/../../secret/key.txt", false},
      {"/link.txt", false},           {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = roots_.resolve(host, c.path);
    EXPECT_EQ(file.has_value(), c.served);
    if (file) {
      EXPECT_TRUE(file->string().starts_with((root_ / "site").string()));
    }
  }
  EXPECT_FALSE(roots_.resolve("punknown", "/index.html"));
}

TEST_F(LocalPages, RefusesWhatIsNotAnAbsoluteExistingFile) {
  EXPECT_FALSE(roots_.address_of("site/index.html"));
  EXPECT_FALSE(roots_.address_of(root_ / "site"));
  EXPECT_FALSE(roots_.address_of(root_ / "missing.html"));
}

TEST(LocalPageMime, ByExtension) {
  EXPECT_EQ(framework::local_page_mime_type("a/INDEX.HTML"), "text/html");
  EXPECT_EQ(framework::local_page_mime_type("x.js"), "text/javascript");
  EXPECT_EQ(framework::local_page_mime_type("x.bin"), "application/octet-stream");
}

}  // namespace
