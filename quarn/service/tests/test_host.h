// A ServiceHost for tests: records every emitted event and can be told to fail emits.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "quarn/service/service_host.h"

namespace quarn::service::testing {

class RecordingHost : public ServiceHost {
 public:
  base::Status emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
    if (fail_emits) return base::fail("no window");
    return {};
  }
  // Kept as the value the page would parse from the text.
  base::Status emit_json_text(std::string_view event, std::string json_text) override {
    return emit(event, nlohmann::json::parse(json_text));
  }
  base::Result<std::filesystem::path> resource_dir() const override { return resources; }
  std::shared_ptr<SessionUpdateRecorder> session_recorder() override { return recorder; }
  std::shared_ptr<ToolCallTracker> tool_call_tracker() override { return tracker; }

  std::vector<nlohmann::json> payloads(std::string_view event) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events)
      if (name == event) out.push_back(payload);
    return out;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  bool fail_emits = false;
  std::filesystem::path resources = "/nonexistent-resources";
  std::shared_ptr<SessionUpdateRecorder> recorder;
  std::shared_ptr<ToolCallTracker> tracker;
};

// Runs one coroutine on `io` until it and everything it started have finished.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace quarn::service::testing
