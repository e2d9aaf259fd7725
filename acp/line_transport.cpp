#include "acp/line_transport.h"

#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace acp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

void deliver(LineSink& sink, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_blank(line)) sink.on_line(line);
}

}  // namespace

base::Result<std::unique_ptr<LineTransport>> LineTransport::open(asio::any_io_executor ex, int in_fd, int out_fd) {
  if (in_fd == out_fd) return base::fail("the input and output descriptors must differ");
  boost::system::error_code ec;
  asio::posix::stream_descriptor in(ex);
  asio::posix::stream_descriptor out(ex);
  // assign() registers the descriptor with the reactor, which is where an unsuitable one fails.
  if (in.assign(in_fd, ec); ec) return base::fail("cannot read descriptor " + std::to_string(in_fd) + ": " + ec.message());
  if (out.assign(out_fd, ec); ec) {
    (void)in.release();  // the caller still owns both on failure
    return base::fail("cannot write descriptor " + std::to_string(out_fd) + ": " + ec.message());
  }
  // Direct writes (see end_line) must report a full pipe instead of waiting for room.
  if (out.non_blocking(true, ec); ec) {
    (void)in.release();
    (void)out.release();
    return base::fail("cannot write descriptor " + std::to_string(out_fd) + " without blocking: " + ec.message());
  }
  return std::unique_ptr<LineTransport>(new LineTransport(std::move(in), std::move(out)));
}

LineTransport::LineTransport(asio::posix::stream_descriptor in, asio::posix::stream_descriptor out)
    : in_(std::move(in)), out_(std::move(out)), alive_(std::make_shared<bool>(true)), idle_(in_.get_executor()) {}

LineTransport::~LineTransport() { close(); }

asio::awaitable<base::Status> LineTransport::read_lines(LineSink& sink) {
  std::string buf(kReadChunk, '\0');
  std::size_t begin = 0;  // start of the first line not yet delivered
  std::size_t end = 0;    // end of the bytes read
  for (;;) {
    if (write_error_) co_return base::fail(*write_error_);
    if (end == buf.size()) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      } else {
        buf.resize(buf.size() * 2);  // one line longer than the buffer
      }
    }
    auto [ec, n] = co_await in_.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      if (begin < end) deliver(sink, std::string_view(buf.data() + begin, end - begin));
      co_return base::Status{};
    }
    if (ec) {
      if (write_error_) co_return base::fail(*write_error_);
      if (!in_.is_open()) co_return base::Status{};  // closed on purpose
      co_return base::fail("read failed: " + ec.message());
    }
    lines_since_input_ = 0;
    const std::size_t scan_from = end;
    end += n;
    const char* scan = buf.data() + scan_from;
    const char* stop = buf.data() + end;
    while (const void* hit = std::memchr(scan, '\n', static_cast<std::size_t>(stop - scan))) {
      const char* nl = static_cast<const char*>(hit);
      deliver(sink, std::string_view(buf.data() + begin, static_cast<std::size_t>(nl - (buf.data() + begin))));
      begin = static_cast<std::size_t>(nl - buf.data()) + 1;
      scan = nl + 1;
      if (!in_.is_open()) co_return base::Status{};  // closed by what the line started
    }
    if (begin == end) {
      begin = end = 0;
      // One huge message should not pin a huge buffer for the rest of the connection.
      if (buf.size() > 16 * kReadChunk) {
        buf.resize(kReadChunk);
        buf.shrink_to_fit();
      }
    }
  }
}

LineTransport::Slot LineTransport::begin_line() {
  if (queued_sent_ != 0 && queued_sent_ == queued_.size()) {
    // Everything queued went out directly; the last view handed out expires now.
    queued_.clear();
    queued_sent_ = 0;
  }
  return Slot{queued_, queued_.size()};
}

std::string_view LineTransport::end_line(Slot slot) {
  const std::size_t length = queued_.size() - slot.start;
  if (write_error_ || !out_.is_open()) {
    // Nothing more can be written; keep the text only for the caller's view.
    in_flight_.assign(queued_, slot.start, length);
    queued_.resize(slot.start);
    return in_flight_;
  }
  queued_.push_back('\n');
  if (writing_) return std::string_view(queued_.data() + slot.start, length);

  if (lines_since_input_++ == 0) {
    boost::system::error_code ec;
    queued_sent_ += out_.write_some(asio::buffer(queued_.data() + queued_sent_, queued_.size() - queued_sent_), ec);
    if (ec && ec != asio::error::would_block) {
      fail_write(ec);
      return std::string_view(queued_.data() + slot.start, length);
    }
    if (queued_sent_ == queued_.size()) return std::string_view(queued_.data() + slot.start, length);
  }
  start_write();
  // The line now sits in the buffer of the write under way (a swap keeps the offsets).
  return std::string_view(in_flight_.data() + slot.start, length);
}

void LineTransport::start_write() {
  writing_ = true;
  in_flight_.swap(queued_);
  const std::size_t skip = queued_sent_;
  queued_.clear();
  queued_sent_ = 0;
  asio::async_write(out_, asio::buffer(in_flight_.data() + skip, in_flight_.size() - skip),
                    [this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec, std::size_t) {
                      if (alive.expired()) return;
                      writing_ = false;
                      if (ec) {
                        fail_write(ec);
                      } else if (!queued_.empty()) {
                        start_write();
                        return;
                      }
                      idle_.cancel();
                    });
}

void LineTransport::fail_write(const boost::system::error_code& ec) {
  if (!write_error_ && ec != asio::error::operation_aborted) {
    write_error_ = base::Error("write failed: " + ec.message());
  }
  queued_.clear();
  queued_sent_ = 0;
  // A broken output ends the connection: stop reading as well.
  boost::system::error_code ignored;
  in_.cancel(ignored);
  idle_.cancel();
}

asio::awaitable<base::Status> LineTransport::drain() {
  while (writing_ || (queued_sent_ < queued_.size() && !write_error_)) {
    idle_.expires_at(asio::steady_timer::time_point::max());
    co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (write_error_) co_return base::fail(*write_error_);
  co_return base::Status{};
}

void LineTransport::close() {
  boost::system::error_code ignored;
  if (in_.is_open()) in_.close(ignored);
  if (out_.is_open()) out_.close(ignored);
  queued_.clear();
  queued_sent_ = 0;
  idle_.cancel();
}

}  // namespace acp
