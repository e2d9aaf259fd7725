// Text helpers over UTF-8: repairing bytes of unknown origin, counting and cutting by characters
// (Unicode scalar values, never bytes), and trimming Unicode white space. Labels, titles and log
// excerpts are cut to a number of characters; cutting bytes would split a character and leave
// invalid UTF-8 behind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Valid UTF-8 unchanged; every maximal invalid subpart (the longest prefix of a well-formed
// sequence that cannot be completed, or one stray byte) becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values. Input that is not valid UTF-8 counts as lossy_utf8 would
// render it: one per replacement character.
std::size_t count_chars(std::string_view utf8);

// The length (0 to 3) of the end of `bytes` that is the start of a well-formed character cut off
// by the end of the buffer: what a reader of a byte stream keeps back until the next chunk
// completes it. Invalid bytes at the end are not held back; they are faults, not a cut.
std::size_t incomplete_utf8_tail(std::string_view bytes) noexcept;

// The first n scalar values (all of them when there are fewer); never splits a character.
std::string_view cut_chars(std::string_view utf8, std::size_t n);

// Strips every character with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view utf8);

namespace utf8 {
// The bytes starting at text[i] (i < text.size()): either one well-formed character (valid, 1 to 4
// bytes) or one maximal invalid subpart (not valid, 1 to 3 bytes). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
struct Sequence {
  std::size_t length;
  bool valid;
};
Sequence sequence_at(std::string_view text, std::size_t i) noexcept;
}  // namespace utf8

}  // namespace base
