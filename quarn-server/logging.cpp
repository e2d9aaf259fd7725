/*
 * Builds an spdlog logger from one or two outputs, installs it as the default and hands out clones
 * of it under other names. Installation has a fixed order: build the outputs, replace spdlog's
 * registry, then thin out old debug files. target_logger clones whatever the default logger is at
 * that moment, so installation has to come first for its loggers to share these outputs.
 */
#include "quarn-server/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/local_time.h"

namespace quarn_server {
namespace {

namespace fs = std::filesystem;

// Critical has no word of its own: it falls to the default and prints as ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

// Holds no state, so a clone is just a fresh instance.
class SidecarFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.push_back('[');
    const std::string time = base::format_local_time(msg.time);
    dest.append(time.data(), time.data() + time.size());
    dest.push_back(' ');
    auto level = level_text(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    // Calls through the SPDLOG_LOGGER_* macros carry a file and line; a plain logger->info()
    // leaves them unset and prints "unknown".
    if (msg.source.filename != nullptr && msg.source.line > 0) {
      fmt::format_to(std::back_inserter(dest), "{}:{}", msg.source.filename, msg.source.line);
    } else {
      dest.append(std::string_view("unknown"));
    }
    dest.append(std::string_view("] "));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<SidecarFormatter>(); }
};

std::atomic<bool> installed{false};

// The start time a debug file of ours is named after, or nothing for any other name.
std::optional<std::uint64_t> debug_file_start(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum further
  // down cannot overflow.
  if (digits == 0 || digits > 19) return std::nullopt;
  std::string_view rest = name.substr(digits);
  // ".agent-" and ".stderr.log" take 7 + 11 = 18 characters, so a longer rest has an id of at
  // least one character between them.
  bool ours = rest == ".stderr.log" || rest == ".jsonl" ||
              (rest.starts_with(".agent-") && rest.ends_with(".stderr.log") && rest.size() > 18);
  if (!ours && rest.starts_with("-") && rest.ends_with(".jsonl")) {
    // Cuts off "-" and ".jsonl", 7 characters together: "-12.jsonl" has 9, which leaves the 2 of
    // "12". "-.jsonl" leaves nothing and is refused.
    std::string_view n = rest.substr(1, rest.size() - 7);
    ours = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (!ours) return std::nullopt;
  std::uint64_t start = 0;
  for (char c : name.substr(0, digits)) start = start * 10 + static_cast<std::uint64_t>(c - '0');
  return start;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_sidecar_formatter() { return std::make_unique<SidecarFormatter>(); }

base::Result<SidecarLogger> make_sidecar_logger(bool debug, const fs::path& data_dir, std::uint64_t start_time) {
  SidecarLogger out;
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (debug) {
    out.log_file = data_dir / "logs" / fmt::format("{}.stderr.log", start_time);
    std::error_code ec;
    fs::create_directories(out.log_file.parent_path(), ec);
    if (ec) return base::fail(fmt::format("create log folder {}: {}", out.log_file.parent_path().string(), ec.message()));
    // Must come before the file sink: the sink would create a missing file with the default mode,
    // but leaves the mode of an existing one alone.
    if (auto made = create_private_file(out.log_file, false); !made) {
      return base::fail(fmt::format("open log file {}: {}", out.log_file.string(), made.error().message));
    }
    // The sink's constructor throws when it cannot open the file; callers get a failed Result
    // instead.
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(out.log_file.string(), false));
    } catch (const std::exception& e) {
      return base::fail(fmt::format("open log file {}: {}", out.log_file.string(), e.what()));
    }
  }
  for (auto& sink : sinks) sink->set_formatter(make_sidecar_formatter());
  out.logger = std::make_shared<spdlog::logger>("quarn_server", sinks.begin(), sinks.end());
  auto level = debug ? spdlog::level::debug : spdlog::level::err;
  out.logger->set_level(level);
  // Every record is flushed: the log is read while the process runs, and after a crash.
  out.logger->flush_on(spdlog::level::trace);
  return out;
}

base::Status install_sidecar_logging(bool debug, const fs::path& data_dir, std::uint64_t start_time) {
  // The flag is set before anything is built, so a failed build also uses up the one attempt.
  if (installed.exchange(true)) return base::fail("the sidecar logger is already installed");
  auto made = make_sidecar_logger(debug, data_dir, start_time);
  if (!made) return base::fail(std::move(made.error()));
  if (!made->log_file.empty()) {
    std::fprintf(stderr, "Logging stderr to %s\n", made->log_file.c_str());
    std::fflush(stderr);
  }
  // Registering a name twice throws, so the registry is emptied first. That drops the default
  // logger too, and there is none until set_default_logger below.
  spdlog::drop_all();
  spdlog::register_logger(made->logger);
  spdlog::set_default_logger(made->logger);
  spdlog::set_level(made->logger->level());
  // Runs once this start's own file exists, so that file is counted among the starts.
  if (!made->log_file.empty()) prune_debug_logs(made->log_file.parent_path(), kKeptLogStarts);
  return {};
}

// Lookup and registration share one lock; otherwise two threads asking for the same new name could
// both register it, and the second would throw.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

base::Status create_private_file(const fs::path& path, bool truncate) {
  // The mode given to open() counts only when the file is created, hence the fchmod on the open
  // descriptor for a file that was already there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0), 0600);
  if (fd < 0) return base::fail(std::strerror(errno));
  const int changed = ::fchmod(fd, 0600);
  // Saved at once, since close() may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (changed != 0) return base::fail(std::strerror(error));
  return {};
}

// The map sorts by start time, so the oldest starts go first and all files of one start go
// together. With 7 starts and `keep` 5, the count falls from 7 to 5 over two rounds and the loop
// stops.
std::size_t prune_debug_logs(const fs::path& logs_dir, std::size_t keep) {
  std::map<std::uint64_t, std::vector<fs::path>> by_start;
  std::error_code ec;
  // Paths are gathered before anything is deleted. A folder that cannot be opened sets `ec`, so
  // the loop never runs and the result is 0.
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (auto start = debug_file_start(it->path().filename().string())) by_start[*start].push_back(it->path());
  }
  std::size_t removed = 0;
  std::size_t starts = by_start.size();
  for (auto& [start, files] : by_start) {
    if (starts <= keep) break;
    --starts;
    for (const auto& file : files) {
      std::error_code rm_ec;
      if (fs::remove(file, rm_ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace quarn_server
