/*
 * Cuts the bytes of an event stream into lines and gathers these into events, and writes events
 * out as frames. SseReader::feed only stores bytes; next pulls lines through read_line, fills
 * block_ and data_, and hands an event over at a blank line. Unread bytes and the half-built block
 * stay in the reader, so a caller that gets need_more feeds more and calls next again. The frame
 * writers share write_head and put the JSON data behind it.
 */
#include "model-proxy/sse.h"

#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"

namespace model_proxy {

namespace {

std::optional<std::uint64_t> parse_retry(std::string_view value) {
  // std::from_chars takes no plus sign, so one is dropped here: "+5" gives 5, while "++5" and "-5"
  // give nullopt.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be digits that fit 64 bits: for "10ms" the parse stops at the "m", short
  // of the end, and the result is nullopt.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// A field value on one line: a carriage return or line feed inside it would end the line early and
// let the rest of the value pass for fields of its own.
void append_field(std::string_view field, std::string_view value, std::string& out) {
  out.append(field);
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  out.push_back('\n');
}

// Leaves the "data: " line open: the caller must append the data and the two line feeds that close
// the frame.
void write_head(const std::optional<std::string>& id, const std::optional<std::string>& event,
                const std::optional<SseRetry>& retry, std::string& out) {
  if (id) append_field("id: ", *id, out);
  if (event) append_field("event: ", *event, out);
  if (retry) fmt::format_to(std::back_inserter(out), "retry: {}\n", retry->count());
  out.append("data: ");
}

}  // namespace

void SseReader::feed(std::string_view bytes) {
  // Taken bytes are dropped once they fill at least half of the buffer, so an erase never moves
  // more bytes than it frees: with start_ at 6 of 10 it frees 6 and moves 4. scanned_ counts from
  // start_, so it stays right.
  if (start_ != 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

base::Result<SseReader::Line> SseReader::read_line(std::string& line) {
  const std::size_t from = start_ + scanned_;
  const void* lf = from < buffer_.size()
                       ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from)
                       : nullptr;
  std::size_t end = 0;
  std::size_t next = 0;
  if (lf != nullptr) {
    end = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
    next = end + 1;
  } else {
    scanned_ = buffer_.size() - start_;
    // Checked while the line is still incomplete; otherwise a stream without a line feed would
    // grow the buffer without bound.
    if (scanned_ > limits_.max_line_bytes) {
      return base::fail(fmt::format("event-stream line longer than {} bytes", limits_.max_line_bytes));
    }
    if (!input_ended_) return Line::need_more;
    if (scanned_ == 0) return Line::end;
    end = next = buffer_.size();
  }
  // A line whose line feed has been found does not pass the check above. Carriage returns before
  // the line feed count towards the bound.
  if (end - start_ > limits_.max_line_bytes) {
    return base::fail(fmt::format("event-stream line longer than {} bytes", limits_.max_line_bytes));
  }
  line = base::lossy_utf8(std::string_view(buffer_).substr(start_, end - start_));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  start_ = next;
  scanned_ = 0;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return Line::line;
}

void SseReader::clear_block() noexcept {
  data_.clear();
  data_bytes_ = 0;
  block_ = {};
}

base::Result<SseReader::Step> SseReader::next(SseEvent<std::string>& out) {
  if (finished_) return Step::end;
  std::string line;
  for (;;) {
    auto got = read_line(line);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == Line::need_more) return Step::need_more;
    if (*got == Line::end) {
      finished_ = true;
      // A block that no blank line closed is dropped: a body holding just the line "data: a" gives
      // no event.
      clear_block();
      return Step::end;
    }
    if (line.empty()) {
      // An id, event or retry without data gives no event and is discarded. A bare "data:" line
      // does count, since it puts an empty string into data_.
      if (data_.empty()) {
        clear_block();
        continue;
      }
      std::string joined;
      joined.reserve(data_bytes_);
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i != 0) joined.push_back('\n');
        joined.append(data_[i]);
      }
      out = std::move(block_);
      out.data = std::move(joined);
      clear_block();
      return Step::event;
    }
    if (line.front() == ':') continue;
    const auto colon = line.find(':');
    const std::string_view whole(line);
    const std::string_view name =
        base::trim_white_space(colon == std::string::npos ? whole : whole.substr(0, colon));
    const std::string_view value =
        colon == std::string::npos ? std::string_view() : base::trim_white_space(whole.substr(colon + 1));
    if (name == "data") {
      if (value == "[DONE]") {
        finished_ = true;
        clear_block();
        return Step::end;
      }
      // The joining line feed is counted too, so the sum equals the joined size: "ab" gives 2,
      // then "c" makes it 2 + 1 + 1 = 4.
      data_bytes_ += value.size() + (data_.empty() ? 0 : 1);
      if (data_bytes_ > limits_.max_event_data_bytes) {
        return base::fail(
            fmt::format("event-stream event data longer than {} bytes", limits_.max_event_data_bytes));
      }
      data_.emplace_back(value);
    } else if (name == "event") {
      block_.event = std::string(value);
    } else if (name == "id") {
      block_.id = std::string(value);
    } else if (name == "retry") {
      // An unreadable retry leaves the value an earlier line of the same block set.
      if (auto ms = parse_retry(value)) block_.retry = SseRetry(*ms);
    }
  }
}

base::Result<nlohmann::json> read_json_text(std::string_view text) {
  base::json::Reader r(text);
  nlohmann::json value;
  if (auto s = r.read_json(value); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return value;
}

base::Result<std::vector<SseEvent<std::string>>> read_sse_events(std::string_view body,
                                                                 SseLimits limits) {
  SseReader reader(limits);
  reader.feed(body);
  reader.end_of_input();
  std::vector<SseEvent<std::string>> events;
  for (;;) {
    SseEvent<std::string> event;
    auto step = reader.next(event);
    if (!step) return std::unexpected(std::move(step.error()));
    // The input was ended before the first step, so need_more cannot occur here and a step that is
    // no event is the end.
    if (*step != SseReader::Step::event) return events;
    events.push_back(std::move(event));
  }
}

std::string write_sse_frame(const SseEvent<nlohmann::json>& event) {
  std::string out;
  write_head(event.id, event.event, event.retry, out);
  base::json::write_json(event.data, out);
  out.append("\n\n");
  return out;
}

// Appends to out without clearing it, so several frames can be gathered in one string.
void write_anthropic_sse_event(const SseEvent<AnthropicStreamEvent>& event, std::string& out) {
  write_head(event.id, event.event, event.retry, out);
  serialize_stream_event(event.data, out);
  out.append("\n\n");
}

std::string write_anthropic_sse_event(const SseEvent<AnthropicStreamEvent>& event) {
  std::string out;
  write_anthropic_sse_event(event, out);
  return out;
}

}  // namespace model_proxy
