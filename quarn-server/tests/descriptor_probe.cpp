// A test tool for the peer tests: runs the sidecar's real start-up (environment, logging, Node.js
// check, registration) and then one descriptor operation on one registered agent, printing the
// outcome as one JSON line on standard output:
//   quarn-descriptor-probe <is_installed|install|check_update|update|get_command> <agent id>
// Until the hub serves these operations over the protocol, this is how the peer tests reach them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string_view>

#include "quarn-server/agent_descriptors/agent_descriptor.h"
#include "quarn-server/sidecar.h"

namespace {

using quarn_server::AgentDescriptor;
using nlohmann::json;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

json failure(const base::Error& e) {
  return {{"ok", false}, {"error", {{"code", e.code.value_or(0)}, {"message", e.message}, {"data", e.data}}}};
}

json outcome(const AgentDescriptor& d, std::string_view op) {
  if (op == "is_installed" || op == "check_update") {
    auto r = run(op == "is_installed" ? d.is_installed() : d.check_update());
    return r ? json{{"ok", true}, {"value", *r}} : failure(r.error());
  }
  if (op == "install" || op == "update") {
    auto r = run(op == "install" ? d.install() : d.update());
    return r ? json{{"ok", true}} : failure(r.error());
  }
  if (op == "get_command") {
    auto r = run(d.get_command());
    if (!r) return failure(r.error());
    json env = json::array();
    for (const auto& [name, value] : r->env) env.push_back({name, value});
    return {{"ok", true}, {"value", {{"program", r->program}, {"args", r->args}, {"env", env}}}};
  }
  return {{"ok", false}, {"error", {{"message", "unknown operation"}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: quarn-descriptor-probe <operation> <agent id>\n", stderr);
    return 2;
  }
  auto started = quarn_server::start_sidecar();
  if (auto* exit_code = std::get_if<int>(&started)) return *exit_code;
  auto& context = std::get<quarn_server::HubContext>(started);
  auto descriptor = context.state.state_find_descriptor(quarn_server::AgentId(std::string_view(argv[2])));
  if (!descriptor) {
    std::cout << json{{"ok", false}, {"error", {{"message", "no such agent"}}}}.dump() << "\n";
    return 0;
  }
  std::cout << outcome(*descriptor, argv[1]).dump() << std::endl;
  return 0;
}
