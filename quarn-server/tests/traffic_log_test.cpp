/*
 * Tests the message trace at two levels. traffic_record is checked as a pure function from a
 * JSON-RPC message to its record, first for its exact form and then for the masking of
 * credentials. The last test writes through a real TrafficLog into a temporary folder and reads
 * the file back after the log has been destroyed.
 */
#include "quarn-server/traffic_log.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using quarn_server::traffic_record;

TEST(TrafficRecord, KindsSenderAndSortedKeys) {
  struct Case {
    bool from_client;
    const char* message;
    const char* line;
  };
  // The cases cover a request, responses with a result, a null result and an error, and a
  // notification without params. A null id still counts as a response's id, and missing params are
  // written as null.
  const Case cases[] = {
      {true, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"z":1,"a":2}})",
       R"({"id":0,"kind":"request","method":"initialize","params":{"a":2,"z":1},"sender":"client"})"},
      {false, R"({"jsonrpc":"2.0","id":0,"result":{"ok":true}})",
       R"({"id":0,"kind":"response","result":{"Ok":{"ok":true}},"sender":"agent"})"},
      {false, R"({"jsonrpc":"2.0","id":"s","result":null})", R"({"id":"s","kind":"response","result":{"Ok":null},"sender":"agent"})"},
      {false, R"({"jsonrpc":"2.0","id":null,"error":{"message":"m","code":-32603}})",
       R"({"id":null,"kind":"response","result":{"Err":{"code":-32603,"message":"m"}},"sender":"agent"})"},
      {false, R"({"jsonrpc":"2.0","id":3,"error":{"message":"m","code":-32603,"data":"d"}})",
       R"({"id":3,"kind":"response","result":{"Err":{"code":-32603,"data":"d","message":"m"}},"sender":"agent"})"},
      {false, R"({"jsonrpc":"2.0","method":"_quarn/x"})", R"({"kind":"notification","method":"_quarn/x","params":null,"sender":"agent"})"},
  };
  // Comparing the dumped text also fixes the key order: "params" sent as z, a comes out as a, z.
  for (const auto& c : cases) EXPECT_EQ(traffic_record(c.from_client, json::parse(c.message)).dump(), c.line);
}

TEST(TrafficRecord, MasksEverySecretAndKeepsTheRest) {
  const std::string key = "sk-planted-0123456789";
  json message = json::parse(R"({"jsonrpc":"2.0","id":1,"method":"_quarn/set_proxy_model","params":{
      "apiKey":"PLANT","schema":"openai","maxTokens":5,
      "_meta":{"quarn/agentInstanceId":"i","quarn/env":{"ANTHROPIC_API_KEY":"PLANT","OTHER":"PLANT"}},
      "mcpServers":[{"type":"http","name":"m","url":"http://x","headers":[{"name":"X-Custom","value":"PLANT"}]},
                    {"name":"s","command":"c","args":["a"],"env":[{"name":"TOKEN_HOLDER","value":"PLANT"}]}],
      "event":{"headers":{"Authorization":"Bearer PLANT","content-type":"json","X-Api-Key":"PLANT"}},
      "pairs":{"headers":[["authorization","PLANT"],["accept","*/*"]]},
      "nested":[{"access_token":"PLANT","password":"PLANT","refreshToken":"PLANT"}]}})");
  std::string text = message.dump();
  // Puts the key in every marked place. Each round searches from the start, and the loop ends
  // because the key contains "planted" only in lower case.
  for (std::size_t at; (at = text.find("PLANT")) != std::string::npos;) text.replace(at, 5, key);
  auto record = traffic_record(true, json::parse(text));
  std::string line = record.dump();
  // Searches the whole line, so a key that survives anywhere fails the test. The checks after it
  // make sure that masking didn't take harmless values along.
  EXPECT_EQ(line.find(key), std::string::npos) << line;
  const auto& p = record["params"];
  EXPECT_EQ(p["apiKey"], "***");
  // Names are compared whole after folding: "maxtokens" is not "token", so the number stays.
  EXPECT_EQ(p["maxTokens"], 5);
  EXPECT_EQ(p["schema"], "openai");
  EXPECT_EQ(p["_meta"]["quarn/agentInstanceId"], "i");
  // Below "quarn/env" each value is masked, even under a name that doesn't sound like a
  // credential.
  EXPECT_EQ(p["_meta"]["quarn/env"]["OTHER"], "***");
  EXPECT_EQ(p["mcpServers"][0]["headers"][0]["name"], "X-Custom");
  EXPECT_EQ(p["mcpServers"][0]["url"], "http://x");
  EXPECT_EQ(p["mcpServers"][1]["args"][0], "a");
  EXPECT_EQ(p["event"]["headers"]["content-type"], "json");
  // In this general header list only credential names lose their value, so "accept" keeps its own.
  EXPECT_EQ(p["pairs"]["headers"][1][1], "*/*");
}

std::vector<json> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<json> out;
  // parse throws on a line that isn't JSON, so a torn or mixed-up line fails the test.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(TrafficLog, OneLinePerMessageAndAnEarlierRunsFileStays) {
  auto dir = std::filesystem::temp_directory_path() / ("quarn-traffic-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "1700.jsonl") << "earlier run\n"; }
  std::filesystem::path path;
  {
    // The plain name for start time 1700 is taken by the file above, so the log has to move on to
    // "1700-1.jsonl". The inner scope matters: leaving it destroys the log, which waits for its
    // writer, and only then is the file complete enough to read.
    auto log = quarn_server::TrafficLog::create(dir, 1700);
    ASSERT_TRUE(log.has_value()) << log.error().message;
    path = (*log)->path();
    EXPECT_EQ(path, dir / "1700-1.jsonl");
    (*log)->record(true, R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})");
    (*log)->record(false, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    (*log)->record(false, "not json");
  }
  std::ifstream earlier(dir / "1700.jsonl");
  std::string first;
  std::getline(earlier, first);
  EXPECT_EQ(first, "earlier run");
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["sender"], "client");
  EXPECT_EQ(lines[1]["kind"], "response");
  // Text that can't be parsed still gets its line, so the count of three matches the messages
  // recorded.
  EXPECT_EQ(lines[2]["kind"], "unreadable");
  std::filesystem::remove_all(dir);
}

}  // namespace
