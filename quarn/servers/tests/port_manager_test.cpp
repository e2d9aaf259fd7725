// The port manager on a store of the test's and real binds on loopback.
#include "quarn/servers/port_manager.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>

namespace quarn::servers {
namespace {

using nlohmann::json;

// An in-memory store keyed by the full key text. Tests fill and inspect `values` directly, and the
// two flags make reads or writes fail on demand.
class MapStore final : public PortStore {
 public:
  base::Result<std::optional<json>> read(std::string_view key) override {
    if (fail_reads) return base::fail("unreadable");
    const auto it = values.find(std::string(key));
    // A missing key is a successful read with no value, which differs from the error that
    // `fail_reads` produces.
    if (it == values.end()) return std::optional<json>();
    return std::optional<json>(it->second);
  }
  base::Status write(std::string_view key, const json& value) override {
    // Counted before the failure check, so a refused write still shows as one attempt while
    // `values` keeps its old entry.
    ++writes;
    if (fail_writes) return base::fail("Failed to save port config: disk full");
    values[std::string(key)] = value;
    return {};
  }
  std::map<std::string, json> values;
  int writes = 0;
  bool fail_reads = false;
  bool fail_writes = false;
};

TEST(LoadStoredPort, OnlyANonNegativeIntegerCounts) {
  struct Case {
    std::optional<json> stored;
    std::uint16_t expected;
  };
  // Zero is a valid stored value and comes back as 0, not as the default. 70000 must give the
  // default: cut to 16 bits it would become 70000 - 65536 = 4464.
  const std::vector<Case> cases = {
      {std::nullopt, 8765},   {json(4321), 4321}, {json(0), 0},         {json("4321"), 8765}, {json(-5), 8765},
      {json(43.5), 8765},     {json(nullptr), 8765}, {json(true), 8765}, {json::array({1}), 8765},
      {json::object(), 8765}, {json(70000), 8765},
  };
  for (const auto& c : cases) {
    MapStore store;
    if (c.stored) store.values["port_mcp-server"] = *c.stored;
    EXPECT_EQ(load_stored_port(store, "mcp-server", 8765), c.expected) << (c.stored ? c.stored->dump() : "none");
  }
  // A failing read must end in the caller's default too, just as a missing value does.
  MapStore broken;
  broken.fail_reads = true;
  EXPECT_EQ(load_stored_port(broken, "preview-server", 23456), 23456);
}

class ResolveListener : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  MapStore store;
};

TEST_F(ResolveListener, AnEmptyStoreGetsAnAssignedPortThatIsStoredAndKeptBound) {
  auto listener = resolve_listener(io.get_executor(), store, "mcp-server");
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_NE(listener->port, 0);
  EXPECT_EQ(store.values.at("port_mcp-server"), json(listener->port));
  // The listener is ours: nobody else can bind the port now.
  EXPECT_FALSE(quarn_http::bind_loopback_listener(io.get_executor(), listener->port));
}

TEST_F(ResolveListener, AFreeStoredPortIsUsedAgainWithoutAWrite) {
  std::uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. The inner scope closes this listener again, so the
    // remembered number is free when resolve_listener tries it.
    auto first = quarn_http::bind_loopback_listener(io.get_executor(), 0);
    ASSERT_TRUE(first);
    port = first->port;
  }
  store.values["port_preview-server"] = port;
  auto listener = resolve_listener(io.get_executor(), store, "preview-server");
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->port, port);
  EXPECT_EQ(store.writes, 0);
}

TEST_F(ResolveListener, AStoredPortHeldByAnotherListenerIsReplaced) {
  // Stays alive to the end of the test, so the stored port is truly taken while resolve_listener
  // runs.
  auto other = quarn_http::bind_loopback_listener(io.get_executor(), 0);
  ASSERT_TRUE(other);
  store.values["port_mcp-server"] = other->port;
  auto listener = resolve_listener(io.get_executor(), store, "mcp-server");
  ASSERT_TRUE(listener);
  EXPECT_NE(listener->port, other->port);
  EXPECT_EQ(store.values.at("port_mcp-server"), json(listener->port));
}

TEST_F(ResolveListener, AStoredZeroAllocatesAndAFailedSaveStillServes) {
  store.values["port_mcp-server"] = 0;
  store.fail_writes = true;
  auto listener = resolve_listener(io.get_executor(), store, "mcp-server");
  ASSERT_TRUE(listener);
  EXPECT_NE(listener->port, 0);
  EXPECT_EQ(store.writes, 1);
  // The stored zero survives because the store returns its error before assigning, yet the caller
  // still got a working listener.
  EXPECT_EQ(store.values.at("port_mcp-server"), json(0));
}

TEST(PortCache, OnlyTheRecordedPortCounts) {
  set_preview_port(40001);
  EXPECT_EQ(recorded_preview_port(), std::optional<std::uint16_t>(40001));
  // A second call replaces the first value; no listener is involved in this test.
  set_preview_port(40002);
  EXPECT_EQ(recorded_preview_port(), std::optional<std::uint16_t>(40002));
}

}  // namespace
}  // namespace quarn::servers
