/*
 * Writes the messages between client and agent to a file, one JSON record per line, with
 * credentials masked. record() only queues the raw text under a mutex; a writer thread in run()
 * takes the whole queue at once, turns each line into a record through traffic_record and writes
 * the batch. The queue has a byte budget, and what doesn't fit is counted and reported as a gap.
 * mask_secrets runs on the finished record, before anything reaches the file. Destroying the log
 * lets the writer empty the queue before the file is closed.
 */
#include "quarn-server/traffic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarn-server/logging.h"

namespace quarn_server {
namespace {

using nlohmann::json;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = target_logger("quarn_server");
  return logger;
}

// Lower case without '-' and '_': "x-api-key", "X_API_KEY" and "xApiKey" read alike.
std::string folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

bool is_secret_name(std::string_view name) {
  // Entries have to be in folded form, lower case without '-' or '_', or they can never match. The
  // whole name is compared, so "maxTokens" is not caught by "token".
  static const std::set<std::string, std::less<>> names = {
      "apikey",       "xapikey",      "authorization", "proxyauthorization", "token",       "accesstoken",
      "refreshtoken", "idtoken",      "authtoken",     "bearertoken",        "sessiontoken", "password",
      "secret",       "clientsecret", "cookie",        "setcookie",          "xauthtoken",   "xgoogapikey"};
  return names.contains(folded(name));
}

// Replaces the value whatever its type, so an object or list under a secret name goes as a whole.
// Null stays null, which shows that nothing was set.
void mask(json& v) {
  if (!v.is_null()) v = kMaskedSecret;
}

// A list of {"name", "value"} records or [name, value] pairs: the value of every pair goes when
// `all` is set, else the values of credential names only.
void mask_pairs(json& list, bool all) {
  if (!list.is_array()) return;
  for (auto& item : list) {
    if (item.is_object() && item.contains("value")) {
      auto name = item.find("name");
      // A record without a usable name is masked only when all values are.
      bool secret = all || (name != item.end() && name->is_string() && is_secret_name(name->get<std::string>()));
      if (secret) mask(item["value"]);
    } else if (item.is_array() && item.size() == 2 && item[0].is_string()) {
      if (all || is_secret_name(item[0].get<std::string>())) mask(item[1]);
    }
  }
}

// Headers and environment of a server may come as an object or as a list of pairs. Either way
// every value is masked, since servers take keys under names of their own choosing; the names stay
// readable.
void mask_mcp_servers(json& servers) {
  if (!servers.is_array()) return;
  for (auto& server : servers) {
    if (!server.is_object()) continue;
    if (auto h = server.find("headers"); h != server.end()) {
      if (h->is_object()) {
        for (auto& [k, v] : h->items()) mask(v);
      } else {
        mask_pairs(*h, true);
      }
    }
    if (auto e = server.find("env"); e != server.end()) {
      if (e->is_object()) {
        for (auto& [k, v] : e->items()) mask(v);
      } else {
        mask_pairs(*e, true);
      }
    }
  }
}

}  // namespace

// Walks the value in place, at any depth. The order of the branches matters: a secret name masks
// its whole value before a more specific rule could look inside, and the general descent comes
// last.
void mask_secrets(json& value) {
  if (value.is_array()) {
    for (auto& item : value) mask_secrets(item);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    if (is_secret_name(key)) {
      mask(member);
    } else if (key == "quarn/env" && member.is_object()) {
      for (auto& [name, v] : member.items()) mask(v);
    } else if (key == "mcpServers") {
      // The first call masks headers and environments completely; the second finds credentials in
      // the servers' other members. Masking a value twice changes nothing.
      mask_mcp_servers(member);
      mask_secrets(member);
    } else if (folded(key) == "headers") {
      // Handles headers given as pairs. Headers given as an object are covered by the descent that
      // follows, where each header name is itself a key.
      mask_pairs(member, false);
      mask_secrets(member);
    } else if (key == "env" && member.is_array()) {
      // Environment lists ({"name", "value"}) may carry keys under any name.
      mask_pairs(member, true);
    } else {
      mask_secrets(member);
    }
  }
}

// A message with a method is a request if it has an id, else a notification; one without a method
// is taken as a response. Results are wrapped as "Ok" or "Err", and an error wins if both are
// present.
json traffic_record(bool from_client, const json& message) {
  json record = json::object();
  record["sender"] = from_client ? "client" : "agent";
  const auto method = message.find("method");
  const auto id = message.find("id");
  const auto params = message.find("params");
  if (method != message.end()) {
    record["kind"] = id != message.end() ? "request" : "notification";
    if (id != message.end()) record["id"] = *id;
    record["method"] = *method;
    record["params"] = params != message.end() ? *params : json(nullptr);
  } else {
    record["kind"] = "response";
    record["id"] = id != message.end() ? *id : json(nullptr);
    json outcome = json::object();
    if (auto error = message.find("error"); error != message.end()) {
      json e = json::object();
      if (error->is_object()) {
        // Only these three members are carried over. The contains check is needed because
        // operator[] on a const object must not be given a missing key.
        for (const char* k : {"code", "message", "data"})
          if (error->contains(k)) e[k] = (*error)[k];
      }
      outcome["Err"] = std::move(e);
    } else {
      auto result = message.find("result");
      outcome["Ok"] = result != message.end() ? *result : json(nullptr);
    }
    record["result"] = std::move(outcome);
  }
  // Masks the copy, so the caller's message stays as it was. Running last, it covers params,
  // results and error data alike.
  mask_secrets(record);
  return record;
}

