// The JSON-RPC connection core on any input stream: the bytes arrive over a real pipe, are cut into
// lines by the line transport and decoded as messages (requests, notifications, answers to the
// two requests of ours that wait when reading starts, and everything that is neither). The
// handler answers in each way a handler can: a result, an error with a code, an error without one,
// and an exception. Findings are crashes, sanitizer reports and a run that does not end when the
// input does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "acp/rpc_connection.h"

namespace {

namespace asio = boost::asio;

class Handler : public acp::RpcHandler {
 public:
  asio::awaitable<base::Result<acp::RawJson>> handle_request(std::string method, acp::RawJson params) override {
    switch (method.empty() ? 0 : method.size() % 4) {
      case 0:
        co_return std::move(params);
      case 1:
        co_return base::fail(base::Error(-32602, "Invalid params", params.text));
      case 2:
        co_return base::fail(std::move(method));
      default:
        throw std::runtime_error("handler failed");
    }
  }
  asio::awaitable<base::Status> handle_notification(std::string method, acp::RawJson) override {
    if (method.size() % 2 == 1) co_return base::fail("notification refused");
    co_return base::Status{};
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  spdlog::set_level(spdlog::level::off);  // every skipped line is logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // All of it has to fit into the pipe before reading starts (-max_len keeps inputs far below).
  if (size > 60000) return 0;
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(input[1], data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  close(input[1]);
  const int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (output < 0) std::abort();

  asio::io_context io;
  auto connection = acp::RpcConnection::open(io.get_executor(), input[0], output, std::make_shared<Handler>());
  if (!connection) std::abort();
  auto c = *connection;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [c]() -> asio::awaitable<void> {
      auto asked = c->request("ours", acp::ParamsWriter());
      (void)co_await std::move(asked);
    }, asio::detached);
  }
  bool ended = false;
  asio::co_spawn(io, [c, &ended]() -> asio::awaitable<void> {
    auto serving = c->run();
    (void)co_await std::move(serving);
    ended = true;
  }, asio::detached);
  io.run();
  if (!ended) std::abort();
  c->close();
  return 0;
}
