#include "quarn-server/sessions/gemini.h"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "quarn-server/logging.h"
#include "quarn-server/sessions/common.h"
#include "quarn-server/sessions/mod.h"

namespace quarn_server::sessions {
namespace {

auto gemini_log() { return target_logger("quarn_server::sessions::gemini"); }

// "session-*.json" (one JSON value, the older store) or "session-*.jsonl" (one record a line).
enum class SessionFormat { none, whole, records };

SessionFormat session_format(std::string_view name) {
  if (!base::lossy_utf8(name).starts_with("session-")) return SessionFormat::none;
  const auto extension = name_extension(name);
  if (extension == std::optional<std::string_view>("json")) return SessionFormat::whole;
  if (extension == std::optional<std::string_view>("jsonl")) return SessionFormat::records;
  return SessionFormat::none;
}

// Every "<thinking>…</thinking>" on one line, shortest first, left to right; a block that runs
// over a line feed stays.
std::string without_thinking(std::string_view text) {
  constexpr std::string_view open = "<thinking>", close = "</thinking>";
  std::string out;
  std::size_t copied = 0, from = 0;
  for (;;) {
    const auto start = text.find(open, from);
    if (start == std::string_view::npos) break;
    const auto end = text.find(close, start + open.size());
    const auto line_feed = text.find('\n', start + open.size());
    if (end == std::string_view::npos || (line_feed != std::string_view::npos && line_feed < end)) {
      from = start + 1;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    copied = from = end + close.size();
  }
  out.append(text.substr(copied));
  return out;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool has_type(const nlohmann::json& message, const char* type) {
  const auto* value = member(message, "type");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == type;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A message's content as text: a text itself, the "text" parts of an array joined without a
// separator, the "text" of one part object; nothing for anything else.
std::optional<std::string> content_text(const nlohmann::json* content) {
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string joined;
    for (const auto& part : collect_text_fields(*content)) joined += part;
    return joined;
  }
  if (content->is_object()) return text_member(*content, "text");
  return std::nullopt;
}

// The agent's own rule for a user message that does not start a conversation: empty, a command
// ("/" or "?"), or the context it adds itself at the start of every chat.
bool ignored_user_text(std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  return trimmed.empty() || trimmed.starts_with('/') || trimmed.starts_with('?') ||
         trimmed.starts_with("<session_context>") || trimmed.starts_with("<hook_context>");
}

// A message that the agent would resume a chat for: a user message of the user's own, or a model
// message with text, tool calls or thoughts.
bool resumable(const nlohmann::json& message) {
  const auto text = content_text(member(message, "content")).value_or(std::string());
  if (has_type(message, "user")) return !ignored_user_text(text);
  if (!has_type(message, "gemini")) return false;
  const auto non_empty = [&](const char* key) {
    const auto* value = member(message, key);
    return value != nullptr && value->is_array() && !value->empty();
  };
  return !blank(text) || non_empty("toolCalls") || non_empty("thoughts");
}

// The record file replayed: its metadata (later records win) and its messages in order.
struct ReplayedSession {
  nlohmann::json metadata = nlohmann::json::object();
  std::vector<std::pair<std::string, nlohmann::json>> messages;  // (id, message)

  std::vector<std::pair<std::string, nlohmann::json>>::iterator find(std::string_view id) {
    return std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.first == id; });
  }
  // A message record: new at the end, or in place of the one with its id.
  void put(const nlohmann::json& message) {
    std::string id = message["id"].get<std::string>();
    if (auto it = find(id); it != messages.end()) {
      it->second = message;
    } else {
      messages.emplace_back(std::move(id), message);
    }
  }
  void put_all(const nlohmann::json& list) {
    for (const auto& message : list) {
      if (text_member(message, "id") && member(message, "$patch") == nullptr) put(message);
    }
  }
  void remove(std::string_view id) {
    if (auto it = find(id); it != messages.end()) messages.erase(it);
  }
  void patch(const nlohmann::json& update) {
    const auto id = text_member(update, "id");
    if (!id) return;
    const auto it = find(*id);
    if (it == messages.end()) return;
    if (const auto* content = member(update, "content"); content != nullptr) it->second["content"] = *content;
  }
  void apply(const nlohmann::json& record) {
    if (const auto rewind = text_member(record, "$rewindTo")) {
      // The message and everything after it go; an unknown id empties the chat.
      const auto it = find(*rewind);
      messages.erase(it == messages.end() ? messages.begin() : it, messages.end());
    } else if (const auto* change = member(record, "$patch"); change != nullptr && change->is_object()) {
      patch(*change);
      if (const auto* updates = member(*change, "updates"); updates != nullptr && updates->is_array()) {
        for (const auto& update : *updates) patch(update);
      }
      if (const auto* gone = member(*change, "removeIds"); gone != nullptr && gone->is_array()) {
        for (const auto& id : *gone) {
          if (id.is_string()) remove(id.get_ref<const std::string&>());
        }
      }
      if (const auto* order = member(*change, "orderIds"); order != nullptr && order->is_array()) {
        // The listed messages move to the end, in the listed order.
        std::vector<std::pair<std::string, nlohmann::json>> moved;
        for (const auto& id : *order) {
          if (!id.is_string()) continue;
          if (auto it = find(id.get_ref<const std::string&>()); it != messages.end()) {
            moved.push_back(std::move(*it));
            messages.erase(it);
          }
        }
        for (auto& m : moved) messages.push_back(std::move(m));
      }
    } else if (text_member(record, "id") && member(record, "$patch") == nullptr) {
      put(record);
    } else if (const auto* set = member(record, "$set"); set != nullptr && set->is_object()) {
      if (const auto* list = member(*set, "messages"); list != nullptr && list->is_array()) {
        messages.clear();
        put_all(*list);
      }
      for (const auto& [key, value] : set->items()) {
        if (key != "messages") metadata[key] = value;
      }
    } else if (text_member(record, "sessionId") && text_member(record, "projectHash")) {
      for (const auto& [key, value] : record.items()) {
        if (key != "messages") metadata[key] = value;
      }
      if (const auto* list = member(record, "messages"); list != nullptr && list->is_array()) put_all(*list);
    }
  }
};

// The session id from a file name without one inside: the text after the stem's last "-".
std::optional<std::string> id_from_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!valid_utf8(name)) return std::nullopt;
  const std::string_view stem = name_stem(name);
  const auto dash = stem.rfind('-');
  return std::string(dash == std::string_view::npos ? stem : stem.substr(dash + 1));
}

