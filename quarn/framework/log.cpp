// Logging core: one spdlog logger per target, all feeding one distributing sink whose children
// the logging plugin installs. The filter runs before a record is formatted, so records that are
// dropped cost no formatting and no I/O.
#include "quarn/framework/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "quarn/framework/app.h"
#include "quarn/framework/plugins/log_plugin.h"

namespace framework {
namespace {

// A value outside the enumerators falls past the switch and logs as info, so a bad cast still
// yields a usable level.
spdlog::level::level_enum to_spdlog(log::Level l) {
  switch (l) {
    case log::Level::Error: return spdlog::level::err;
    case log::Level::Warn: return spdlog::level::warn;
    case log::Level::Info: return spdlog::level::info;
    case log::Level::Debug: return spdlog::level::debug;
    case log::Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The reverse mapping is lossy: critical folds into Error, and whatever has no case of its own
// becomes Trace.
log::Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return log::Level::Error;
    case spdlog::level::warn: return log::Level::Warn;
    case spdlog::level::info: return log::Level::Info;
    case spdlog::level::debug: return log::Level::Debug;
    default: return log::Level::Trace;
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  // The function is kept by value, because the formatter lives as long as the sink that owns it.
  explicit LineFormatter(LogFormatFn fn) : fn_(std::move(fn)) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    const std::string_view message(msg.payload.data(), msg.payload.size());
    // Both views point into the record's own buffers, so the format function may read them only
    // during the call and must copy what it wants to keep.
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    fn_(line, message, LogRecordMeta{from_spdlog(msg.level), target});
    // The line ending is added here, so a format function returns its text without one.
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  // spdlog clones a formatter when several sinks need their own; the copy carries the same format
  // function.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(fn_); }

 private:
  LogFormatFn fn_;
};

// A file that never grows past its limit: the line that would cross it first moves the file
// aside as "<name>.1", keeping exactly one earlier file.
class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opening in append mode continues the file of an earlier run, and its existing bytes count
  // towards the limit.
  KeepOneFileSink(std::filesystem::path path, std::size_t max) : path_(std::move(path)), max_(max) { open(false); }

 protected:
  // base_sink calls this with its mutex held, so file_ and size_ need no lock of their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // With max_ 100 and size_ 90, a 20-byte line gives 110 and rotates first; at size_ 80 it gives
    // exactly 100 and stays. The size_ > 0 test keeps an empty file from being moved aside, so a
    // line longer than the limit is written whole into a fresh file.
    if (size_ > 0 && size_ + buf.size() > max_) rotate();
    // When the file could not be opened the line is dropped, and logging never fails its caller.
    if (file_ == nullptr) return;
    std::fwrite(buf.data(), 1, buf.size(), file_);
    std::fflush(file_);  // a line that was written survives a crash right after it
    size_ += buf.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 public:
  ~KeepOneFileSink() override {
    if (file_) std::fclose(file_);
  }

 private:
  void open(bool truncate) {
    file_ = std::fopen(path_.c_str(), truncate ? "wb" : "ab");
    size_ = 0;
    if (file_ != nullptr) {
      // The position of a stream just opened for appending is not reliably the end, so it is moved
      // there before ftell reads the size.
      std::fseek(file_, 0, SEEK_END);
      size_ = static_cast<std::size_t>(std::ftell(file_));
    }
  }
  // The stream is closed before the rename, since it would otherwise keep writing to the moved
  // file. On Linux the rename replaces an existing ".1", which is how just one earlier file
  // remains; open(true) then starts again with size_ at 0.
  void rotate() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    std::filesystem::rename(path_, std::filesystem::path(path_.string() + ".1"), ec);
    open(true);
  }

  std::filesystem::path path_;
  std::size_t max_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// Hands each formatted line to a function instead of a stream. The function runs inside the sink's
// lock, so it must not log through the same sink.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(log::Level, std::string_view)> fn) : fn_(std::move(fn)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    // Formatters end the line for files and terminals; the receiver gets the bare text.
    if (line.ends_with('\n')) line.remove_suffix(1);
    fn_(from_spdlog(msg.level), line);
  }
  void flush_() override {}

 private:
  std::function<void(log::Level, std::string_view)> fn_;
};

// Two locks with separate duties: mutex guards configured, filter and threshold, while
// loggers_mutex guards just the map of loggers.
struct LogCore {
  std::shared_mutex mutex;
  bool configured = false;
  LogFilterFn filter;
  std::optional<log::Level> threshold;
  // This object is never replaced, only its children are. Loggers cached before a reconfiguration
  // therefore reach the new sinks without being rebuilt.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::mutex loggers_mutex;
  // The transparent comparator lets find() take a string_view without building a string for each
  // lookup.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lock(loggers_mutex);
    const auto it = loggers.find(target);
    if (it != loggers.end()) return it->second;
    auto l = std::make_shared<spdlog::logger>(std::string(target), sink);
    // The logger lets everything through because enabled() has already decided; a stricter level
    // here would silently override the settings.
    l->set_level(spdlog::level::trace);
    // Each record, whatever its level, flushes the sinks.
    l->flush_on(spdlog::level::trace);
    loggers.emplace(std::string(target), l);
    return l;
  }
};

