// The debug trace of the desktop connection: one JSON object per protocol message, one per line,
// in `<logs>/<start>.jsonl`.
//
// The connection hands every line it reads or writes to `record`, which only queues it: the
// trace must never slow the protocol down. A thread of the log's own turns each line into its
// record ("sender", "kind", then "id", "method", "params" or "result"), masks every credential in
// it and appends it to the file at once. Nothing is dropped silently: a line that cannot be read
// as a message, or a burst beyond the queue's budget, leaves a record saying so.
//
// Thread safety: record() may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quarn_server {

// What a masked value reads as: the member stays, so the trace still shows a credential travelled.
inline constexpr std::string_view kMaskedSecret = "***";

// Replaces every credential inside `value`: members named like API keys, tokens, passwords and
// secrets, authorization and api-key headers (as members or as name/value pairs), every value of
// a "quarn/env" map, and every header and environment value of an "mcpServers" entry.
void mask_secrets(nlohmann::json& value);

// The trace record of one message (a JSON-RPC object); from_client: read from the desktop program.
nlohmann::json traffic_record(bool from_client, const nlohmann::json& message);

class TrafficLog {
 public:
  // Creates `<logs_dir>/<start_time>.jsonl` (and the folder). A file of that name from an earlier
  // run is never replaced: the next free name "<start_time>-N.jsonl" is taken instead.
  static base::Result<std::shared_ptr<TrafficLog>> create(const std::filesystem::path& logs_dir,
                                                          std::uint64_t start_time);
  ~TrafficLog();  // writes what is still queued, then closes the file
  TrafficLog(const TrafficLog&) = delete;
  TrafficLog& operator=(const TrafficLog&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void record(bool from_client, std::string_view line);

  // Queued text beyond this many bytes is not kept; the gap is recorded.
  static constexpr std::size_t kQueueBudget = 64u << 20;

 private:
  TrafficLog(int fd, std::filesystem::path path);
  void run();
  bool write_line(const std::string& line);

  int fd_;
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<bool, std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool closing_ = false;
  std::thread writer_;
};

}  // namespace quarn_server
