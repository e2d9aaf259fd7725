/*
 * Builds an asset table from a small site on disk and checks what can be looked up and served from
 * it. The fixture writes the files, collects them and builds the table, so the tests that use it
 * cover the whole path from folder to response. Further tests call the helpers directly: the
 * policy rewriting, the perfect hash, percent decoding and the search for inline scripts.
 */
#include "quarn/framework/asset_table.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "quarn/framework/asset_table_builder.h"

namespace framework {
namespace {

namespace fs = std::filesystem;

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// `built_` owns the arrays behind the table, and `files_` keeps the expected contents under names
// without the leading slash that the keys carry.
class AssetTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's folders.
    root_ = fs::temp_directory_path() / ("quarn-assets-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    files_ = {
        {"index.html", "<html><head><script>window.a=1;</script><script src=\"/app.js\"></script>"
                       "<SCRIPT type=\"module\">b()</SCRIPT></head></html>"},
        {"404.html", "<p>not found</p>"},
        {"about.html", "<p>about</p>"},
        {"docs/index.html", "<p>docs</p>"},
        {"app.js", "console.log('app');"},
        {"_next/static/chunks/main-1a2b.js", "export const x = 1;"},
        {"style.css", "body{}"},
        {"assets/configure/mcp.json", "{\"servers\":[]}"},
        {"fonts/Geist/variable/Geist-Italic[wght].ttf", std::string(5000, '\x01')},
        // Compresses to far less than a hundredth of itself.
        {"assets/big.txt", [] {
           // Stops at the first line that brings the text to 600,000 bytes or more.
           std::string s;
           for (int i = 0; s.size() < 600'000; ++i) s += "line " + std::to_string(i % 97) + " of the big file\n";
           return s;
         }()},
        {"empty.txt", ""},
    };
    for (const auto& [name, content] : files_) {
      fs::create_directories((root_ / name).parent_path());
      std::ofstream(root_ / name, std::ios::binary) << content;
    }
    auto sources = collect_assets(root_);
    ASSERT_TRUE(sources) << sources.error().message;
    auto built = build_asset_table(std::move(*sources));
    ASSERT_TRUE(built) << built.error().message;
    built_ = std::move(*built);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::map<std::string, std::string> files_;
  BuiltAssetTable built_;
};

TEST_F(AssetTableTest, EveryKeyIsFoundWithItsBytesAndNearMissesAreNot) {
  const AssetTable t = built_.table();
  EXPECT_EQ(t.size(), files_.size());
  for (const auto& [name, content] : files_) {
    const std::string key = "/" + name;
    auto bytes = t.get(key);
    // This tests presence, not length: "/empty.txt" has to be found, with no bytes in it.
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(text(*bytes), content) << key;
    std::string changed = key;
    // Flips the lowest bit of the last character, so "/app.js" becomes "/app.jr": a key of the
    // same length that is not in the table. A perfect hash still gives such a key a slot, so the
    // lookup has to compare the key itself.
    changed.back() = static_cast<char>(changed.back() ^ 1);
    EXPECT_FALSE(t.get(changed)) << changed;
    std::string upper = key;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != key) {
      EXPECT_FALSE(t.get(upper)) << upper;
    }
  }
  EXPECT_FALSE(t.get("index.html"));  // keys carry their leading slash
  EXPECT_FALSE(t.get(""));
}

TEST_F(AssetTableTest, AnEntryWhoseStreamDoesNotDecodeToItsSizeIsNotServed) {
  // The position in `keys` is also the entry's index in `raw_sizes`. If the key were missing, find
  // would return the end and the next check would stop the test.
  const auto slot = static_cast<std::size_t>(std::ranges::find(built_.keys, "/about.html") - built_.keys.begin());
  ASSERT_LT(slot, built_.keys.size());
  const std::uint32_t size = built_.raw_sizes[slot];
  // The page is 12 bytes long, so 11 and 13 are tried: a stream that yields too much and one that
  // yields too little.
  for (const std::uint32_t wrong : {size - 1, size + 1}) {
    built_.raw_sizes[slot] = wrong;
    // Called after each edit of the arrays, before a table is taken from them again.
    built_.bind();
    EXPECT_FALSE(built_.table().get("/about.html")) << wrong;
    // The damaged entry counts as absent, so the request falls back to the index page.
    EXPECT_EQ(serve_asset(built_.table(), "/about.html", std::nullopt)->key, "/index.html") << wrong;
  }
  // With the right size back the entry is served again, which shows that the size alone caused the
  // refusals.
  built_.raw_sizes[slot] = size;
  built_.bind();
  EXPECT_EQ(text(*built_.table().get("/about.html")), "<p>about</p>");
}

TEST_F(AssetTableTest, RequestPathsResolveToAssetsWithTheFallbacks) {
  const AssetTable t = built_.table();
  // An exact key wins, "/about" finds its .html file and "/docs" its folder's index; whatever
  // matches nothing gets the root index page. Escaped and plain brackets reach the same font. Case
  // counts, so "/APP.js" is not "/app.js" and falls back.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},
      {"/settings/deeper/", "/index.html"},
      {"/404.html", "/404.html"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/fonts/Geist/variable/Geist-Italic%5Bwght%5D.ttf", "/fonts/Geist/variable/Geist-Italic[wght].ttf"},
      {"/fonts/Geist/variable/Geist-Italic[wght].ttf", "/fonts/Geist/variable/Geist-Italic[wght].ttf"},
      {"/assets/configure/mcp.json", "/assets/configure/mcp.json"},
      {"/APP.js", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    auto served = serve_asset(t, path, std::nullopt);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, key) << path;
    EXPECT_FALSE(served->content_security_policy) << path;
  }
}

TEST_F(AssetTableTest, ContentTypesFollowTheServedAsset) {
  const AssetTable t = built_.table();
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"/", "text/html"},           {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},   {"/assets/configure/mcp.json", "application/json"},
      {"/fonts/Geist/variable/Geist-Italic%5Bwght%5D.ttf", "font/ttf"},
  };
  // The type comes from the asset found, not from the request: "/" has no extension and is still
  // text/html.
  for (const auto& [path, type] : cases) EXPECT_EQ(serve_asset(t, path, std::nullopt)->mime_type, type) << path;
}

