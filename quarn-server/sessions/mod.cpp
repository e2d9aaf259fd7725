/*
 * Joins the session lists of the three agents' stores into one list. Both listings work alike: a
 * helper turns the home folder into a store's folder, that store's discover function returns its
 * entries, and the joined list is sorted once at the end. Claude's entries go in first, then
 * Gemini's, then Codex's, and this decides the order of entries with equal times.
 */
#include "quarn-server/sessions/mod.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "quarn-server/logging.h"
#include "quarn-server/sessions/claude.h"
#include "quarn-server/sessions/codex.h"
#include "quarn-server/sessions/common.h"
#include "quarn-server/sessions/gemini.h"

namespace quarn_server::sessions {

base::Result<SizeAndTime> file_size_and_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(os_error_text(errno));
  // A time of 0 passes and -1 fails, so the text made below has no minus sign. Fractions of a
  // second are dropped.
  if (st.st_mtim.tv_sec < 0) return base::fail("second time provided was later than self");
  return SizeAndTime{static_cast<std::uint64_t>(st.st_size), fmt::format("{}", st.st_mtim.tv_sec)};
}

void sort_listing(std::vector<SessionListEntry>& entries) {
  // Digit texts of equal length order as their numbers do: "1700000001" comes before "1700000000".
  std::stable_sort(entries.begin(), entries.end(), [](const SessionListEntry& a, const SessionListEntry& b) {
    return a.last_modified > b.last_modified;
  });
}

namespace {

// For the log only. The quotes keep an empty agent type, Some(""), apart from an absent one, None.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

// Moves the entries out of from, so a caller must not read them afterwards.
void append(std::vector<SessionListEntry>& to, std::vector<SessionListEntry>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::vector<SessionListEntry> list_sessions_for_project(const Home& home, const std::string& project_path,
                                                        const std::optional<std::string>& agent_type) {
  auto log = target_logger("quarn_server::sessions");
  SPDLOG_LOGGER_INFO(log, "🔍 [list_sessions_for_project] Called with project_path: {}, agent_type: {}", project_path,
                     debug_optional(agent_type));
  // Guards the dereferences below: *agent_type is reached only when all is false. For "codex" the
  // three flags become false, false, true.
  const bool all = !agent_type.has_value();
  const bool claude = all || *agent_type == "claude-code";
  const bool gemini = all || *agent_type == "gemini-cli";
  const bool codex = all || *agent_type == "codex";
  std::vector<SessionListEntry> entries;
  if (claude) {
    auto found = discover_claude_sessions_for_project(claude_projects_dir(home), project_path);
    SPDLOG_LOGGER_INFO(log, "📦 [list_sessions_for_project] Found {} Claude sessions", found.size());
    append(entries, std::move(found));
  }
  if (gemini) {
    auto found = discover_gemini_sessions_for_project(gemini_tmp_dir(home), project_path);
    SPDLOG_LOGGER_INFO(log, "📦 [list_sessions_for_project] Found {} Gemini sessions", found.size());
    append(entries, std::move(found));
  }
  if (codex) {
    auto found = discover_codex_sessions_for_project(codex_sessions_dir(home), project_path);
    SPDLOG_LOGGER_INFO(log, "📦 [list_sessions_for_project] Found {} Codex sessions", found.size());
    append(entries, std::move(found));
  }
  sort_listing(entries);
  SPDLOG_LOGGER_INFO(log, "✅ [list_sessions_for_project] Returning {} total sessions", entries.size());
  return entries;
}

std::vector<SessionListEntry> list_sessions_all(const Home& home) {
  std::vector<SessionListEntry> entries = discover_claude_sessions(claude_projects_dir(home));
  append(entries, discover_gemini_sessions(gemini_tmp_dir(home)));
  append(entries, discover_codex_sessions(codex_sessions_dir(home)));
  sort_listing(entries);
  return entries;
}

}  // namespace quarn_server::sessions
