#include "quarn-server/sessions/gemini.h"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "quarn-server/logging.h"
#include "quarn-server/sessions/common.h"
#include "quarn-server/sessions/mod.h"

namespace quarn_server::sessions {
namespace {

auto gemini_log() { return target_logger("quarn_server::sessions::gemini"); }

bool is_session_name(std::string_view name) {
  return name_extension(name) == std::optional<std::string_view>("json") && base::lossy_utf8(name).starts_with("session-");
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

std::vector<acp_ext::SessionListEntry> discover_gemini_sessions_for_project(
    const std::filesystem::path& tmp_dir, const std::string& project_path) {
  auto log = gemini_log();
  SPDLOG_LOGGER_DEBUG(log, "🔍 [discover_gemini_sessions_for_project] project_path: {}", project_path);
  std::vector<acp_ext::SessionListEntry> out;
  struct stat st {};
  if (::stat(tmp_dir.c_str(), &st) != 0) {
    SPDLOG_LOGGER_WARN(log, "⚠️  [discover_gemini_sessions_for_project] Gemini tmp path does not exist: {}",
                       lossy_path_text(tmp_dir));
    return out;
  }
  const std::string hash = gemini_project_hash(project_path);
  SPDLOG_LOGGER_DEBUG(log, "🔑 [discover_gemini_sessions_for_project] project_hash: {}", hash);
  const auto chats = tmp_dir / hash / "chats";
  if (::stat(chats.c_str(), &st) != 0) {
    SPDLOG_LOGGER_DEBUG(log, "📂 [discover_gemini_sessions_for_project] chats path does not exist: {}",
                        lossy_path_text(chats));
    return out;
  }
  // A chats folder that cannot be listed is one more unreadable store entry: the other agents'
  // sessions are still listed.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(chats.c_str()), &::closedir);
  if (!dir) {
    SPDLOG_LOGGER_WARN(log, "⚠️  [discover_gemini_sessions_for_project] Failed to read chats folder {}: {}",
                       lossy_path_text(chats), os_error_text(errno));
    return out;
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
    if (name == "." || name == ".." || !is_session_name(name)) continue;
    const auto path = chats / name;
    auto entry = extract_gemini_session_info(path, project_path);
    if (entry) {
      out.push_back(std::move(*entry));
    } else {
      SPDLOG_LOGGER_WARN(log, "⚠️  [discover_gemini_sessions_for_project] Failed to extract session info from {}: {}",
                         lossy_path_text(path), entry.error().message);
    }
  }
  SPDLOG_LOGGER_DEBUG(log, "📊 [discover_gemini_sessions_for_project] Found {} sessions", out.size());
  return out;
}

std::vector<acp_ext::SessionListEntry> discover_gemini_sessions(const std::filesystem::path& tmp_dir) {
  std::vector<acp_ext::SessionListEntry> out;
  struct stat st {};
  if (::stat(tmp_dir.c_str(), &st) != 0) return out;
  std::vector<std::filesystem::path> paths;
  walk_files(tmp_dir, [&](const std::filesystem::path& path, std::string_view name) {
    if (is_session_name(name) && path.parent_path().filename() == "chats") paths.push_back(path);
  });
  return summarise_in_order<acp_ext::SessionListEntry>(
      paths, [](const std::filesystem::path& path) { return extract_gemini_session_info(path, std::string()); });
}

base::Result<acp_ext::SessionListEntry> extract_gemini_session_info(const std::filesystem::path& path,
                                                                    const std::string& project_path) {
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

  acp_ext::SessionListEntry entry;
  entry.file_path = lossy_path_text(path);
  entry.file_name = lossy_file_name(path);
  entry.file_size = stamp->size;
  entry.last_modified = std::move(stamp->last_modified);
  entry.agent_type = "gemini-cli";
  if (!project_path.empty()) entry.project_path = project_path;

  const auto* messages = member(session, "messages");
  if (messages != nullptr && messages->is_array()) {
    entry.message_count = static_cast<std::uint32_t>(messages->size());
    for (const auto& message : *messages) {
      if (!has_type(message, "user")) continue;
      const auto* text = member(message, "content");
      std::optional<std::string> taken;
      if (text != nullptr && text->is_string()) {
        taken = text->get<std::string>();
      } else if (text != nullptr && text->is_array()) {
        taken.emplace();
        for (const auto& part : collect_text_fields(*text)) *taken += part;
      }
      if (taken) {
        const std::string cleaned = without_thinking(*taken);
        entry.first_message = take_chars(base::trim_white_space(cleaned), 100);
      }
      entry.message_timestamp = text_member(message, "timestamp");
      break;
    }
    std::uint64_t tokens = 0;
    const nlohmann::json* last_model_message = nullptr;
    for (const auto& message : *messages) {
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

  if (auto id = text_member(session, "sessionId")) {
    entry.session_id = std::move(id);
  } else {
    const std::string name = path.filename().string();
    if (valid_utf8(name)) {
      const std::string_view stem = name_stem(name);
      const auto dash = stem.rfind('-');
      entry.session_id = std::string(dash == std::string_view::npos ? stem : stem.substr(dash + 1));
    }
  }
  entry.tags = {"gemini-cli"};
  return entry;
}

}  // namespace quarn_server::sessions
