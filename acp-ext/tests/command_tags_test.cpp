/*
 * Checks labels against a table of inputs and limits, then checks separately that the limit counts
 * characters. The table rows reach the different exits of extract_command_tags: closed name tag,
 * slash word, stripped text and text returned as it came.
 */
#include "acp-ext/command_tags.h"

#include <gtest/gtest.h>

namespace acp_ext {
namespace {

TEST(ExtractCommandTags, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // Longer than the limit of 200 in the row that uses it, so the cut shows.
  const std::string long_name(250, 'x');
  // In the row with line breaks, CR and LF each become a space, so "a\r\nb" gives two spaces
  // between the letters.
  const Case cases[] = {
      {"plain text is only cut, not trimmed", "  hello  ", 200, "  hello  "},
      {"plain text cut", "abcdef", 3, "abc"},
      {"closed name tag, trimmed", "before <command-name>\n  /review \r\n</command-name> after", 200, "/review"},
      {"empty name tag gives empty", "x<command-name> \t </command-name>y", 200, ""},
      {"first of two name tags", "<command-name>/a</command-name><command-name>/b</command-name>", 200, "/a"},
      {"name content cut after trimming", "<command-name>  " + long_name + "</command-name>", 200,
       std::string(200, 'x')},
      {"open args tag, no slash: prefix kept", "keep this <command-args>dropped", 200, "keep this"},
      {"open name tag only, no slash: input returned", "<command-name>abc", 200, "<command-name>abc"},
      {"open name tag with a command after it", "<command-name>/compact and more", 200, "/compact"},
      {"closing tags are not commands: message removed",
       "<command-message>running</command-message>\nhello\nthere", 200, "hello there"},
      {"closed args tag removed", "<command-args>x y</command-args>  the rest ", 200, "the rest"},
      {"line breaks become spaces", "a\r\nb<command-args>", 200, "a  b"},
      {"slash command elsewhere wins", "see /help <command-message>m</command-message>", 200, "/help"},
      {"upper case is not a command word", "/Help <command-args>", 200, "/Help"},
      {"a slash command word is returned whole, past the limit", "<command-args>x</command-args> /compact", 3,
       "/compact"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which row failed.
    EXPECT_EQ(extract_command_tags(c.text, c.max), c.expected) << c.name;
  }
}

TEST(ExtractCommandTags, CountsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";  // é, two bytes each
  auto label = extract_command_tags(text, 200);
  // 200 characters of two bytes make 400 of the 600 bytes built; a limit counted in bytes would
  // leave 200.
  EXPECT_EQ(label.size(), 400u);
  EXPECT_EQ(label, text.substr(0, 400));
}

}  // namespace
}  // namespace acp_ext