base::Result<std::shared_ptr<TrafficLog>> TrafficLog::create(const std::filesystem::path& logs_dir,
                                                             std::uint64_t start_time) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) return base::fail(fmt::format("cannot create {}: {}", logs_dir.string(), ec.message()));
  // Tries "1700.jsonl", then "1700-1.jsonl", "1700-2.jsonl" and so on. O_EXCL makes the check and
  // the creation one step, so two processes can't end up with the same file and an earlier run's
  // file is never reused.
  for (unsigned n = 0;; ++n) {
    auto name = n == 0 ? fmt::format("{}.jsonl", start_time) : fmt::format("{}-{}.jsonl", start_time, n);
    auto path = logs_dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
    if (fd >= 0) return std::shared_ptr<TrafficLog>(new TrafficLog(fd, std::move(path)));
    // Only a taken name leads to another try; other errors, or too many taken names, end the
    // search.
    if (errno != EEXIST || n > 10000) return base::fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  }
}

TrafficLog::TrafficLog(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
  // Started in the body, when all members are initialised, because run() uses them at once.
  writer_ = std::thread([this] { run(); });
}

TrafficLog::~TrafficLog() {
  {
    // Set under the mutex so that the writer can't miss it between testing its condition and going
    // to sleep. The join must come before the close, as the writer may still have a batch to
    // write.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  writer_.join();
  ::close(fd_);
}

void TrafficLog::record(bool from_client, std::string_view line) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    // Keeps memory bounded when the disk is slow: the new line is given up and counted, and the
    // caller is never made to wait for the file.
    if (queued_bytes_ + line.size() > kQueueBudget) {
      ++dropped_;
      return;
    }
    queued_bytes_ += line.size();
    was_empty = queue_.empty();
    queue_.emplace_back(from_client, std::string(line));
  }
  // The writer only waits on an empty queue: a line queued behind others needs no wake-up.
  if (was_empty) wake_.notify_one();
}

// write may accept only part of the data: if 60 of 100 bytes are taken, the next round sends the
// other 40. An interrupted call is repeated; other failures are logged and give false, with what
// was already written left in the file.
bool TrafficLog::write_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SPDLOG_LOGGER_ERROR(log(), "Write message stream: {}", n < 0 ? std::strerror(errno) : "no bytes written");
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TrafficLog::run() {
  std::deque<std::pair<bool, std::string>> batch;
  std::string out;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty() || dropped_ > 0; });
      // Reads the count and resets it under the same lock, so each lost message is reported once.
      dropped = std::exchange(dropped_, 0);
      if (dropped == 0 && queue_.empty()) return;  // closing, and everything is written
      // Everything queued so far is taken at once and written in one go.
      batch.swap(queue_);
      // The budget covers waiting lines only. While this batch is being written, outside the lock,
      // a full budget can queue up behind it.
      queued_bytes_ = 0;
    }
    out.clear();
    if (dropped > 0) {
      SPDLOG_LOGGER_WARN(log(), "Write message stream: {} messages not recorded (the trace fell behind)", dropped);
      // The gap line holds a count and none of the lost text. It goes ahead of the batch taken
      // with it, so its place doesn't show exactly where messages are missing.
      out += json{{"kind", "gap"}, {"dropped", dropped}}.dump() + "\n";
    }
    for (auto& item : batch) {
      // With exceptions turned off, bad input gives a discarded value instead of ending the writer
      // thread.
      auto message = json::parse(item.second, nullptr, false);
      json record;
      if (message.is_discarded() || !message.is_object()) {
        // Not a message; its text may hold anything, so only its size is kept.
        record = json{{"kind", "unreadable"}, {"sender", item.first ? "client" : "agent"}, {"bytes", item.second.size()}};
      } else {
        record = traffic_record(item.first, message);
      }
      // The indent of -1 keeps a record on one line. The replace handler substitutes invalid
      // UTF-8, where the default would throw.
      out += record.dump(-1, ' ', false, json::error_handler_t::replace);
      out.push_back('\n');
    }
    batch.clear();
    if (!out.empty()) write_line(out);
  }
}

}  // namespace quarn_server
