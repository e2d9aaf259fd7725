// Glob patterns as the permission system uses them: window labels ("*", "main"), URL patterns
// ("https://*") and file-system scopes ("$HOME/**/*"). `?` is one character, `*` any run of
// characters, `**` (a whole path component) any run of components, `[...]` / `[!...]` a class.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace framework {

struct GlobOptions {
  bool case_sensitive = true;
  bool literal_separator = false;    // `*`, `?` and classes never match "/"
  bool literal_leading_dot = false;  // wildcards never match a "." that begins a name
};

class Glob {
 public:
  static base::Result<Glob> parse(std::string_view pattern);
  bool matches(std::string_view text, const GlobOptions& options = {}) const;
  const std::string& pattern() const { return pattern_; }
  // `text` with every glob metacharacter made literal.
  static std::string escape(std::string_view text);

 private:
  enum class Kind { Char, AnyChar, AnySequence, AnyRecursive, Class };
  struct Token {
    Kind kind;
    char ch = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  bool match_from(std::size_t ti, std::string_view text, std::size_t pos, const GlobOptions& o,
                  std::vector<signed char>& memo) const;

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace framework