acp_ext::SessionListEntry entry_for(const std::filesystem::path& path, SizeAndTime stamp,
                                    const std::string& project_path) {
  acp_ext::SessionListEntry entry;
  entry.file_path = lossy_path_text(path);
  entry.file_name = lossy_file_name(path);
  entry.file_size = stamp.size;
  entry.last_modified = std::move(stamp.last_modified);
  entry.agent_type = "gemini-cli";
  if (!project_path.empty()) entry.project_path = project_path;
  entry.tags = {"gemini-cli"};
  return entry;
}

// Cost and model of the model's messages: the sum of their token totals, the model of the last.
void add_model_usage(acp_ext::SessionListEntry& entry, const nlohmann::json& messages) {
  std::uint64_t tokens = 0;
  const nlohmann::json* last_model_message = nullptr;
  for (const auto& message : messages) {
    if (!has_type(message, "gemini")) continue;
    last_model_message = &message;
    const auto* usage = member(message, "tokens");
    const auto* total = usage ? member(*usage, "total") : nullptr;
    if (total != nullptr && total->is_number_unsigned()) tokens += total->get<std::uint64_t>();
  }
  const double cost = static_cast<double>(tokens) * 1e-6;
  if (cost > 0) entry.estimated_cost = cost;
  if (last_model_message != nullptr) entry.model = text_member(*last_model_message, "model");
}

std::string first_message_text(const std::string& taken) {
  const std::string cleaned = without_thinking(taken);
  return take_chars(base::trim_white_space(cleaned), 100);
}

