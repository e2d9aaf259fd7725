// Event streams ("text/event-stream"): the reader of an upstream's stream and the frame writers of
// the streams the proxy gives the agent.
//
// The reader takes the body in chunks of bytes as they arrive (feed), told when the body has
// ended, and gives one event at a time. It reads the server-sent-events format with these
// differences from the published one: lines end at a line feed only (carriage returns before it
// are dropped, a lone one stays in the line); field names and values are trimmed of Unicode white
// space at both ends; an id may hold any character; id, event and retry belong to their own event
// and never carry over to the next; a data line "[DONE]" ends the stream. Lines are split on bytes
// before they are decoded, so a character split across two chunks is read whole; invalid UTF-8
// becomes U+FFFD. A line and one event's data are bounded (SseLimits): past the bound the reader
// fails instead of growing without limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model-proxy/anthropic.h"

namespace model_proxy {

using SseRetry = std::chrono::duration<std::uint64_t, std::milli>;

template <class T>
struct SseEvent {
  T data;
  std::optional<std::string> id;
  std::optional<std::string> event;
  std::optional<SseRetry> retry;
};

struct SseLimits {
  std::size_t max_line_bytes = std::size_t{1} << 20;   // one line, without its terminator
  std::size_t max_event_data_bytes = std::size_t{16} << 20;  // one event's joined data
};

class SseReader {
 public:
  explicit SseReader(SseLimits limits = {}) : limits_(limits) {}

  // The next bytes of the body.
  void feed(std::string_view bytes);
  // The body has ended; the bytes after the last line feed are its last line.
  void end_of_input() noexcept { input_ended_ = true; }

  enum class Step : std::uint8_t { event, need_more, end };
  // The next event, with its data lines joined by line feeds (not yet read as JSON); need_more
  // when the bytes fed so far hold no further event; end once the stream has ended (the body
  // ended, or a "[DONE]" data line), and on every call after that.
  base::Result<Step> next(SseEvent<std::string>& out);

  bool finished() const noexcept { return finished_; }

 private:
  enum class Line : std::uint8_t { line, need_more, end };
  base::Result<Line> read_line(std::string& line);
  void clear_block() noexcept;

  SseLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;    // the first byte not yet taken as a line
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool input_ended_ = false;
  bool finished_ = false;
  // The block being assembled.
  std::vector<std::string> data_;
  std::size_t data_bytes_ = 0;
  SseEvent<std::string> block_;
};

// A JSON value from an event's data text: one value, whitespace around it, at most 127 levels.
base::Result<nlohmann::json> read_json_text(std::string_view text);

// Bytes in, events out: a whole event-stream body, each event's data text as it was joined.
base::Result<std::vector<SseEvent<std::string>>> read_sse_events(std::string_view body,
                                                                 SseLimits limits = {});

// One frame: "id: ", "event: " and "retry: " lines when present, then "data: " with the data as
// compact JSON text on one line, and a blank line.
std::string write_sse_frame(const SseEvent<nlohmann::json>& event);
std::string write_anthropic_sse_event(const SseEvent<AnthropicStreamEvent>& event);
void write_anthropic_sse_event(const SseEvent<AnthropicStreamEvent>& event, std::string& out);

}  // namespace model_proxy
