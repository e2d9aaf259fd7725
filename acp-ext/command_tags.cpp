/*
 * Derives a label from message text by trying sources in a fixed order. The content of a closed
 * name tag wins, even when blank; next comes the first slash word of a text with markup, then that
 * text with its tags stripped. Text without markup, or with nothing left after stripping, is cut
 * just as it came in.
 */
#include "acp-ext/command_tags.h"

#include <re2/re2.h>

#include <optional>

#include "base/text.h"

namespace acp_ext {
namespace {

struct Patterns {
  // "." is compiled to match line breaks too ([\s\S] in the original patterns).
  static RE2::Options options() {
    RE2::Options o;
    o.set_dot_nl(true);
    o.set_log_errors(false);
    return o;
  }
  RE2 command_name{R"(<command-name>([\s\S]*?)</command-name>)", options()};
  RE2 slash_command{R"(/[a-z]+)", options()};
  RE2 command_message{R"(<command-message>[\s\S]*?</command-message>)", options()};
  RE2 command_name_open{R"(<command-name>[\s\S]*)", options()};
  RE2 command_args{R"(<command-args>[\s\S]*?</command-args>)", options()};
  RE2 command_args_open{R"(<command-args>[\s\S]*)", options()};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::string cut(std::string_view text, std::size_t max_chars) {
  return std::string(base::cut_chars(text, max_chars));
}

// The first slash command word that is not the slash of a closing tag ("</command-name>" and its
// kin would otherwise read as the word "command").
std::optional<std::string_view> find_slash_command(std::string_view text, const RE2& pattern) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::size_t start = 0;
  while (start <= text.size() &&
         pattern.Match(input, start, text.size(), RE2::UNANCHORED, &match, 1)) {
    // The match points into `text` itself, so the pointer difference is an offset in the whole
    // text, not one counted from `start`.
    std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    if (at == 0 || text[at - 1] != '<') return std::string_view(match.data(), match.size());
    // Resuming just past the slash drops this hit: in "</command-name>" the slash is at 1, so the
    // search goes on from 2.
    start = at + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string extract_command_tags(std::string_view text, std::size_t max_chars) {
  const Patterns& p = patterns();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece command;
  if (RE2::PartialMatch(input, p.command_name, &command)) {
    return cut(base::trim_white_space(std::string_view(command.data(), command.size())), max_chars);
  }
  bool has_markup = text.find("<command-message>") != std::string_view::npos ||
                    text.find("<command-name>") != std::string_view::npos ||
                    text.find("<command-args>") != std::string_view::npos;
  if (has_markup) {
    if (auto slash = find_slash_command(text, p.slash_command)) return std::string(*slash);
    std::string cleaned(text);
    for (char& c : cleaned) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    RE2::GlobalReplace(&cleaned, p.command_message, "");
    RE2::GlobalReplace(&cleaned, p.command_name_open, "");
    // Closed args pairs go before the open form, which deletes to the end of the text: run first,
    // that one would turn "<command-args>x y</command-args>  the rest " into nothing instead of
    // "the rest".
    RE2::GlobalReplace(&cleaned, p.command_args, "");
    RE2::GlobalReplace(&cleaned, p.command_args_open, "");
    std::string_view trimmed = base::trim_white_space(cleaned);
    if (!trimmed.empty()) return cut(trimmed, max_chars);
  }
  return cut(text, max_chars);
}

}  // namespace acp_ext
