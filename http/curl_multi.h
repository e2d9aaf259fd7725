// The curl-multi driver of the HTTP client (client.h): one client's multi handle on one execution
// context, driven by that context's reactor through libcurl's socket interface
// (CURLMOPT_SOCKETFUNCTION / CURLMOPT_TIMERFUNCTION) with asio descriptor waits and timers on a
// strand of the context, plus the record of one transfer that the client and its driver share.
// Used by client.cpp only; see client.h for the rules the two follow together.
//
// Thread safety: the driver_* steps may be called from any thread; each runs on the driver's
// strand (at once on the calling thread when the strand is free and that thread runs the
// context, else queued). The easy handle's callbacks run inside libcurl, on the strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <curl/curl.h>

#include "base/channel.h"
#include "base/error.h"
#include "base/oneshot.h"
#include "http/client.h"

namespace quarn_http::detail {

using Clock = std::chrono::steady_clock;

struct Driver;

struct Transfer {
  CURL* easy = nullptr;  // the driver's once added; reset or freed there when the transfer ends
  curl_slist* header_lines = nullptr;
  std::string url;
  std::string method;
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  std::size_t max_body = 0;
  std::chrono::milliseconds idle_limit{0};
  bool follows_redirects = false;
  std::shared_ptr<Driver> driver;  // set before the transfer is added; not changed afterwards

  // The driver's strand only.
  Clock::time_point last_activity;
  std::optional<base::OneShot<base::Result<ResponseHead>>::Sender> head_tx;
  ResponseHead head;
  bool head_sent = false;
  std::size_t received = 0;
  bool over_cap = false;
  base::Channel<std::string>::Sender chunk_tx;

  // The reader's side.
  base::Channel<std::string>::Receiver chunk_rx;
  std::atomic<bool> finished{false};  // the transfer has left the multi handle

  std::mutex mutex;  // guards the three below
  bool paused = false;         // curl holds the transfer back: the reader's queue was full
  bool unpause_asked = false;  // the reader has asked the driver to go on (once per pause)
  std::optional<base::Error> failure;  // set before chunk_tx is dropped

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_lines) curl_slist_free_all(header_lines);
  }
};


// A new driver (one multi handle) on the context that `executor` belongs to; null when that
// context has shut down.
std::shared_ptr<Driver> make_driver(const boost::asio::any_io_executor& executor);
// Whether the driver's context has shut down.
bool driver_is_dead(Driver& driver);
// An easy handle in its initial state for a transfer of this driver (one an ended transfer left,
// reset, when there is one); null when libcurl cannot make one. Any thread.
CURL* driver_take_handle(const std::shared_ptr<Driver>& driver);

// Adds the transfer (its request goes out before this returns when the strand is free here).
// False when the context has shut down.
bool driver_add(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer);
// Ends an open transfer as cancelled.
void driver_remove(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer);
// Lets a transfer that the reader held back go on.
void driver_unpause(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer);
// Fails every open transfer with `reason`.
void driver_abort_all(const std::shared_ptr<Driver>& driver, std::string reason);
// The client is gone: ends what is open and closes the pool.
void driver_close(const std::shared_ptr<Driver>& driver);

// The easy handle's callbacks: CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION with the transfer
// as their data, CURLOPT_CLOSESOCKETFUNCTION and CURLOPT_SOCKOPTFUNCTION with the transfer's driver.
size_t on_header(char* data, size_t size, size_t count, void* transfer);
size_t on_body(char* data, size_t size, size_t count, void* transfer);
int on_close_socket(void* driver, curl_socket_t s);
// CURLOPT_SOCKOPTFUNCTION with the transfer's driver: notes the sockets made for connections.
int on_socket_made(void* driver, curl_socket_t s, curlsocktype purpose);

}  // namespace quarn_http::detail
