/*
 * Readies libgit2, opens repositories, follows a local branch to its upstream and turns libgit2's
 * texts, ids and errors into owned strings. open_repository calls ensure_libgit2 first, so code
 * that starts from an opened repository finds the library ready. Ordinary failures come back as a
 * Status, a Result or a null Reference, whereas a failed library start is thrown. The start-up
 * outcome and the task counter outlive a call and may be used from several threads.
 */
#include "quarn/git/git_frame.h"

#include <fmt/core.h>

#include <mutex>
#include <stdexcept>

#include "base/text.h"

namespace quarn::git {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

void ensure_libgit2() {
  static std::once_flag once;
  static std::string failure;
  // The lambda returns normally even when the start fails, so call_once doesn't run it again. The
  // failure text stays, and each later call throws the same message.
  std::call_once(once, [] {
    const int code = git_libgit2_init();
    if (code < 0) {
      const ::git_error* e = git_error_last();
      failure = fmt::format("couldn't initialize the libgit2 library: {}, error: {}", code,
                            e != nullptr && e->message != nullptr ? e->message : "unknown error");
    }
  });
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::string last_error_text() {
  const ::git_error* e = git_error_last();
  if (e == nullptr || e->message == nullptr || e->message[0] == '\0') return "an unknown git error occurred";
  return base::lossy_utf8(e->message);
}

// A std::string may hold a NUL, but readers of c_str() stop there: a path of 'a', NUL, 'b' would
// be taken as 'a'.
base::Status check_no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::fail(std::string(kNulText));
  return {};
}

base::Result<Repository> open_repository(const std::string& path) {
  ensure_libgit2();
  if (auto s = check_no_nul(path); !s) return std::unexpected(s.error());
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return base::fail(libgit2_error());
  return Repository(raw);
}

std::string oid_text(const git_oid& id) {
  // git_oid_tostr also writes a terminating NUL, which needs the extra byte and is left out of the
  // result.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return std::string(buf, GIT_OID_HEXSZ);
}

Reference branch_upstream(git_repository* repo, git_reference* branch) {
  constexpr std::string_view heads = "refs/heads/";
  const std::string_view full = git_reference_name(branch);
  if (!full.starts_with(heads)) return nullptr;
  git_config* config_raw = nullptr;
  // git_config_get_string hands out pointers into the config, which libgit2 allows on a snapshot
  // but not on a live config.
  if (git_repository_config_snapshot(&config_raw, repo) < 0) return nullptr;
  const Config config(config_raw);
  const std::string section = fmt::format("branch.{}.", full.substr(heads.size()));
  const auto value = [&](const std::string& key) -> std::optional<std::string> {
    const char* text = nullptr;
    if (git_config_get_string(&text, config.get(), key.c_str()) < 0 || text == nullptr || *text == '\0') {
      return std::nullopt;
    }
    return std::string(text);
  };
  const auto remote = value(section + "remote");
  const auto merge = value(section + "merge");
  if (!remote || !merge) return nullptr;

  struct Search {
    const std::string& merge;
    std::optional<std::string> upstream;
  } search{*merge, std::nullopt};
  if (*remote == ".") {
    search.upstream = *merge;
  } else {
    const std::string key = fmt::format("remote.{}.fetch", *remote);
    // It captures nothing, so that the lambda converts to libgit2's C callback; its state travels
    // through the payload, and a nonzero return ends the loop.
    const auto each = [](const git_config_entry* entry, void* payload) -> int {
      auto& s = *static_cast<Search*>(payload);
      if (entry->value == nullptr || entry->value[0] == '^') return 0;  // a negative refspec maps nothing
      git_refspec* spec = nullptr;
      if (git_refspec_parse(&spec, entry->value, 1) < 0) return 0;
      if (git_refspec_src_matches(spec, s.merge.c_str()) != 0) {
        git_buf out = GIT_BUF_INIT;
        if (git_refspec_transform(&out, spec, s.merge.c_str()) == 0) s.upstream.emplace(out.ptr, out.size);
        git_buf_dispose(&out);
      }
      git_refspec_free(spec);
      return s.upstream ? 1 : 0;  // the first refspec that takes the merge ref decides
    };
    git_config_get_multivar_foreach(config.get(), key.c_str(), nullptr, each, &search);
  }
  if (!search.upstream) return nullptr;
  git_reference* upstream = nullptr;
  if (git_reference_lookup(&upstream, repo, search.upstream->c_str()) < 0) return nullptr;
  return Reference(upstream);
}

std::optional<std::string> utf8_or_none(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string value(text);
  // lossy_utf8 replaces invalid bytes, so a text it changes was not valid.
  if (base::lossy_utf8(value) != value) return std::nullopt;
  return value;
}

namespace detail {

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

std::string panic_text(std::uint64_t id, std::exception_ptr error) {
  // Rethrowing is how the message is reached; a null pointer or an exception not derived from
  // std::exception falls through to the text without one.
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return fmt::format("task {} panicked with message {}", id, quoted(e.what()));
    } catch (...) {
    }
  }
  return fmt::format("task {} panicked", id);
}

}  // namespace detail
}  // namespace quarn::git
