/*
 * Checks the glob matcher that window labels, URL patterns and path scopes share. A pattern is
 * parsed first, and the parsed glob is then asked about texts under options that say whether
 * wildcards may cross a slash and whether a leading dot must be spelled out. Parsing can fail, so
 * the tests that go on to match assert its result first.
 */
#include "quarn/framework/glob.h"

#include <gtest/gtest.h>

namespace framework {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool literal_separator;
  bool expected;
};

TEST(Glob, MatchesTheWayScopesAndLabelsUseIt) {
  const Case cases[] = {
      // window labels: no path rules
      {"*", "main", false, true},
      {"*", "NewWindow-1b4e28ba-2fa1-11d2-883f-0016d3cca427", false, true},
      {"main", "main", false, true},
      {"main", "main2", false, false},
      {"main", "Main", false, false},
      // URL patterns
      {"https://*", "https://example.com/a/b?c", false, true},
      {"https://*", "ftp://example.com/", false, false},
      {"mailto:*", "mailto:someone@example.com", false, true},
      {"http://*", "https://example.com", false, false},
      // path scopes
      {"/home/u/**/*", "/home/u/a.txt", true, true},
      {"/home/u/**/*", "/home/u/.config/quarn/x.json", true, true},
      {"/home/u/**/*", "/home/u", true, false},
      {"/home/u/**/*", "/home/user/a.txt", true, false},
      {"/home/u/.ssh/**", "/home/u/.ssh/id_ed25519", true, true},
      {"/home/u/.ssh/**", "/home/u/.sshx/id", true, false},
      {"/tmp/**", "/tmp/a/b/c", true, true},
      {"/tmp/*", "/tmp/a/b", true, false},
      {"/tmp/*", "/tmp/a/b", false, true},
      {"**", "/any/where/at/all", true, true},
      {"D:/**", "D:/work/x", true, true},
      {"D:/**", "H:/work/x", true, false},
      {"/a/?.txt", "/a/b.txt", true, true},
      {"/a/?.txt", "/a//.txt", true, false},
      {"/a/[bc].txt", "/a/c.txt", true, true},
      {"/a/[!bc].txt", "/a/c.txt", true, false},
      {"/a/[a-z]x", "/a/qx", true, true},
      {"/p[[]1]/*", "/p[1]/f", true, true},
  };
  for (const auto& c : cases) {
    auto g = Glob::parse(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    GlobOptions o;
    o.literal_separator = c.literal_separator;
    EXPECT_EQ(g->matches(c.text, o), c.expected) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, LeadingDotsNeedALiteralDotOnlyWhenAskedFor) {
  auto g = Glob::parse("/home/u/**/*");
  ASSERT_TRUE(g);
  GlobOptions o;
  o.literal_separator = true;
  EXPECT_TRUE(g->matches("/home/u/.config/x", o));
  // Wildcards alone cover the dot of `.config`, so this option turns the match above into a
  // refusal.
  o.literal_leading_dot = true;
  EXPECT_FALSE(g->matches("/home/u/.config/x", o));
  EXPECT_TRUE(g->matches("/home/u/config/x", o));
}

TEST(Glob, EscapedTextMatchesOnlyItself) {
  const std::string odd = "/home/we*ird[1]?";
  auto g = Glob::parse(Glob::escape(odd) + "/**");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->matches(odd + "/f"));
  EXPECT_FALSE(g->matches("/home/weXird1x/f"));
}

TEST(Glob, MalformedPatternsAreRejected) {
  // `**` has to fill a whole path component, three stars are no wildcard, and a bracket must be
  // closed.
  for (const char* p : {"/a/b**", "/a/***/b", "/a/[bc", "**x"}) EXPECT_FALSE(Glob::parse(p)) << p;
}

}  // namespace
}  // namespace framework
