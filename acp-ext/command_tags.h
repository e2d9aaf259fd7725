// Labels for past sessions: a user message that ran a slash command is stored with its markup
// (<command-name>, <command-message> and <command-args> tags); the session lists show the command,
// or the text with the markup taken out, cut to a number of characters.
//
// Thread-safe: the patterns are compiled once on first use and shared read-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace acp_ext {

// The label of `text` (UTF-8), at most `max_chars` characters (never bytes), except that a
// slash-command word found in marked-up text is returned whole. Cannot fail.
std::string extract_command_tags(std::string_view text, std::size_t max_chars);

}  // namespace acp_ext
