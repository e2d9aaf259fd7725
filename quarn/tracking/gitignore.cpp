#include "quarn/tracking/gitignore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

namespace quarn::tracking {

namespace {

enum class Wild { match, no_match, abort_all, abort_to_starstar };

bool char_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  known = false;
  return false;
}

// One pattern against one text. Both strings end in a NUL that is not part of them (std::string
// guarantees it); the walk reads it as the end marker, as git's C code does.
//
// A pattern with several "*" can reach the same pattern and text positions along many roads ("**/"
// repeated against a deep path takes exponential time when searched afresh each time), so with two
// or more stars each answer is remembered by its positions: the answer depends on nothing else.
// The answers sit in one table indexed by both positions (a byte each, 0 for none yet), or, for a
// pattern and text too long for that, in a map.
struct Walk {
  const char* pattern_start;
  const char* text_start;
  std::size_t text_size;
  std::vector<std::uint8_t>* table;                // (pattern size + 1) x (text size + 1), or null
  std::unordered_map<std::uint64_t, Wild>* seen;  // null when the pattern has fewer than two stars
};

constexpr std::size_t kMaxTable = std::size_t{1} << 22;

Wild do_wild_afresh(const Walk& walk, const char* p, const char* text);

Wild do_wild(const Walk& walk, const char* p, const char* text) {
  if (walk.table == nullptr && walk.seen == nullptr) return do_wild_afresh(walk, p, text);
  const auto key = static_cast<std::uint64_t>(p - walk.pattern_start) * (walk.text_size + 1) +
                   static_cast<std::uint64_t>(text - walk.text_start);
  if (walk.table != nullptr) {
    auto& slot = (*walk.table)[key];
    if (slot != 0) return static_cast<Wild>(slot - 1);
    const Wild answer = do_wild_afresh(walk, p, text);
    (*walk.table)[key] = static_cast<std::uint8_t>(static_cast<int>(answer) + 1);
    return answer;
  }
  if (const auto it = walk.seen->find(key); it != walk.seen->end()) return it->second;
  const Wild answer = do_wild_afresh(walk, p, text);
  walk.seen->emplace(key, answer);
  return answer;
}

Wild do_wild_afresh(const Walk& walk, const char* p, const char* text) {
  const char* const pattern_start = walk.pattern_start;
  for (; *p != '\0'; ++text, ++p) {
    unsigned char p_ch = static_cast<unsigned char>(*p);
    const unsigned char t_ch = static_cast<unsigned char>(*text);
    if (t_ch == '\0' && p_ch != '*') return Wild::abort_all;
    switch (p_ch) {
      case '\\':
        // A backslash takes the next character literally.
        p_ch = static_cast<unsigned char>(*++p);
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return Wild::no_match;
        continue;
      case '?':
        if (t_ch == '/') return Wild::no_match;
        continue;
      case '*': {
        bool match_slash = false;
        if (*++p == '*') {
          const char* prev_p = p - 2;
          while (*++p == '*') {
          }
          if ((prev_p < pattern_start || *prev_p == '/') &&
              (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may also stand for no folder at all.
            if (p[0] == '/' && do_wild(walk, p + 1, text) == Wild::match) return Wild::match;
            match_slash = true;
          }
        }
        if (*p == '\0') {
          // A trailing "**" takes everything; a trailing "*" only what has no further "/".
          if (!match_slash && std::strchr(text, '/') != nullptr) return Wild::no_match;
          return Wild::match;
        }
        if (!match_slash && *p == '/') {
          // One "*" before a "/" takes the rest of one component.
          const char* slash = std::strchr(text, '/');
          if (slash == nullptr) return Wild::no_match;
          text = slash;
          break;  // the loop steps over both slashes
        }
        for (unsigned char c = t_ch;; c = static_cast<unsigned char>(*++text)) {
          if (c == '\0') break;
          const Wild matched = do_wild(walk, p, text);
          if (matched != Wild::no_match) {
            if (!match_slash || matched != Wild::abort_to_starstar) return matched;
          } else if (!match_slash && c == '/') {
            return Wild::abort_to_starstar;
          }
        }
        return Wild::abort_all;
      }
      case '[': {
        p_ch = static_cast<unsigned char>(*++p);
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = static_cast<unsigned char>(*++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        do {
          if (p_ch == '\0') return Wild::abort_all;
          if (p_ch == '\\') {
            p_ch = static_cast<unsigned char>(*++p);
            if (p_ch == '\0') return Wild::abort_all;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && p[1] != '\0' && p[1] != ']') {
            p_ch = static_cast<unsigned char>(*++p);
            if (p_ch == '\\') {
              p_ch = static_cast<unsigned char>(*++p);
              if (p_ch == '\0') return Wild::abort_all;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range does not start another
          } else if (p_ch == '[' && p[1] == ':') {
            const char* s = p += 2;
            while (*p != '\0' && *p != ']') ++p;
            if (*p == '\0') return Wild::abort_all;
            const auto len = p - s - 1;
            if (len < 0 || p[-1] != ':') {
              // No ":]": the "[" is an ordinary member.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            bool known = false;
            if (char_class(std::string_view(s, static_cast<std::size_t>(len)), t_ch, known)) matched = true;
            if (!known) return Wild::abort_all;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = static_cast<unsigned char>(*++p)) != ']');
        if (matched == negated || t_ch == '/') return Wild::no_match;
        continue;
      }
    }
  }
  return *text != '\0' ? Wild::no_match : Wild::match;
}

// Drops trailing blanks that no backslash protects.
std::string_view trim_trailing_blanks(std::string_view line) {
  std::size_t keep = line.size();
  std::size_t last_blank = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_blank == std::string_view::npos) last_blank = i;
    } else if (line[i] == '\\') {
      if (++i == line.size()) return line;
      last_blank = std::string_view::npos;
    } else {
      last_blank = std::string_view::npos;
    }
  }
  if (last_blank != std::string_view::npos) keep = last_blank;
  return line.substr(0, keep);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  const std::string p(pattern);
  const std::string t(text);
  std::size_t star_runs = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') ++i;
    else if (p[i] == '*' && (i == 0 || p[i - 1] != '*')) ++star_runs;
  }
  std::vector<std::uint8_t> table;
  std::unordered_map<std::uint64_t, Wild> seen;
  Walk walk{p.c_str(), t.c_str(), t.size(), nullptr, nullptr};
  if (star_runs >= 2) {
    const std::size_t cells = (p.size() + 1) * (t.size() + 1);
    if (cells <= kMaxTable) {
      table.assign(cells, 0);
      walk.table = &table;
    } else {
      walk.seen = &seen;
    }
  }
  return do_wild(walk, p.c_str(), t.c_str()) == Wild::match;
}

GitignoreMatcher GitignoreMatcher::compile(std::string_view text) {
  GitignoreMatcher out;
  // A byte-order mark at the start is not part of the first rule.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_blanks(line);
    if (line.empty()) continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    rule.basename_only = line.find('/') == std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;  // "/" or "!/" alone names nothing
    rule.pattern = std::string(line);
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

base::Result<GitignoreMatcher> GitignoreMatcher::from_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto os_error = [](int err) {
    return base::fail(fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err));
  };
  if (fd < 0) return os_error(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return compile(text);
}

GitignoreMatcher::Verdict GitignoreMatcher::match(std::string_view relative, bool is_dir) const {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  while (relative.ends_with('/')) relative.remove_suffix(1);
  if (relative.empty()) return Verdict::none;
  const auto slash = relative.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->basename_only ? wildmatch(it->pattern, base) : wildmatch(it->pattern, relative);
    if (hit) return it->negated ? Verdict::included : Verdict::ignored;
  }
  return Verdict::none;
}

}  // namespace quarn::tracking