LogCore& core() {
  static LogCore* c = new LogCore();  // never destroyed: threads may log during exit
  return *c;
}

}  // namespace

namespace log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// Readers share the lock, so threads can check at the same time. The filter runs while it is held
// and must not call configure_logging or reset_logging, which need it exclusively.
bool enabled(Level level, std::string_view target) {
  LogCore& c = core();
  std::shared_lock lock(c.mutex);
  if (!c.configured) return false;
  // Larger numbers are more verbose: with a threshold of Info (3), Debug (4) is refused and Warn
  // (2) passes on to the filter.
  if (c.threshold && static_cast<int>(level) > static_cast<int>(*c.threshold)) return false;
  return !c.filter || c.filter(LogRecordMeta{level, target});
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  // The settings lock is already released here, so slow output does not hold up a reconfiguration.
  // Passing the message as a string view, not as a format string, keeps braces in it literal.
  core().logger(target)->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace log

// Builds the complete list of sinks before taking the lock, so a failure part-way returns with the
// previous configuration still in force.
base::Status configure_logging(const LogSettings& settings, const std::filesystem::path& log_dir,
                               std::function<void(log::Level, std::string_view)> to_pages) {
  LogCore& c = core();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  for (const auto& t : settings.targets) {
    std::shared_ptr<spdlog::sinks::sink> s;
    switch (t.kind) {
      case LogTargetKind::Stdout: s = std::make_shared<spdlog::sinks::stdout_sink_mt>(); break;
      case LogTargetKind::LogDir: {
        std::error_code ec;
        std::filesystem::create_directories(log_dir, ec);
        if (ec) return base::fail(fmt::format("cannot create the log folder {}: {}", log_dir.string(), ec.message()));
        s = std::make_shared<KeepOneFileSink>(log_dir / t.file_name, settings.max_file_size);
        break;
      }
      case LogTargetKind::Webview:
        // Without a receiver this target is skipped; continue moves on to the next target, past
        // the sink set-up below.
        if (!to_pages) continue;
        s = std::make_shared<CallbackSink>(to_pages);
        break;
    }
    s->set_level(spdlog::level::trace);
    // Each sink owns its own formatter. With no format function set, spdlog's default pattern
    // stays.
    if (settings.format) s->set_formatter(std::make_unique<LineFormatter>(settings.format));
    sinks.push_back(std::move(s));
  }
  // Sinks, filter and threshold change under one exclusive lock, so enabled() never sees a new
  // filter with an old threshold.
  std::unique_lock lock(c.mutex);
  c.sink->set_sinks(std::move(sinks));
  c.filter = settings.filter;
  c.threshold = settings.level_threshold;
  c.configured = true;
  return {};
}

void flush_logging() { core().sink->flush(); }

// Dropping the children releases their files. The loggers stay cached and work again after the
// next configure_logging.
void reset_logging() {
  LogCore& c = core();
  std::unique_lock lock(c.mutex);
  c.sink->set_sinks({});
  c.configured = false;
  c.filter = nullptr;
  c.threshold.reset();
}

std::span<const std::string_view> LogPlugin::operations() const {
  static constexpr std::array<std::string_view, 1> ops{"log"};
  return ops;
}

base::Status LogPlugin::setup(App& app, const nlohmann::json&) {
  std::filesystem::path dir;
  const bool wants_file = std::ranges::any_of(settings_.targets, [](const LogTarget& t) {
    return t.kind == LogTargetKind::LogDir;
  });
  // The log folder is resolved only when a target needs it, so an application without an
  // identifier can still log to stdout.
  if (wants_file) {
    auto d = app.paths().app_log();
    if (!d) return base::fail(d.error());
    dir = *d;
  }
  // The callback ends up in a core that is never destroyed, so a strong handle would keep the
  // application alive for good. Once the application is gone, lines are simply not emitted.
  std::weak_ptr<App> weak = app.handle();
  return configure_logging(settings_, dir, [weak](log::Level level, std::string_view line) {
    if (auto a = weak.lock())
      (void)a->emit("log-record", nlohmann::json{{"level", static_cast<int>(level)}, {"message", std::string(line)}});
  });
}

void LogPlugin::handle(std::string_view, Invocation call) {
  const int level = call.body.is_object() ? call.body.value("level", 3) : 3;
  // The range matches the values of log::Level, which makes the cast below valid; a missing level
  // counts as 3, Info.
  if (level < 1 || level > 5) return call.reject("level must be a number from 1 to 5");
  auto message = arg_string(call.body, "message");
  if (!message) return call.reject(message.error().message);
  std::string target = "webview";
  // A location "main.js:10" gives the target "webview:main.js:10"; an absent or empty one leaves
  // "webview".
  if (auto loc = arg_optional_string(call.body, "location"); loc && !loc->empty()) target += ":" + *loc;
  log::write(static_cast<log::Level>(level), target, *message);
  // The call succeeds even when the threshold or filter dropped the record.
  call.resolve(nullptr);
}

}  // namespace framework