// n decimal digits at `at`, moved past them.
bool take_digits(std::string_view text, std::size_t& at, std::size_t n, int& out) {
  if (text.size() - at < n) return false;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += n;
  out = value;
  return true;
}

bool take_char(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// Milliseconds since 1970 UTC of a time in the ISO form the agent writes (Date.toISOString:
// "2026-12-24T19:54:27.806Z"), also without the fraction, the seconds or the whole time of day,
// and with an offset "+hh:mm" or "-hh:mm" in place of "Z"; a time without either is taken as UTC.
// Nothing for any other text.
std::optional<std::int64_t> iso_time_ms(std::string_view text) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, offset_minutes = 0;
  if (!take_digits(text, at, 4, year) || !take_char(text, at, '-') || !take_digits(text, at, 2, month) ||
      !take_char(text, at, '-') || !take_digits(text, at, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  if (at < text.size()) {
    if (!take_char(text, at, 'T') || !take_digits(text, at, 2, hour) || !take_char(text, at, ':') ||
        !take_digits(text, at, 2, minute)) {
      return std::nullopt;
    }
    if (take_char(text, at, ':')) {
      if (!take_digits(text, at, 2, second)) return std::nullopt;
      if (take_char(text, at, '.')) {
        // Any number of digits; the first three are the milliseconds.
        const std::size_t start = at;
        for (int scale = 100; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
          millis += (text[at] - '0') * scale;
        }
        if (at == start) return std::nullopt;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const int sign = text[at++] == '-' ? -1 : 1;
      int hours = 0, minutes = 0;
      if (!take_digits(text, at, 2, hours) || !take_char(text, at, ':') || !take_digits(text, at, 2, minutes) ||
          hours > 23 || minutes > 59) {
        return std::nullopt;
      }
      offset_minutes = sign * (hours * 60 + minutes);
    } else if (!take_char(text, at, 'Z') && at < text.size()) {
      return std::nullopt;
    }
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return ((days * 24 + hour) * 60 + minute - offset_minutes) * 60'000 + std::int64_t{second} * 1000 + millis;
}

// A file's summary and when its chat was last updated as the agent's own list takes it: the
// session's "lastUpdated", else its "startTime", else the file's modification time (a time that
// cannot be read counts as missing); in milliseconds since 1970 UTC.
struct Summary {
  acp_ext::SessionListEntry entry;
  std::int64_t updated_ms = 0;
};

Summary summary_of(acp_ext::SessionListEntry entry, const nlohmann::json& record) {
  for (const char* key : {"lastUpdated", "startTime"}) {
    const auto text = text_member(record, key);
    if (!text) continue;
    if (const auto ms = iso_time_ms(*text)) return Summary{std::move(entry), *ms};
  }
  std::int64_t seconds = 0;
  const auto& modified = entry.last_modified;
  std::from_chars(modified.data(), modified.data() + modified.size(), seconds);
  return Summary{std::move(entry), seconds * 1000};
}

// A listed file: its summary, the project's listing it belongs to, and whether it lies in the
// folder that the agent's registry names for that project (the one the agent reads now) rather
// than in the older hashed one.
struct Found {
  Summary summary;
  std::string project;
  bool registry_folder = false;
};

// Which of two files of one session of one project is listed: the one updated later; on a tie the
// registry folder's, then the file name first in byte order (so of a pair in one folder the .json
// file, which the agent's list keeps on a tie).
bool listed_over(const Found& a, const Found& b) {
  if (a.summary.updated_ms != b.summary.updated_ms) return a.summary.updated_ms > b.summary.updated_ms;
  if (a.registry_folder != b.registry_folder) return a.registry_folder;
  return a.summary.entry.file_name < b.summary.entry.file_name;
}

// One entry per session id of a project, as the agent's own list keeps one per id: the agent
// writes a resumed session-*.json chat on into a session-*.jsonl beside it, and copies the older
// folder into the registry's when it first moves a project. An entry without an id stays. The
// kept entry takes the place of the session's first file.
std::vector<acp_ext::SessionListEntry> one_per_session(std::vector<Found> found, bool log_dropped) {
  std::map<std::pair<std::string, std::string>, std::size_t> index;  // (project, session id) -> place
  std::vector<Found> kept;
  kept.reserve(found.size());
  for (auto& f : found) {
    if (!f.summary.entry.session_id) {
      kept.push_back(std::move(f));
      continue;
    }
    const auto [it, fresh] = index.try_emplace({f.project, *f.summary.entry.session_id}, kept.size());
    if (fresh) {
      kept.push_back(std::move(f));
      continue;
    }
    Found& held = kept[it->second];
    const bool replace = listed_over(f, held);
    if (log_dropped) {
      SPDLOG_LOGGER_DEBUG(gemini_log(), "🔁 [discover_gemini_sessions_for_project] Session {} listed once: {} over {}",
                          *f.summary.entry.session_id, replace ? f.summary.entry.file_path : held.summary.entry.file_path,
                          replace ? held.summary.entry.file_path : f.summary.entry.file_path);
    }
    if (replace) held = std::move(f);
  }
  std::vector<acp_ext::SessionListEntry> out;
  out.reserve(kept.size());
  for (auto& f : kept) out.push_back(std::move(f.summary.entry));
  return out;
}

// The projects of the agent's project registry (~/.gemini/projects.json), which maps each
// project's resolved path to the short name of its folder below tmp; nothing without one.
std::optional<nlohmann::json> registry_projects(const std::filesystem::path& gemini_dir) {
  auto content = read_whole_file(gemini_dir / "projects.json");
  if (!content) return std::nullopt;
  auto registry = nlohmann::json::parse(*content, nullptr, false);
  const auto* projects = member(registry, "projects");
  if (projects == nullptr || !projects->is_object()) return std::nullopt;
  return *projects;
}

// The project's folder in that registry.
std::optional<std::string> registered_project_folder(const std::filesystem::path& gemini_dir,
                                                     const std::string& project_path) {
  const auto projects = registry_projects(gemini_dir);
  if (!projects) return std::nullopt;
  // The agent keys a project by its resolved path: the path normalised, without a trailing "/".
  std::string key = std::filesystem::path(project_path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  auto name = text_member(*projects, key.c_str());
  if (!name || !is_plain_name(*name)) return std::nullopt;
  return name;
}

}  // namespace

std::filesystem::path gemini_tmp_dir(const Home& home) {
  return (home ? *home : std::filesystem::path()) / ".gemini" / "tmp";
}

std::string gemini_project_hash(std::string_view project_path) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(project_path.data()), project_path.size());
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

namespace {

// The summary of a session-*.json file: one JSON value.
base::Result<Summary> whole_summary(const std::filesystem::path& path, const std::string& project_path) {
  auto content = read_whole_file(path);
  if (!content) return base::fail(std::move(content.error()));
  if (!valid_utf8(*content)) return base::fail("stream did not contain valid UTF-8");
  auto stamp = file_size_and_mtime(path);
  if (!stamp) return base::fail(std::move(stamp.error()));
  nlohmann::json session;
  try {
    session = nlohmann::json::parse(*content);
  } catch (const nlohmann::json::parse_error& e) {
    return base::fail(e.what());
  }
  content->clear();

  auto entry = entry_for(path, std::move(*stamp), project_path);
  const auto* messages = member(session, "messages");
  if (messages != nullptr && messages->is_array()) {
    entry.message_count = static_cast<std::uint32_t>(messages->size());
    for (const auto& message : *messages) {
      if (!has_type(message, "user")) continue;
      const auto* text = member(message, "content");
      std::optional<std::string> taken;
      if (text != nullptr && (text->is_string() || text->is_array())) taken = content_text(text);
      if (taken) entry.first_message = first_message_text(*taken);
      entry.message_timestamp = text_member(message, "timestamp");
      break;
    }
    add_model_usage(entry, *messages);
  }
  if (auto id = text_member(session, "sessionId")) {
    entry.session_id = std::move(id);
  } else {
    entry.session_id = id_from_name(path);
  }
  return summary_of(std::move(entry), session);
}

// The summary of a session-*.jsonl file: its records replayed.
base::Result<std::optional<Summary>> records_summary(const std::filesystem::path& path,
                                                     const std::string& project_path) {
  auto content = read_whole_file(path);
  if (!content) return base::fail(std::move(content.error()));
  if (!valid_utf8(*content)) return base::fail("stream did not contain valid UTF-8");
  auto stamp = file_size_and_mtime(path);
  if (!stamp) return base::fail(std::move(stamp.error()));
  ReplayedSession session;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (blank(line)) continue;
    // A line that is not JSON (one being written) is skipped, as the agent skips it.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) session.apply(record);
  }
  content->clear();
  if (!text_member(session.metadata, "sessionId") || !text_member(session.metadata, "projectHash")) {
    return base::fail("not a session record: no sessionId and projectHash");
  }
  // The agent neither lists nor resumes a chat without a turn of its own (each start of the agent
  // leaves one), nor the chat of one of its subagents.
  if (text_member(session.metadata, "kind") == std::optional<std::string>("subagent")) return std::nullopt;
  if (std::none_of(session.messages.begin(), session.messages.end(), [](const auto& m) { return resumable(m.second); })) {
    return std::nullopt;
  }

  auto entry = entry_for(path, std::move(*stamp), project_path);
  entry.message_count = static_cast<std::uint32_t>(session.messages.size());
  for (const auto& [id, message] : session.messages) {
    if (!has_type(message, "user") || !resumable(message)) continue;
    if (auto taken = content_text(member(message, "content"))) entry.first_message = first_message_text(*taken);
    entry.message_timestamp = text_member(message, "timestamp");
    break;
  }
  auto messages = nlohmann::json::array();
  for (auto& [id, message] : session.messages) messages.push_back(std::move(message));
  add_model_usage(entry, messages);
  entry.session_id = text_member(session.metadata, "sessionId");
  return std::optional(summary_of(std::move(entry), session.metadata));
}

base::Result<std::optional<Summary>> summarise(const std::filesystem::path& path, const std::string& project_path) {
  if (session_format(path.filename().string()) == SessionFormat::records) return records_summary(path, project_path);
  auto summary = whole_summary(path, project_path);
  if (!summary) return base::fail(std::move(summary.error()));
  return std::optional(std::move(*summary));
}

// The sessions of one chats folder (one level), appended to out.
void discover_in_chats(const std::filesystem::path& chats, const std::string& project_path, bool registry_folder,
                       std::vector<Found>& out) {
  auto log = gemini_log();
  struct stat st {};
  if (::stat(chats.c_str(), &st) != 0) {
    SPDLOG_LOGGER_DEBUG(log, "📂 [discover_gemini_sessions_for_project] chats path does not exist: {}",
                        lossy_path_text(chats));
    return;
  }
  // A chats folder that cannot be listed is one more unreadable store entry: the other agents'
  // sessions are still listed.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(chats.c_str()), &::closedir);
  if (!dir) {
    SPDLOG_LOGGER_WARN(log, "⚠️  [discover_gemini_sessions_for_project] Failed to read chats folder {}: {}",
                       lossy_path_text(chats), os_error_text(errno));
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) {
        SPDLOG_LOGGER_WARN(log, "⚠️  [discover_gemini_sessions_for_project] Failed to read chats folder {}: {}",
                           lossy_path_text(chats), os_error_text(errno));
      }
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == ".." || session_format(name) == SessionFormat::none) continue;
    const auto path = chats / name;
    auto summary = summarise(path, project_path);
    if (!summary) {
      SPDLOG_LOGGER_WARN(log, "⚠️  [discover_gemini_sessions_for_project] Failed to extract session info from {}: {}",
                         lossy_path_text(path), summary.error().message);
    } else if (*summary) {
      out.push_back(Found{std::move(**summary), std::string(), registry_folder});
    }
  }
}

}  // namespace

