// A matcher for the rules of one ".gitignore" file, with git's own pattern semantics.
//
// The change tracking reads the ".gitignore" at a workspace's root and asks it about single paths
// below that root. Debian packages no maintained C++ library for this (libgit2 answers only for a
// whole repository, with every exclude file and the global one mixed in), so the rules are ours,
// written after git's documented behaviour and checked against `git check-ignore --no-index`:
//   - blank lines and lines starting with "#" hold no rule; "\#" and "\!" start a literal;
//   - trailing blanks are dropped unless escaped with a backslash; a trailing CR is dropped;
//   - "!" re-includes what an earlier rule excluded; the last rule that matches decides;
//   - a trailing "/" makes the rule match folders only;
//   - a rule with a "/" at its start or in its middle is anchored at the root and matched against
//     the whole relative path; one without matches the last component at any depth;
//   - "*", "?" and "[...]" (ranges, "!"/"^" negation, "[:class:]") never match a "/"; a leading
//     "**/", a trailing "/**" and an inner "/**/" span any number of folders; "\" escapes.
// Matching is case-sensitive, as git's default on Linux.
//
// One path is tested as it stands: a file below an ignored folder is not ignored by this matcher
// unless a rule names the file itself (a scan never enters the ignored folder anyway).
//
// Thread safety: a matcher is immutable once built; share it freely between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarn::tracking {

class GitignoreMatcher {
 public:
  // What the rules say about one path.
  enum class Verdict { none, ignored, included };

  // Compiles the rules of a file's text. Never fails: git rejects no line either.
  static GitignoreMatcher compile(std::string_view text);
  // Reads and compiles the file at `path`; fails with the system's error text when it cannot be
  // read.
  static base::Result<GitignoreMatcher> from_file(const std::string& path);

  // `relative` is the path below the root with "/" between components, without a leading "/".
  Verdict match(std::string_view relative, bool is_dir) const;

  std::size_t rule_count() const { return rules_.size(); }

 private:
  struct Rule {
    std::string pattern;  // without "!", the trailing "/" and a leading "/"
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the rule: matched against the last component
  };
  std::vector<Rule> rules_;
};

// git's wildmatch with WM_PATHNAME: "*" and "?" stop at "/", "**" spans folders where it stands
// alone between slashes. Exposed for its tests.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace quarn::tracking
