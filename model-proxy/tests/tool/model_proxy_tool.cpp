// The model proxy's translations as a filter from standard input to standard output, for the peer
// tests that feed what we write to the real SDKs:
//   model_proxy_tool request            Anthropic request body -> OpenAI request body
//   model_proxy_tool reply              OpenAI reply body -> Anthropic message
//   model_proxy_tool stream             OpenAI event stream -> Anthropic event-stream frames
//   model_proxy_tool sse OFFSET...      the events of an event stream fed in pieces cut at the
//                                       offsets, one JSON line each: {"data","event","id","retry"},
//                                       then {"end":true} or {"error":"..."}
// A failure goes to standard error with exit status 1 (stream: after the frames made before it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-proxy/anthropic_to_openai.h"
#include "model-proxy/openai_to_anthropic.h"
#include "model-proxy/sse.h"

namespace {

int fail(const std::string& message) {
  std::cerr << message << '\n';
  return 1;
}

int print(const base::Result<std::string>& out) {
  if (!out) return fail(out.error().message);
  std::cout << *out;
  return 0;
}

int sse(const std::string& input, int argc, char** argv) {
  std::vector<std::size_t> cuts;
  for (int i = 2; i < argc; ++i) cuts.push_back(std::strtoull(argv[i], nullptr, 10));
  cuts.push_back(input.size());
  model_proxy::SseReader reader;
  std::size_t from = 0;
  const auto drain = [&]() -> bool {
    for (;;) {
      model_proxy::SseEvent<std::string> event;
      auto step = reader.next(event);
      if (!step) {
        std::cout << nlohmann::json{{"error", step.error().message}}.dump() << '\n';
        return false;
      }
      if (*step == model_proxy::SseReader::Step::need_more) return true;
      if (*step == model_proxy::SseReader::Step::end) {
        std::cout << nlohmann::json{{"end", true}}.dump() << '\n';
        return false;
      }
      nlohmann::json line{{"data", event.data}};
      if (event.event) line["event"] = *event.event;
      if (event.id) line["id"] = *event.id;
      if (event.retry) line["retry"] = event.retry->count();
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
  };
  for (std::size_t cut : cuts) {
    cut = std::min(std::max(cut, from), input.size());
    reader.feed(std::string_view(input).substr(from, cut - from));
    from = cut;
    if (!drain()) return 0;
  }
  reader.end_of_input();
  drain();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: model_proxy_tool request|reply|stream|sse [OFFSET...]");
  std::string input;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) input.append(buffer, n);
  const std::string command = argv[1];
  if (command == "request") return print(model_proxy::translate_request_body(input));
  if (command == "reply") return print(model_proxy::translate_reply_body(input));
  if (command == "stream") {
    const auto converted = model_proxy::convert_stream_body(input);
    std::cout << converted.frames;
    return converted.failure ? fail(converted.failure->message) : 0;
  }
  if (command == "sse") return sse(input, argc, argv);
  return fail("unknown command " + command);
}
