/*
 * Summarises Codex rollout files into session list entries, one for each file that can be used.
 * Both listings collect the paths first and then have each file summarised by
 * extract_codex_session_info; the project listing also drops entries whose recorded working folder
 * differs from the one asked for. The summary is gathered in a single pass over the file's JSON
 * lines, with the file name as a second source for the session id. Nothing is kept between calls,
 * so each listing reads the files anew.
 */
#include "quarn-server/sessions/codex.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-ext/command_tags.h"
#include "base/text.h"
#include "quarn-server/logging.h"
#include "quarn-server/sessions/common.h"
#include "quarn-server/sessions/mod.h"

namespace quarn_server::sessions {
namespace {

constexpr std::size_t kRolloutBuffer = 8192;

auto codex_log() { return target_logger("quarn_server::sessions::codex"); }

// Gives null for a missing key and also for a value that is no object, so lookups can be chained
// without type checks. The pointer refers into `object` and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent: {"id": 7} gives no text for "id".
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// "rollout-1.jsonl" passes, while "notes.jsonl" and "rollout-1.txt" do not. A .jsonl name that is
// not UTF-8 passes whatever its prefix.
bool is_rollout_name(std::string_view name) {
  if (name_extension(name) != std::optional<std::string_view>("jsonl")) return false;
  return !valid_utf8(name) || name.starts_with("rollout-");
}

// Gives the length only, which keeps the user's words out of the log.
std::string chars_of(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({} chars)", base::count_chars(*text)) : std::string("None");
}
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

void walk_rollouts(const std::filesystem::path& dir, bool log_skips,
                   const std::function<void(const std::filesystem::path&)>& take) {
  auto log = codex_log();
  walk_files(dir, [&](const std::filesystem::path& path, std::string_view name) {
    // Tested ahead of is_rollout_name so that only .jsonl files with another prefix are logged as
    // skipped; other files are passed over silently.
    if (name_extension(name) != std::optional<std::string_view>("jsonl")) return;
    if (!is_rollout_name(name)) {
      if (log_skips) SPDLOG_LOGGER_DEBUG(log, "⏭️ [discover_codex_sessions] Skipping non-rollout file: {}", name);
      return;
    }
    take(path);
  });
}

}  // namespace

// Without a home folder the path is relative, .codex/sessions below the process's working folder.
std::filesystem::path codex_sessions_dir(const Home& home) {
  return (home ? *home : std::filesystem::path()) / ".codex" / "sessions";
}

std::vector<acp_ext::SessionListEntry> discover_codex_sessions(const std::filesystem::path& sessions_dir) {
  std::vector<acp_ext::SessionListEntry> out;
  struct stat st {};
  // A folder that cannot be examined, whatever the reason, gives an empty list, not an error.
  if (::stat(sessions_dir.c_str(), &st) != 0) return out;
  auto log = codex_log();
  SPDLOG_LOGGER_INFO(log, "🔍 [discover_codex_sessions] Searching in: {}", lossy_path_text(sessions_dir));
  std::vector<std::filesystem::path> paths;
  walk_rollouts(sessions_dir, true, [&](const std::filesystem::path& path) { paths.push_back(path); });
  out = summarise_in_order<acp_ext::SessionListEntry>(paths, extract_codex_session_info);
  SPDLOG_LOGGER_INFO(log, "📊 [discover_codex_sessions] Found {} sessions", out.size());
  return out;
}

std::vector<acp_ext::SessionListEntry> discover_codex_sessions_for_project(const std::filesystem::path& sessions_dir,
                                                                           std::string_view project_path) {
  auto log = codex_log();
  SPDLOG_LOGGER_DEBUG(log, "🔍 [discover_codex_sessions_for_project] project_path: {}", project_path);
  std::vector<acp_ext::SessionListEntry> out;
  struct stat st {};
  if (::stat(sessions_dir.c_str(), &st) != 0) {
    SPDLOG_LOGGER_WARN(log, "⚠️  [discover_codex_sessions_for_project] Codex path does not exist: {}",
                       lossy_path_text(sessions_dir));
    return out;
  }
  std::vector<std::filesystem::path> paths;
  walk_rollouts(sessions_dir, false, [&](const std::filesystem::path& path) { paths.push_back(path); });
  out = summarise_in_order<acp_ext::SessionListEntry>(paths, [&](const std::filesystem::path& path) {
    std::optional<acp_ext::SessionListEntry> kept;
    auto entry = extract_codex_session_info(path);
    // The comparison is exact: "/work/app" matches neither "/work/app/" nor a folder below it, and
    // an entry without a working folder matches nothing. The folder is known only from inside the
    // file, so files of other projects are read too.
    if (entry && entry->project_path && *entry->project_path == project_path) kept = std::move(*entry);
    return kept;
  });
  SPDLOG_LOGGER_DEBUG(log, "📊 [discover_codex_sessions_for_project] Found {} sessions for project", out.size());
  return out;
}

base::Result<acp_ext::SessionListEntry> extract_codex_session_info(const std::filesystem::path& path) {
  auto log = codex_log();
  SPDLOG_LOGGER_INFO(log, "📄 [extract_codex_session_info] Processing file: {}", lossy_path_text(path));
  // The size and time come first: a file that vanished is not read at all.
  auto stamp = file_size_and_mtime(path);
  if (!stamp) return base::fail(std::move(stamp.error()));

  std::optional<std::string> session_id, cwd, model, first_message, message_timestamp;
  std::uint64_t token_max = 0;
  std::uint32_t count = 0;
  // Sets the text and its time together, so both come from the same line.
  auto take_first = [&](std::string text, const nlohmann::json& line) {
    first_message = std::move(text);
    message_timestamp = text_member(line, "timestamp");
  };
  auto read = read_lines(path, kRolloutBuffer, [&](std::string_view bytes) {
    // Every path through this callback returns true: an unusable line costs only itself, and the
    // pass goes on to the end because the count and the token total may still grow.
    if (!valid_utf8(bytes) || blank(bytes)) return true;
    const auto line = nlohmann::json::parse(bytes, nullptr, false);
    if (line.is_discarded()) return true;
    const auto type = text_member(line, "type");
    const auto* payload = member(line, "payload");
    if (!type || payload == nullptr) return true;
    if (*type == "session_meta") {
      // A later session_meta line replaces both values, and the file name serves below if no id
      // remains.
      session_id = text_member(*payload, "id");
      cwd = text_member(*payload, "cwd");
    } else if (*type == "turn_context") {
      // The first model named is kept, even if later turns use another.
      if (!model) model = text_member(*payload, "model");
    } else if (*type == "event_msg") {
      const auto kind = text_member(*payload, "type");
      if (kind == std::optional<std::string>("token_count")) {
        const auto* info = member(*payload, "info");
        const auto* usage = info ? member(*info, "total_token_usage") : nullptr;
        const auto* total = usage ? member(*usage, "total_tokens") : nullptr;
        // The highest total counts, not the sum: 100, 250 and 250 give 250. A missing, negative or
        // fractional total is ignored.
        if (total != nullptr && total->is_number_unsigned()) token_max = std::max(token_max, total->get<std::uint64_t>());
      } else if (kind == std::optional<std::string>("agent_message")) {
        ++count;
      } else if (kind == std::optional<std::string>("user_message")) {
        ++count;
        if (!first_message) {
          first_message = text_member(*payload, "message");
          message_timestamp = text_member(line, "timestamp");
        }
      }
    } else if (*type == "response_item") {
      // The first message comes from here or from a user_message event, whichever the file has
      // first. These lines do not add to the message count.
      if (first_message || text_member(*payload, "type") != std::optional<std::string>("message") ||
          text_member(*payload, "role") != std::optional<std::string>("user")) {
        return true;
      }
      const auto* content = member(*payload, "content");
      if (content == nullptr || !content->is_array()) return true;
      for (const auto& part : *content) {
        if (text_member(part, "type") != std::optional<std::string>("input_text")) continue;
        auto text = text_member(part, "text");
        if (!text) continue;
        // Leading white space aside, a text that opens with the context block is not the user's.
        if (base::trim_white_space(*text).starts_with("<environment_context>")) continue;
        take_first(std::move(*text), line);
        // One part is enough. If every part was passed over, a later line may still supply the
        // message.
        break;
      }
    }
    return true;
  });
  // A read that fails part way ends the file there: the lines before it still make the entry.
  if (!read && count == 0 && !session_id && !cwd) return base::fail(std::move(read.error()));

  const std::string name = path.filename().string();
  if (!session_id && valid_utf8(name)) {
    if (const auto dash = name.rfind('-'); dash != std::string::npos) {
      const std::string_view tail = std::string_view(name).substr(dash + 1);
      // Takes what lies between the last dash and the six characters of ".jsonl":
      // "rollout-7.jsonl" gives "7".
      if (tail.ends_with(".jsonl")) session_id = std::string(tail.substr(0, tail.size() - 6));
    }
  }
  // Done after the pass, so the text is treated alike whichever kind of line it came from.
  if (first_message) first_message = acp_ext::extract_command_tags(*first_message, 200);

  acp_ext::SessionListEntry entry;
  entry.file_path = lossy_path_text(path);
  entry.file_name = lossy_file_name(path);
  entry.file_size = stamp->size;
  entry.last_modified = std::move(stamp->last_modified);
  entry.agent_type = "codex";
  entry.project_path = cwd;
  entry.session_id = session_id;
  entry.message_count = count;
  // One flat rate per token for every model: 200000 tokens give 3.0. With no tokens recorded the
  // cost stays unset instead of showing as zero.
  const double cost = static_cast<double>(token_max) * 1.5e-5;
  if (cost > 0) entry.estimated_cost = cost;
  entry.model = std::move(model);
  entry.first_message = std::move(first_message);
  entry.message_timestamp = std::move(message_timestamp);
  entry.tags = {"codex"};
  // Reads the entry's fields, since first_message has been moved out of its local variable by now.
  SPDLOG_LOGGER_DEBUG(log, "[quarn-acp] extract_codex_session_info: session_id={}, cwd={}, first_message={}",
                      debug_optional(entry.session_id), debug_optional(entry.project_path), chars_of(entry.first_message));
  return entry;
}

}  // namespace quarn_server::sessions