TEST_F(AssetTableTest, ScriptHashesAreTheDigestsOfTheUncompressedScriptsInKeyOrder) {
  const AssetTable t = built_.table();
  const auto hashes = t.script_hashes();
  ASSERT_EQ(hashes.size(), 2u);  // "/_next/..." sorts before "/app.js"
  EXPECT_EQ(hashes[0], sha256_source_hash("export const x = 1;", 19));
  EXPECT_EQ(hashes[1], sha256_source_hash("console.log('app');", 19));
  // Two quotes, the 7 characters of "sha256-" and 44 of base64 for a 32-byte digest make 53.
  for (const auto h : hashes) EXPECT_EQ(h.size(), 53u);
}

TEST_F(AssetTableTest, PagesGetThePolicyWithScriptAndInlineHashesOnlyWhenOneIsConfigured) {
  const AssetTable t = built_.table();
  const auto inline_hashes = t.inline_script_hashes("/index.html");
  // The page has three script elements, but the one with a src is not inline. The uppercase SCRIPT
  // tag counts like the others.
  ASSERT_EQ(inline_hashes.size(), 2u);
  EXPECT_EQ(inline_hashes[0], sha256_source_hash("window.a=1;", 11));
  EXPECT_EQ(inline_hashes[1], sha256_source_hash("b()", 3));
  EXPECT_TRUE(t.inline_script_hashes("/404.html").empty());

  const std::optional<std::string> csp = "default-src 'self'; script-src 'self'; object-src 'none'";
  auto page = serve_asset(t, "/", csp);
  ASSERT_TRUE(page->content_security_policy);
  const std::string& policy = *page->content_security_policy;
  // The hashes join the existing script-src list straight after 'self', and the directive that
  // follows has to come out unchanged.
  EXPECT_EQ(policy.find("default-src 'self'; script-src 'self' 'sha256-"), 0u) << policy;
  EXPECT_NE(policy.find(std::string(inline_hashes[0])), std::string::npos);
  for (const auto h : t.script_hashes()) EXPECT_NE(policy.find(std::string(h)), std::string::npos);
  EXPECT_TRUE(policy.ends_with("; object-src 'none'")) << policy;
  // A script is not a page, so it gets no policy even when one is configured.
  EXPECT_FALSE(serve_asset(t, "/app.js", csp)->content_security_policy);
}

TEST(AssetTable, PolicyWithoutScriptSrcGetsOne) {
  const std::vector<std::string_view> h{"'sha256-x'"};
  // The trailing semicolon must not lead to an empty directive. In the second case script-src-elem
  // must not be taken for script-src, although it begins with the same text.
  EXPECT_EQ(csp_with_script_hashes("default-src 'self';", h), "default-src 'self'; script-src 'self' 'sha256-x'");
  EXPECT_EQ(csp_with_script_hashes("script-src-elem 'self'", h), "script-src-elem 'self'; script-src 'self' 'sha256-x'");
}

TEST(AssetTable, ThePerfectHashPlacesAWebBuildsWorthOfKeys) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1661; ++i) keys.push_back("/material-icons/icon-" + std::to_string(i * 7919) + ".svg");
  auto index = build_phf_with_key(keys, 0x1234'5678'9abc'def0ULL);
  ASSERT_TRUE(index) << index.error().message;
  // That is 666 numbers, two for each of the 333 buckets given to phf_slot below.
  EXPECT_EQ(index->displacements.size(), 2u * 333u);
  std::vector<bool> seen(keys.size());
  for (std::uint32_t slot = 0; slot < keys.size(); ++slot) {
    // `slots` maps a slot back to the key placed there, and hashing that key has to return the
    // same slot. With 1661 slots, 1661 keys and no key seen twice, every key has exactly one
    // place.
    const std::uint32_t k = index->slots[slot];
    EXPECT_EQ(phf_slot(index->hash_key, index->displacements.data(), 333, 1661, keys[k]), slot);
    EXPECT_FALSE(seen[k]);
    seen[k] = true;
  }
}

TEST(AssetTable, PercentDecodingLeavesBrokenEscapesAlone) {
  EXPECT_EQ(percent_decode("a%20b%5Bc%5d"), "a b[c]");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Neither a pair that is not hexadecimal nor an escape cut off by the end of the text is
  // decoded; both are copied as they stand.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(AssetTable, InlineScriptsAreThoseWithoutSrc) {
  // Only a real src attribute excludes a script: data-src does not. "<scripts>" is a different
  // element, and a line break may follow the tag name.
  const auto s = inline_scripts("<script>a</script><script src=x></script><scripts>no</scripts>"
                                "<script data-src=\"y\">b</script><script\n>c</script>");
  EXPECT_EQ(s, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace framework
