/*
 * Compiles a glob into a list of tokens and matches text against it by backtracking with a memo.
 * parse() rejects malformed patterns, so match_from() can rely on well-formed tokens. matches()
 * allocates the memo, and match_from() then recurses one token at a time, each wildcard trying the
 * positions where the rest of the pattern could begin. The options apply only while matching, so
 * one parsed Glob serves different rules.
 */
#include "quarn/framework/glob.h"

#include <fmt/core.h>

namespace framework {
namespace {

// Folds ASCII letters only ('A' 65 becomes 'a' 97); other bytes, including those of UTF-8
// sequences, compare exactly.
char fold(char c, bool case_sensitive) {
  if (!case_sensitive && c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  return c;
}

}  // namespace

base::Result<Glob> Glob::parse(std::string_view pattern) {
  Glob g;
  g.pattern_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '?') {
      g.tokens_.push_back(Token{Kind::AnyChar, 0, false, {}});
      ++i;
    } else if (c == '*') {
      std::size_t n = 0;
      while (i + n < pattern.size() && pattern[i + n] == '*') ++n;
      if (n == 1) {
        g.tokens_.push_back(Token{Kind::AnySequence, 0, false, {}});
        i += 1;
        continue;
      }
      if (n > 2) return base::fail(fmt::format("invalid glob {}: wildcards are either regular `*` or recursive `**`", pattern));
      // Both neighbours must be a slash or an end of the pattern: "a**" fails the first test and
      // "**b" the second.
      const bool start_ok = i == 0 || pattern[i - 1] == '/';
      const bool end_ok = i + 2 == pattern.size() || pattern[i + 2] == '/';
      if (!start_ok || !end_ok)
        return base::fail(fmt::format("invalid glob {}: recursive wildcards must form a single path component", pattern));
      g.tokens_.push_back(Token{Kind::AnyRecursive, 0, false, {}});
      i += 2;
      if (i < pattern.size()) ++i;  // "**/" also consumes its slash
    } else if (c == '[') {
      Token t{Kind::Class, 0, false, {}};
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        t.negated = true;
        ++j;
      }
      // A "]" directly after "[" or "[!" is a member, not the end, so "[]]" matches "]"; escape()
      // depends on this.
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        if (pattern[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char lo = pattern[j];
        char hi = lo;
        // A "-" just before the closing bracket is a literal: "[a-]" gives the single-character
        // ranges a and "-".
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          hi = pattern[j + 2];
          j += 3;
        } else {
          j += 1;
        }
        t.ranges.emplace_back(lo, hi);
      }
      if (!closed) return base::fail(fmt::format("invalid glob {}: unclosed character class", pattern));
      g.tokens_.push_back(std::move(t));
      i = j + 1;
    } else {
      g.tokens_.push_back(Token{Kind::Char, c, false, {}});
      ++i;
    }
  }
  return g;
}

// Wraps each metacharacter in a class of its own, so "a*b" becomes "a[*]b", which parse() reads
// back as literals.
std::string Glob::escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '?' || c == '*' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// One memo cell per pair of token index and text position, with an extra row and column because
// either may stand at its end; -1 means not yet tried.
bool Glob::matches(std::string_view text, const GlobOptions& options) const {
  std::vector<signed char> memo((tokens_.size() + 1) * (text.size() + 1), -1);
  return match_from(0, text, 0, options, memo);
}

bool Glob::match_from(std::size_t ti, std::string_view text, std::size_t pos, const GlobOptions& o,
                      std::vector<signed char>& memo) const {
  // The reference stays valid through the recursion because the memo is never resized. Each pair
  // is worked out once, which keeps patterns with many stars from taking exponential time.
  signed char& m = memo[ti * (text.size() + 1) + pos];
  if (m >= 0) return m == 1;
  bool result = false;
  auto leading_dot = [&](std::size_t p) {
    return o.literal_leading_dot && p < text.size() && text[p] == '.' &&
           (p == 0 || text[p - 1] == '/');
  };
  if (ti == tokens_.size()) {
    result = pos == text.size();
  } else {
    const Token& t = tokens_[ti];
    switch (t.kind) {
      case Kind::Char:
        result = pos < text.size() && fold(text[pos], o.case_sensitive) == fold(t.ch, o.case_sensitive) &&
                 match_from(ti + 1, text, pos + 1, o, memo);
        break;
      case Kind::AnyChar:
        result = pos < text.size() && !(o.literal_separator && text[pos] == '/') && !leading_dot(pos) &&
                 match_from(ti + 1, text, pos + 1, o, memo);
        break;
      case Kind::AnySequence: {
        // Before a protected dot the star may only match nothing, leaving the dot to a later
        // token.
        if (leading_dot(pos)) {
          result = match_from(ti + 1, text, pos, o, memo);
          break;
        }
        for (std::size_t p = pos;; ++p) {
          if (match_from(ti + 1, text, p, o, memo)) {
            result = true;
            break;
          }
          // Tested after the attempt above, so the rest may begin at the slash or at the end of
          // the text, but the run itself cannot cross a slash.
          if (p == text.size() || (o.literal_separator && text[p] == '/')) break;
        }
        break;
      }
      case Kind::AnyRecursive: {
        if (ti + 1 == tokens_.size()) {
          // A trailing "**" takes everything that is left, short of names it may not start.
          result = true;
          for (std::size_t p = pos; p < text.size(); ++p)
            if (leading_dot(p)) result = false;
          break;
        }
        // Zero or more whole components: the rest may start here or after any later "/".
        for (std::size_t p = pos; p <= text.size(); ++p) {
          if ((p == pos || text[p - 1] == '/') && !leading_dot(p) &&
              match_from(ti + 1, text, p, o, memo)) {
            result = true;
            break;
          }
          if (p < text.size() && leading_dot(p)) break;
        }
        break;
      }
      case Kind::Class: {
        if (pos >= text.size() || (o.literal_separator && text[pos] == '/') || leading_dot(pos)) break;
        const char c = fold(text[pos], o.case_sensitive);
        bool in = false;
        // The bounds are folded like the character, so without case sensitivity "[A-C]" accepts
        // "b".
        for (const auto& [lo, hi] : t.ranges)
          if (c >= fold(lo, o.case_sensitive) && c <= fold(hi, o.case_sensitive)) in = true;
        // With "[!a]", "b" gives false != true and goes on, while "a" gives true != true and
        // fails.
        result = in != t.negated && match_from(ti + 1, text, pos + 1, o, memo);
        break;
      }
    }
  }
  m = result ? 1 : 0;
  return result;
}

}  // namespace framework
