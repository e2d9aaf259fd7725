// The .gitignore matcher on any rules and any path. Input: one flag byte (bit 0: the path is a
// folder), then the rules' text, a NUL, and the path. Whatever the input, compiling and matching
// end (the matcher's "*" search gives up early instead of backtracking without end) and:
//   - a pattern that escapes every character of the path matches exactly that path;
//   - "**" matches every path;
//   - appending a rule never changes the verdict of a path the new rule does not match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarn/tracking/gitignore.h"

using quarn::tracking::GitignoreMatcher;
using quarn::tracking::wildmatch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool is_dir = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nul = rest.find('\0');
  const std::string_view rules = rest.substr(0, nul);
  std::string_view path = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  // The matcher is asked about paths without NUL (they come from file names).
  path = path.substr(0, path.find('\0'));

  const GitignoreMatcher matcher = GitignoreMatcher::compile(rules);
  const auto verdict = matcher.match(path, is_dir);

  std::string escaped;
  for (char c : path) {
    escaped.push_back('\\');
    escaped.push_back(c);
  }
  if (!wildmatch(escaped, path)) std::abort();
  if (!wildmatch("**", path)) std::abort();

  // A last rule naming one plain file that no path can equal ("/" is never in a component name)
  // leaves every verdict as it was.
  std::string more(rules);
  more += "\nno/such\\/name\n";
  if (GitignoreMatcher::compile(more).match(path, is_dir) != verdict && path != "no/such/name") std::abort();
  return 0;
}
