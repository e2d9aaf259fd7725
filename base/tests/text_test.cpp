/*
 * Runs tables of byte strings through the UTF-8 helpers and compares the exact bytes, counts or
 * lengths they return. The helpers share one decoding step that yields either a whole character or
 * a maximal invalid subpart, so the tables probe the same boundaries from several sides:
 * truncation, stray bytes and second bytes out of range.
 */
#include "base/text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// U+FFFD encoded in UTF-8, three bytes for each replacement.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(kFffd);
  return out;
}

struct LossyCase {
  const char* label;
  std::string in;
  std::string out;
};

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  // Literals are split where a hex digit follows an escape: "\xC2" "b" written as one literal
  // would read the b as part of the escape. In the standard example F1 80 80, E1 80 and C2 are
  // three subparts, hence three replacements before the b. E0 80 80 also gives three, since 80 is
  // below the A0 that E0 requires next: the lead fails alone and each 80 is then a stray byte.
  const LossyCase cases[] = {
      {"valid text unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80 e\xCC\x81", "caf\xC3\xA9 \xF0\x9F\x98\x80 e\xCC\x81"},
      {"empty", "", ""},
      // The example of the Unicode standard: a truncated 4-byte and 3-byte sequence, a lead
      // byte without continuation, stray continuation bytes.
      {"standard example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
      {"overlong two-byte form", "\xC0\x80", fffd(2)},
      {"overlong three-byte form", "\xE0\x80\x80", fffd(3)},
      {"encoded surrogate", "\xED\xA0\x80", fffd(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"byte never used", "x\xF5y\xFF", "x" + fffd(1) + "y" + fffd(1)},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + fffd(1)},
      {"truncated before ASCII", "\xE2\x82z", fffd(1) + "z"},
      {"largest scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::lossy_utf8(c.in), c.out) << c.label;
}

TEST(CountChars, CountsScalarValues) {
  struct Case {
    std::string text;
    std::size_t chars;
  };
  // In the last row the a is one step and F0 9F 98 a single invalid step of three bytes, which
  // makes 2.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},                      // precomposed e acute
      {"e\xCC\x81", 2},                     // e + combining acute: two scalar values
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2},  // four-byte characters
      {"\xE2\x82\xAC" "1", 2},
      {"a\xF0\x9F\x98", 2},                 // an invalid tail counts as its replacement would
  };
  for (const auto& c : cases) EXPECT_EQ(base::count_chars(c.text), c.chars) << c.text;
}

TEST(CutChars, KeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string cut;
  };
  // A character here is a scalar value, not what a reader sees as one letter: cutting e plus
  // combining acute to 1 leaves the bare e.
  const Case cases[] = {
      {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98\x80" "b", 1, "a"},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
      {"e\xCC\x81x", 1, "e"},
      {"e\xCC\x81x", 2, "e\xCC\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::cut_chars(c.text, c.n), c.cut) << c.text << " " << c.n;

  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte.append("\xC3\xA9");
  // 200 characters of two bytes each are 400 of the 600 bytes; a limit counted in bytes would have
  // stopped at 200.
  EXPECT_EQ(base::cut_chars(two_byte, 200).size(), 400u);
}

TEST(TrimWhiteSpace, StripsEveryWhiteSpaceCharacterAtBothEnds) {
  // Every White_Space character, each on its own at both ends.
  const std::string spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0",
                                "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                "\xE3\x80\x80"};
  for (const auto& s : spaces) {
    // The doubled character at the end makes the backward scan repeat, and the space inside "a b"
    // must survive. PrintToString keeps invisible characters readable in a failure message.
    EXPECT_EQ(base::trim_white_space(s + "a b" + s + s), "a b") << testing::PrintToString(s);
  }
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // For "x" followed by A0, the backward scan steps over A0 to the x, which decodes as one byte
  // and does not reach the end, so trimming stops there.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B"},  // zero width space is not White_Space
      {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},                          // nor is U+180E
      {"  /compact\n", "/compact"},
      {" \xE3\x80\x80\xC3\xA9\xE3\x80\x80 ", "\xC3\xA9"},
      {" x\xA0", "x\xA0"},  // a stray byte is not a no-break space
      {"\xE2\x80 ", "\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

}  // namespace

namespace {

struct TailCase {
  const char* label;
  std::string in;
  std::size_t tail;
};

TEST(IncompleteUtf8Tail, HoldsBackOnlyTheStartOfACutCharacter) {
  // With E4 B8 AD E6 96 the scan starts at the third byte, skips AD as no lead, and finds that E6
  // 96 runs to the end unfinished: 2. With E0 80 the lead fails after one byte, short of the end,
  // so nothing is held back.
  const TailCase cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 0},
      {"whole characters", "\xE4\xB8\xAD\xF0\x9F\x98\x80", 0},
      {"lead of a two-byte character", "a\xC3", 1},
      {"one of three bytes", "ab\xE4", 1},
      {"two of three bytes", "a\xE4\xB8", 2},
      {"three of four bytes", "\xF0\x9F\x98", 3},
      {"cut right after a whole character", "\xE4\xB8\xAD\xE6\x96", 2},
      {"stray continuation byte", "a\x80", 0},
      {"lead followed by ASCII", "\xE4x", 0},
      {"second byte out of range for the lead", "\xE0\x80", 0},
      {"never a lead byte", "a\xFF", 0},
      {"overlong lead", "a\xC0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(base::incomplete_utf8_tail(c.in), c.tail) << c.label;
}

}  // namespace