std::vector<acp_ext::SessionListEntry> discover_gemini_sessions_for_project(
    const std::filesystem::path& tmp_dir, const std::string& project_path) {
  auto log = gemini_log();
  SPDLOG_LOGGER_DEBUG(log, "🔍 [discover_gemini_sessions_for_project] project_path: {}", project_path);
  struct stat st {};
  if (::stat(tmp_dir.c_str(), &st) != 0) {
    SPDLOG_LOGGER_WARN(log, "⚠️  [discover_gemini_sessions_for_project] Gemini tmp path does not exist: {}",
                       lossy_path_text(tmp_dir));
    return {};
  }
  const std::string hash = gemini_project_hash(project_path);
  SPDLOG_LOGGER_DEBUG(log, "🔑 [discover_gemini_sessions_for_project] project_hash: {}", hash);
  std::vector<Found> found;
  discover_in_chats(tmp_dir / hash / "chats", project_path, false, found);
  // The newer agent keeps a project's folder under a short name of its registry instead.
  if (auto folder = registered_project_folder(tmp_dir.parent_path(), project_path); folder && *folder != hash) {
    SPDLOG_LOGGER_DEBUG(log, "🔑 [discover_gemini_sessions_for_project] project folder: {}", *folder);
    discover_in_chats(tmp_dir / *folder / "chats", project_path, true, found);
  }
  auto out = one_per_session(std::move(found), true);
  SPDLOG_LOGGER_DEBUG(log, "📊 [discover_gemini_sessions_for_project] Found {} sessions", out.size());
  return out;
}

