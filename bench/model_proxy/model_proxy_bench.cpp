// Throughput of the model proxy's translations, each beside a plain nlohmann::json parse and
// compact dump of the very same bytes in the same run (the least any JSON-to-JSON rewrite costs):
//
//   model_proxy_bench REQUEST.json [chunks N] [rounds N]
//
//   stream   an OpenAI event stream of N chunks (text deltas, a tool call in fragments, a
//            usage-only last chunk) read, converted and written as Anthropic event-stream frames;
//            the baseline parses and dumps each chunk's data text
//   request  the Anthropic request body in REQUEST.json (captured from Claude Code) read and
//            translated into the OpenAI request's text; the baseline parses and dumps the body
// Each workload runs `rounds` times; the medians are printed, then one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model-proxy/anthropic_to_openai.h"
#include "model-proxy/openai_to_anthropic.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string openai_stream(std::size_t chunks, std::vector<std::string>& data) {
  std::string body;
  const auto add = [&](std::string d) {
    body += "data: " + d + "\n\n";
    data.push_back(std::move(d));
  };
  const std::string head =
      R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1760000000,"model":"gpt-bench","system_fingerprint":"fp_1",)";
  add(head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})");
  const std::size_t tool_pieces = chunks / 10;
  for (std::size_t i = 0; i + tool_pieces + 3 < chunks; ++i) {
    add(head + fmt::format(R"("choices":[{{"index":0,"delta":{{"content":"word {} of the answer, with \"quotes\" and é "}},"logprobs":null,"finish_reason":null}}]}})", i));
  }
  add(head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"Bash","arguments":""}}]},"finish_reason":null}]})");
  for (std::size_t i = 0; i < tool_pieces; ++i) {
    add(head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"command\": \"ls -la\"}"}}]},"finish_reason":null}]})");
  }
  add(head + R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
  add(head + R"("choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":340,"total_tokens":1540,"prompt_tokens_details":{"cached_tokens":1000}}})");
  body += "data: [DONE]\n\n";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: model_proxy_bench REQUEST.json [chunks N] [rounds N]\n");
    return 2;
  }
  std::size_t chunks = 20000;
  int rounds = 7;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "chunks") chunks = std::strtoull(argv[i + 1], nullptr, 10);
    if (key == "rounds") rounds = std::atoi(argv[i + 1]);
  }
  std::string request;
  if (std::FILE* f = std::fopen(argv[1], "rb")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) request.append(buffer, n);
    std::fclose(f);
  }
  if (request.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }

  std::vector<std::string> data;
  const std::string stream = openai_stream(chunks, data);
  std::size_t sink = 0;
  std::size_t frames_bytes = 0;

  std::vector<double> stream_ours, stream_json, request_ours, request_json;
  const int request_reps = 200;
  for (int round = 0; round < rounds; ++round) {
    stream_ours.push_back(seconds([&] {
      auto converted = model_proxy::convert_stream_body(stream);
      if (converted.failure) std::abort();
      frames_bytes = converted.frames.size();
      sink += frames_bytes;
    }));
    stream_json.push_back(seconds([&] {
      for (const auto& d : data) sink += nlohmann::json::parse(d).dump().size();
    }));
    request_ours.push_back(seconds([&] {
      for (int i = 0; i < request_reps; ++i) {
        auto out = model_proxy::translate_request_body(request);
        if (!out) std::abort();
        sink += out->size();
      }
    }));
    request_json.push_back(seconds([&] {
      for (int i = 0; i < request_reps; ++i) sink += nlohmann::json::parse(request).dump().size();
    }));
  }
  const double so = static_cast<double>(data.size()) / median(stream_ours);
  const double sj = static_cast<double>(data.size()) / median(stream_json);
  const double ro = request_reps / median(request_ours);
  const double rj = request_reps / median(request_json);
  std::printf("stream: %zu chunks (%zu bytes in, %zu bytes of frames out)\n", data.size(), stream.size(),
              frames_bytes);
  std::printf("  converted to Anthropic frames  %12.0f chunks/s  %8.1f MB/s out\n", so,
              so * static_cast<double>(frames_bytes) / static_cast<double>(data.size()) / 1e6);
  std::printf("  nlohmann parse+dump per chunk  %12.0f chunks/s   (conversion costs %.2fx)\n", sj, sj / so);
  std::printf("request: %zu bytes captured from Claude Code\n", request.size());
  std::printf("  translated to OpenAI           %12.0f requests/s %8.1f MB/s in\n", ro,
              ro * static_cast<double>(request.size()) / 1e6);
  std::printf("  nlohmann parse+dump            %12.0f requests/s  (translation costs %.2fx)\n", rj, rj / ro);
  std::printf("{\"stream_chunks_per_s\":%.0f,\"stream_json_chunks_per_s\":%.0f,\"request_per_s\":%.0f,"
              "\"request_json_per_s\":%.0f,\"sink\":%zu}\n",
              so, sj, ro, rj, sink % 10);
  return 0;
}
