/*
 * Feeds chunks of an event stream to SseReader and compares the events that come out, then
 * compares frames from the writers with literal text. read_pieces flattens a whole run of the
 * reader into a list of strings, so that a table row can put input chunks beside the expected
 * result. The reader is driven in a fixed order: feed a piece, call next until it asks for more,
 * and call end_of_input once after the last piece. The remaining tests cover the two size limits,
 * the JSON text carried in event data, and the writing direction.
 */
#include "model-proxy/sse.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace model_proxy {
namespace {

// What a reader makes of `pieces` fed one after the other: each event as
// "[id=..][event=..][retry=..]data", or "error: ..." as the last entry.
std::vector<std::string> read_pieces(const std::vector<std::string>& pieces, SseLimits limits = {}) {
  SseReader reader(limits);
  std::vector<std::string> out;
  // Empties the reader after a feed, since one piece may complete several events. True means it
  // wants more input; false means an error or the end was recorded and the caller must stop.
  const auto drain = [&]() -> bool {
    for (;;) {
      // A new event for each step, so that an id, event or retry from the previous one cannot show
      // up in this entry.
      SseEvent<std::string> e;
      auto step = reader.next(e);
      if (!step) {
        out.push_back("error: " + step.error().message);
        return false;
      }
      if (*step == SseReader::Step::need_more) return true;
      if (*step == SseReader::Step::end) {
        out.push_back("end");
        return false;
      }
      std::string s;
      if (e.id) s += "[id=" + *e.id + "]";
      if (e.event) s += "[event=" + *e.event + "]";
      if (e.retry) s += "[retry=" + std::to_string(e.retry->count()) + "]";
      out.push_back(s + e.data);
    }
  };
  for (const auto& p : pieces) {
    reader.feed(p);
    // Stopping here also skips end_of_input, which is why the [DONE] row yields a single "end"
    // although more data follows it.
    if (!drain()) return out;
  }
  // Nothing pending is flushed at this point: "data: 1\n" without a blank line gives just "end".
  reader.end_of_input();
  drain();
  return out;
}

TEST(SseReader, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  };
  // Piece boundaries carry no meaning for the result. In the row with "data: 1\r", "\n\r", "\n",
  // both CR LF pairs are cut in half, yet the outcome is one line, one blank line and so the
  // single event "1".
  const std::vector<Case> cases = {
      {"split inside a value", {"data: [1", ",2]\n\n"}, {"[1,2]", "end"}},
      {"CR LF and CR CR LF end lines", {"data: 1\r\n\r\ndata: 2\r\r\n\r\n"}, {"1", "2", "end"}},
      {"CR and LF in two chunks", {"data: 1\r", "\n\r", "\n"}, {"1", "end"}},
      {"a lone CR stays in the line", {"data: a\rb\n\n"}, {"a\rb", "end"}},
      {"blanks around the value and the name", {"data:x\n\n  data  :   y  \n\n"}, {"x", "y", "end"}},
      {"data lines joined", {"data: [1,\ndata: 2]\n\n"}, {"[1,\n2]", "end"}},
      {"a block without data yields nothing and keeps nothing", {"event: ping\n\ndata: 1\n\n"}, {"1", "end"}},
      {"comments anywhere", {": hi\ndata: 1\n:x\ndata: 2\n\n"}, {"1\n2", "end"}},
      {"[DONE] ends the stream and drops the pending block", {"data: 1\ndata: [DONE]\n\ndata: 2\n\n"}, {"end"}},
      {"the word data alone", {"data\n\n"}, {"", "end"}},
      {"id, event and retry belong to their event",
       {"id: 7\nevent: message_start\nretry: +1500\ndata: 1\n\ndata: 2\n\n"},
       {"[id=7][event=message_start][retry=1500]1", "2", "end"}},
      {"retry values that are not numbers", {"retry: -1\nretry: 1.5\nretry: 99999999999999999999\nretry: +\ndata: 1\n\n"}, {"1", "end"}},
      {"empty id and event are present", {"id:\nevent:\ndata: 1\n\n"}, {"[id=][event=]1", "end"}},
      {"unknown fields ignored", {"foo: bar\nData: x\ndata: 1\n\n"}, {"1", "end"}},
      {"end after a data line without a blank line", {"data: 1\n"}, {"end"}},
      {"end inside a data line", {"data: 1"}, {"end"}},
      {"a character split across chunks", {"data: \xE2\x82", "\xAC\n\n"}, {"\xE2\x82\xAC", "end"}},
      {"invalid UTF-8 becomes U+FFFD", {"data: \"\xFF\"\n\n"}, {"\"\xEF\xBF\xBD\"", "end"}},
      {"Unicode white space trimmed", {"data:\xC2\xA0x\xE3\x80\x80\n\n"}, {"x", "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_pieces(c.pieces), c.events) << c.name;
  }
}

TEST(SseReader, LinesAndEventDataAreBounded) {
  // The first number bounds a line in bytes, the second the joined data of an event. "data: 12" is
  // exactly 8 bytes and passes until the "3" arrives, even though no line end has been seen. Three
  // lines of 3 bytes joined by two line feeds make 11 and fail; two lines make 7 and pass.
  SseLimits limits{8, 10};
  EXPECT_EQ(read_pieces({"data: 12", "3\n\n"}, limits),
            (std::vector<std::string>{"error: event-stream line longer than 8 bytes"}));
  EXPECT_EQ(read_pieces({"data:12345678\n\n"}, limits),
            (std::vector<std::string>{"error: event-stream line longer than 8 bytes"}));
  EXPECT_EQ(read_pieces({"data:123\ndata:456\ndata:789\n\n"}, limits),
            (std::vector<std::string>{"error: event-stream event data longer than 10 bytes"}));
  EXPECT_EQ(read_pieces({"data:123\ndata:456\n\n"}, limits),
            (std::vector<std::string>{"123\n456", "end"}));
  // A long stream of short lines is fine: the bound is per line, not per body.
  std::vector<std::string> many(1000, "data:1\n\n");
  // One entry per event, plus the final "end".
  EXPECT_EQ(read_pieces(many, limits).size(), 1001u);
}

TEST(SseReader, JsonOfTheData) {
  // The second event is not valid JSON, but reading the stream still succeeds: data stays plain
  // text until read_json_text parses it.
  auto events = read_sse_events("data: {\"type\":\"x\",\"b\":1,\"a\":2}\n\ndata: [1] x\n\n");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  auto first = read_json_text((*events)[0].data);
  ASSERT_TRUE(first);
  std::string text;
  base::json::write_json(*first, text);
  // Members come out sorted by name, not in the order of the input.
  EXPECT_EQ(text, R"({"a":2,"b":1,"type":"x"})");
  EXPECT_EQ(read_json_text((*events)[1].data).error().message,
            "trailing characters at line 1 column 5");
  EXPECT_EQ(read_json_text("").error().message, "EOF while parsing a value at line 1 column 0");
}

TEST(SseWriter, Frames) {
  // Parsing turns the escape in "x\ny" into a real line feed. The writer must escape it again, or
  // it would break the data line in two.
  SseEvent<nlohmann::json> passed{nlohmann::json::parse(R"({"type":"message_start","b":1,"a":"x\ny"})"),
                                  "7", "message_start", std::nullopt};
  EXPECT_EQ(write_sse_frame(passed),
            "id: 7\nevent: message_start\ndata: {\"a\":\"x\\ny\",\"b\":1,\"type\":\"message_start\"}\n\n");
  SseEvent<nlohmann::json> retry{nlohmann::json(1), std::nullopt, std::nullopt, SseRetry(1500)};
  EXPECT_EQ(write_sse_frame(retry), "retry: 1500\ndata: 1\n\n");
  // A line break in a passed-through name cannot start a field of its own.
  SseEvent<nlohmann::json> injected{nlohmann::json(1), "1\r\ndata: 2", "a\nb", std::nullopt};
  // CR and LF are dropped without a substitute, so "1\r\ndata: 2" closes up to "1data: 2" on the
  // id line.
  EXPECT_EQ(write_sse_frame(injected), "id: 1data: 2\nevent: ab\ndata: 1\n\n");
  SseEvent<AnthropicStreamEvent> ping{PingEvent{}, std::nullopt, "ping", std::nullopt};
  EXPECT_EQ(write_anthropic_sse_event(ping), "event: ping\ndata: {\"type\":\"ping\"}\n\n");
}

}  // namespace
}  // namespace model_proxy