std::vector<acp_ext::SessionListEntry> discover_gemini_sessions(const std::filesystem::path& tmp_dir) {
  struct stat st {};
  if (::stat(tmp_dir.c_str(), &st) != 0) return {};
  std::vector<std::filesystem::path> paths;
  walk_files(tmp_dir, [&](const std::filesystem::path& path, std::string_view name) {
    if (session_format(name) != SessionFormat::none && path.parent_path().filename() == "chats") paths.push_back(path);
  });
  // A project's chats folder is its own one-project listing's; a registry folder joins the older
  // hashed folder of the same project, as in the one-project listing.
  std::map<std::string, std::string> hashed_of_registered;  // registry folder name -> hashed folder name
  if (const auto projects = registry_projects(tmp_dir.parent_path())) {
    for (const auto& [project_path, folder] : projects->items()) {
      if (folder.is_string() && is_plain_name(folder.get_ref<const std::string&>())) {
        hashed_of_registered.try_emplace(folder.get<std::string>(), gemini_project_hash(project_path));
      }
    }
  }
  auto found = summarise_in_order<Found>(paths, [&](const std::filesystem::path& path) -> std::optional<Found> {
    auto summary = summarise(path, std::string());
    if (!summary || !*summary) return std::nullopt;
    const auto project = path.parent_path().parent_path();
    Found f{std::move(**summary), project.string(), false};
    if (project.parent_path() == tmp_dir) {
      if (const auto it = hashed_of_registered.find(project.filename().string());
          it != hashed_of_registered.end() && it->second != it->first) {
        f.project = (tmp_dir / it->second).string();
        f.registry_folder = true;
      }
    }
    return f;
  });
  return one_per_session(std::move(found), false);
}

base::Result<std::optional<acp_ext::SessionListEntry>> summarise_gemini_session(const std::filesystem::path& path,
                                                                                const std::string& project_path) {
  auto summary = summarise(path, project_path);
  if (!summary) return base::fail(std::move(summary.error()));
  if (!*summary) return std::optional<acp_ext::SessionListEntry>();
  return std::optional(std::move((*summary)->entry));
}

base::Result<acp_ext::SessionListEntry> extract_gemini_session_info(const std::filesystem::path& path,
                                                                    const std::string& project_path) {
  auto summary = whole_summary(path, project_path);
  if (!summary) return base::fail(std::move(summary.error()));
  return std::move(summary->entry);
}

base::Result<std::optional<acp_ext::SessionListEntry>> extract_gemini_record_session_info(
    const std::filesystem::path& path, const std::string& project_path) {
  auto summary = records_summary(path, project_path);
  if (!summary) return base::fail(std::move(summary.error()));
  if (!*summary) return std::optional<acp_ext::SessionListEntry>();
  return std::optional(std::move((*summary)->entry));
}

}  // namespace quarn_server::sessions
