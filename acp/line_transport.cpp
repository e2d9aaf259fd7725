#include "acp/line_transport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace acp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// How long a read that expects more input soon polls the input before it waits for the reactor.
constexpr std::chrono::microseconds kPollBudget{25};
// After this many polls in a row that found nothing, polling is tried once per 2^kMaxPollMisses
// waits at most.
constexpr unsigned kMaxPollMisses = 8;

// Polling only pays where the peer can run while we poll.
bool can_poll_input() {
  static const bool several_cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
  }();
  return several_cpus;
}

// The size an input pipe is given: as large as an unprivileged process may make one by default,
// from the 64 KiB a pipe starts with. A peer's burst of lines then waits in the pipe rather than
// putting the writer to sleep every 64 KiB, and this side may fall behind for longer (a machine
// busy with other work) before the writer has to stop; the pipe holds memory only for what it holds.
constexpr int kInputPipeSize = 1 << 20;

void enlarge_input_pipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  // Refused beyond the system's limit or the user's quota of pipe memory: the pipe stays as it was.
  if (size >= 0 && size < kInputPipeSize) (void)::fcntl(fd, F_SETPIPE_SZ, kInputPipeSize);
}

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

// The input descriptor, registered with the reactor directly so that its reads are our own
// operation: one that tells the reactor when a read emptied the pipe (it returned less than it
// asked for). The reactor then queues the next read without trying it first, and tries it only when
// readiness has been reported since. asio's own stream_descriptor cannot know that a short read
// from a pipe exhausted it, so each of its reads is followed by one more that fails with EAGAIN.
//
// A short read is no proof of an empty pipe once the writer has gone: the hang-up may be reported
// together with the last data, and no further report would come for the end of the input. A second
// operation waits for that report (a pipe's read end never becomes writable, so only a hang-up or
// an error completes it); from then on reads go on until one fails or finds the end, as asio's do.
// On a descriptor that is not a pipe it may complete at once, which merely gives up the saving.
class LineTransport::Input {
  using Reactor = asio::detail::reactor;

  // An operation of ours. When the transport goes while one is with the reactor, it is orphaned
  // and deletes itself when it comes back.
  class Op final : public asio::detail::reactor_op {
   public:
    enum class Kind { read, hangup };

    Op(Kind k, int descriptor, asio::any_io_executor ex)
        : reactor_op(boost::system::error_code(), &Op::do_perform, &Op::do_complete),
          kind(k),
          fd(descriptor),
          executor(std::move(ex)) {
      cancellation_key_ = this;
    }

    const Kind kind;
    const int fd;
    const asio::any_io_executor executor;
    LineTransport* owner = nullptr;  // null once orphaned
    bool queued = false;             // with the reactor (or on its way back)
    char* data = nullptr;
    std::size_t size = 0;
    std::atomic<bool> exhaustible{true};  // may a short read report the pipe as emptied

    static status do_perform(reactor_op* base) {
      auto* op = static_cast<Op*>(base);
      if (op->kind == Kind::hangup) return done;
      for (;;) {
        const ssize_t got = ::read(op->fd, op->data, op->size);
        if (got >= 0) {
          op->ec_ = got == 0 ? boost::system::error_code(asio::error::eof) : boost::system::error_code();
          op->bytes_transferred_ = static_cast<std::size_t>(got);
          const bool short_read = got > 0 && op->bytes_transferred_ < op->size;
          return short_read && op->exhaustible.load(std::memory_order_relaxed) ? done_and_exhausted : done;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        op->ec_ = boost::system::error_code(errno, boost::system::system_category());
        op->bytes_transferred_ = 0;
        return done;
      }
    }

   private:
    static void do_complete(void* scheduler, asio::detail::scheduler_operation* base, const boost::system::error_code&,
                            std::size_t) {
      auto* op = static_cast<Op*>(base);
      if (scheduler == nullptr) {  // the io_context is being destroyed: nothing runs any more
        op->queued = false;
        if (op->owner == nullptr) delete op;
        return;
      }
      // Completions may run on any thread of the io_context; the transport lives on its executor.
      // A plain io_context executor already running here is the common case, and is served without
      // wrapping the call for dispatch().
      const auto* plain = op->executor.target<asio::io_context::executor_type>();
      if (plain != nullptr && plain->running_in_this_thread()) return resume(op);
      asio::dispatch(op->executor, [op] { resume(op); });
    }

    static void resume(Op* op) {
      op->queued = false;
      if (op->owner == nullptr) {
        delete op;
        return;
      }
      if (op->kind == Kind::read) {
        op->owner->on_read(op->ec_, op->bytes_transferred_);
      } else {
        op->owner->on_hangup();
      }
    }
  };

 public:
  Input(Reactor& reactor, int fd, const asio::any_io_executor& ex)
      : reactor_(reactor), read_(new Op(Op::Kind::read, fd, ex)), hangup_(new Op(Op::Kind::hangup, fd, ex)) {}
  ~Input() {
    close();
    for (Op* op : {read_, hangup_}) {
      if (op->queued) {
        op->owner = nullptr;
      } else {
        delete op;
      }
    }
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  static base::Result<std::unique_ptr<Input>> open(const asio::any_io_executor& ex, int fd) {
    auto& reactor = asio::use_service<Reactor>(asio::query(ex, asio::execution::context));
    reactor.init_task();
    auto input = std::make_unique<Input>(reactor, fd, ex);
    if (const int err = reactor.register_descriptor(fd, input->state_)) {
      return base::fail(boost::system::error_code(err, boost::system::system_category()).message());
    }
    input->registered_ = true;
    return input;
  }

  bool is_open() const { return registered_; }
  bool busy() const { return read_->queued; }

  enum class Polled { no, found, nothing };

  // Reads into [data, data + size) as soon as there is something; on_read() of `owner` gets the
  // outcome on the transport's executor. The first call also starts watching for the hang-up.
  // With a nonzero `poll_for`, the input is read without waiting for that long first, and the
  // result says whether that found anything.
  Polled start_read(LineTransport* owner, char* data, std::size_t size, std::chrono::nanoseconds poll_for) {
    Polled polled = Polled::no;
    if (!hangup_->queued && hangup_->owner == nullptr && read_->exhaustible.load(std::memory_order_relaxed)) {
      hangup_->owner = owner;
      hangup_->queued = true;
      // Not tried first: the operation would complete at once.
      reactor_.start_op(Reactor::write_op, hangup_->fd, state_, hangup_, false, false);
    }
    read_->owner = owner;
    read_->data = data;
    read_->size = size;
    read_->queued = true;
    bool found = false;
    if (read_directly_) {
      // The reactor may hold this read back for a report that will not come again; try it now.
      read_directly_ = false;
      found = Op::do_perform(read_) != Op::not_done;
    }
    if (!found && poll_for != std::chrono::nanoseconds::zero()) {
      const auto deadline = std::chrono::steady_clock::now() + poll_for;
      while (!(found = Op::do_perform(read_) != Op::not_done) && std::chrono::steady_clock::now() < deadline) {
      }
      polled = found ? Polled::found : Polled::nothing;
    }
    if (found) {
      reactor_.post_immediate_completion(read_, true);
      return polled;
    }
    // Speculative: a report that came in while we polled may already have been taken by another
    // thread of the io_context, and the reactor then tries the read at once.
    reactor_.start_op(Reactor::read_op, read_->fd, state_, read_, true, true);
    return polled;
  }

  // Short reads no longer count as emptying the input; a read the reactor holds back comes back
  // with operation_aborted, to be started again.
  void stop_exhausting() {
    read_->exhaustible.store(false, std::memory_order_relaxed);
    read_directly_ = true;
    cancel_read();
  }

  // The read under way, if any, comes back with operation_aborted.
  void cancel_read() {
    if (registered_) reactor_.cancel_ops_by_key(read_->fd, state_, Reactor::read_op, read_);
  }

  void close() {
    if (!registered_) return;
    registered_ = false;
    // Not "closing": the descriptor may have been duplicated, so it is removed from epoll first.
    reactor_.deregister_descriptor(read_->fd, state_, false);
    ::close(read_->fd);
    reactor_.cleanup_descriptor_data(state_);
  }

 private:
  Reactor& reactor_;
  Reactor::per_descriptor_data state_ = nullptr;
  Op* read_;
  Op* hangup_;
  bool registered_ = false;
  bool read_directly_ = false;
};

base::Result<std::unique_ptr<LineTransport>> LineTransport::open(asio::any_io_executor ex, int in_fd, int out_fd) {
  if (in_fd == out_fd) return base::fail("the input and output descriptors must differ");
  // Reads and direct writes (see end_line) must report an empty or full pipe instead of waiting.
  const int in_flags = ::fcntl(in_fd, F_GETFL);
  if (in_flags < 0 || ::fcntl(in_fd, F_SETFL, in_flags | O_NONBLOCK) < 0) {
    return base::fail("cannot read descriptor " + std::to_string(in_fd) +
                      " without blocking: " + boost::system::error_code(errno, boost::system::system_category()).message());
  }
  boost::system::error_code ec;
  asio::posix::stream_descriptor out(ex);
  if (out.assign(out_fd, ec); ec) {
    return base::fail("cannot write descriptor " + std::to_string(out_fd) + ": " + ec.message());
  }
  if (out.non_blocking(true, ec); ec) {
    (void)out.release();
    return base::fail("cannot write descriptor " + std::to_string(out_fd) + " without blocking: " + ec.message());
  }
  enlarge_input_pipe(in_fd);
  // Registering with the reactor is where an unsuitable descriptor fails.
  auto in = Input::open(ex, in_fd);
  if (!in) {
    (void)out.release();  // the caller still owns both on failure
    return base::fail("cannot read descriptor " + std::to_string(in_fd) + ": " + in.error().message);
  }
  return std::unique_ptr<LineTransport>(new LineTransport(ex, std::move(*in), std::move(out)));
}

LineTransport::LineTransport(asio::any_io_executor ex, std::unique_ptr<Input> in, asio::posix::stream_descriptor out)
    : in_(std::move(in)),
      out_(std::move(out)),
      alive_(std::make_shared<bool>(true)),
      idle_(ex),
      reading_(ex),
      read_buf_(kReadChunk, '\0') {}

LineTransport::~LineTransport() { close(); }

asio::awaitable<base::Status> LineTransport::read_lines(LineSink& sink) {
  if (write_error_) co_return base::fail(*write_error_);
  if (!in_->is_open()) co_return base::Status{};  // closed on purpose
  sink_ = &sink;
  read_result_.reset();
  reading_now_ = true;
  if (unclaimed_read_) {
    const ReadOutcome outcome = *unclaimed_read_;
    unclaimed_read_.reset();
    on_read(outcome.ec, outcome.n);
  } else if (!in_->busy()) {
    start_read();
  }  // else the read an earlier read_lines() gave up on is on its way back, and goes on from there
  while (!read_result_) {
    reading_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await reading_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!read_result_ && ec == asio::error::operation_aborted) {
      // The caller gave up on reading (the losing side of a race).
      reading_now_ = false;
      sink_ = nullptr;
      in_->cancel_read();
      if (write_error_) co_return base::fail(*write_error_);
      if (!in_->is_open()) co_return base::Status{};
      co_return base::fail("read failed: " + ec.message());
    }
  }
  auto status = std::move(*read_result_);
  read_result_.reset();
  co_return status;
}

void LineTransport::start_read(bool after_input) {
  if (read_end_ == read_buf_.size()) {
    if (read_begin_ > 0) {
      std::memmove(read_buf_.data(), read_buf_.data() + read_begin_, read_end_ - read_begin_);
      read_end_ -= read_begin_;
      read_begin_ = 0;
    } else {
      read_buf_.resize(read_buf_.size() * 2);  // one line longer than the buffer
    }
  }
  // More input is likely soon in two cases: an answer, when something went out since input last
  // arrived, and the rest of a burst, right after input came. Waiting for it in the reactor costs
  // a sleep here and a wake-up of this process that the peer's write pays for, which is most of an
  // exchange's time and, in a burst, slows a peer that writes faster than it would take this side
  // to fall asleep; polling the pipe for a moment instead catches the input awake. A poll that
  // finds nothing makes the next ones of its kind rarer, so a peer that takes its time (or one that
  // needs this very thread to answer) costs little.
  PollBackoff* backoff = nullptr;
  if (can_poll_input()) {
    if (lines_since_input_ > 0) {
      backoff = &answer_polls_;
    } else if (after_input) {
      backoff = &burst_polls_;
    }
  }
  std::chrono::nanoseconds poll_for{0};
  if (backoff != nullptr && backoff->due()) poll_for = kPollBudget;
  switch (in_->start_read(this, read_buf_.data() + read_end_, read_buf_.size() - read_end_, poll_for)) {
    case Input::Polled::no:
      break;
    case Input::Polled::found:
      backoff->found();
      break;
    case Input::Polled::nothing:
      backoff->missed();
      break;
  }
}

bool LineTransport::PollBackoff::due() {
  if (skip == 0) return true;
  --skip;
  return false;
}

void LineTransport::PollBackoff::found() { misses = 0; }

void LineTransport::PollBackoff::missed() {
  if (misses < kMaxPollMisses) ++misses;
  skip = (1U << misses) - 1;
}

void LineTransport::on_read(const boost::system::error_code& ec, std::size_t n) {
  if (!reading_now_) {
    unclaimed_read_ = ReadOutcome{ec, n};  // for the next read_lines(), if any
    return;
  }
  if (ec == asio::error::eof) {
    if (read_begin_ < read_end_) {
      deliver(*sink_, std::string_view(read_buf_.data() + read_begin_, read_end_ - read_begin_));
    }
    return finish_reading(base::Status{});
  }
  if (write_error_) return finish_reading(base::fail(*write_error_));
  if (!in_->is_open()) return finish_reading(base::Status{});  // closed on purpose
  // Still reading, still open, no write failure: the read was stopped to be started again (see
  // Input::stop_exhausting), or by a read_lines() that gave up before this one took over.
  if (ec == asio::error::operation_aborted) return start_read();
  if (ec) return finish_reading(base::fail("read failed: " + ec.message()));

  lines_since_input_ = 0;
  const std::size_t scan_from = read_end_;
  read_end_ += n;
  const char* scan = read_buf_.data() + scan_from;
  const char* stop = read_buf_.data() + read_end_;
  while (const void* hit = std::memchr(scan, '\n', static_cast<std::size_t>(stop - scan))) {
    const char* nl = static_cast<const char*>(hit);
    const char* line = read_buf_.data() + read_begin_;
    read_begin_ = static_cast<std::size_t>(nl - read_buf_.data()) + 1;
    scan = nl + 1;
    deliver(*sink_, std::string_view(line, static_cast<std::size_t>(nl - line)));
    if (!in_->is_open()) return finish_reading(base::Status{});  // closed by what the line started
  }
  if (read_begin_ == read_end_) {
    read_begin_ = read_end_ = 0;
    // One huge message should not pin a huge buffer for the rest of the connection.
    if (read_buf_.size() > 16 * kReadChunk) {
      read_buf_.resize(kReadChunk);
      read_buf_.shrink_to_fit();
    }
  }
  if (write_error_) return finish_reading(base::fail(*write_error_));
  start_read(true);
}

void LineTransport::on_hangup() {
  if (in_->is_open()) in_->stop_exhausting();
}

void LineTransport::finish_reading(base::Status status) {
  reading_now_ = false;
  sink_ = nullptr;
  read_result_ = std::move(status);
  reading_.cancel();
}

LineTransport::Slot LineTransport::begin_line() {
  auto lock = hold_output();
  if (queued_sent_ != 0 && queued_sent_ == queued_.size()) {
    // Everything queued went out directly; the last view handed out expires now.
    queued_.clear();
    queued_sent_ = 0;
  }
  return Slot{queued_, queued_.size(), std::move(lock)};
}

std::unique_lock<std::mutex> LineTransport::hold_output() {
  return out_lock_ ? std::unique_lock<std::mutex>(*out_lock_) : std::unique_lock<std::mutex>();
}

void LineTransport::share_output() {
  if (!out_lock_) out_lock_ = std::make_unique<std::mutex>();
}

bool LineTransport::writable(const Slot&) const { return !write_error_ && out_.is_open(); }

std::string_view LineTransport::end_line(Slot& slot) {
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

base::Result<std::string_view> LineTransport::end_line_elsewhere(Slot& slot) {
  const std::size_t length = queued_.size() - slot.start;
  queued_.push_back('\n');
  const std::string_view line(queued_.data() + slot.start, length);
  // A write under way (or one handed to the owner) takes the line with the rest.
  if (writing_) return line;
  // Nothing is under way, so everything queued before has gone out: write right here.
  const int fd = out_.native_handle();
  for (;;) {
    const ssize_t n = ::write(fd, queued_.data() + queued_sent_, queued_.size() - queued_sent_);
    if (n >= 0) {
      queued_sent_ += static_cast<std::size_t>(n);
      if (queued_sent_ == queued_.size()) return line;
      continue;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    // The owner's thread writes the rest (the pipe is full) or stops the transport (a failure);
    // until then nobody else writes.
    writing_ = true;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      on_owner([this] {
        auto lock = hold_output();
        start_write();
      });
      return line;
    }
    const boost::system::error_code ec(err, boost::system::system_category());
    on_owner([this, ec] {
      auto lock = hold_output();
      writing_ = false;
      fail_write(ec);
    });
    return base::fail("write failed: " + ec.message());
  }
}

template <class Fn>
void LineTransport::on_owner(Fn fn) {
  asio::post(idle_.get_executor(), [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)]() mutable {
    if (!alive.expired()) fn();
  });
}

void LineTransport::start_write() {
  writing_ = true;
  in_flight_.swap(queued_);
  in_flight_sent_ = queued_sent_;
  queued_.clear();
  queued_sent_ = 0;
  write_in_flight();
}

void LineTransport::write_in_flight() {
  const int fd = out_.native_handle();
  while (in_flight_sent_ < in_flight_.size()) {
    const ssize_t n = ::write(fd, in_flight_.data() + in_flight_sent_, in_flight_.size() - in_flight_sent_);
    if (n >= 0) {
      in_flight_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_for_room();
    const boost::system::error_code ec(errno, boost::system::system_category());
    asio::post(idle_.get_executor(), [this, alive = std::weak_ptr<bool>(alive_), ec] {
      if (alive.expired()) return;
      auto lock = hold_output();
      finish_write(ec);
    });
    return;
  }
  // Lines queued until the completion runs go out together in the next write.
  asio::post(idle_.get_executor(), [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    auto lock = hold_output();
    finish_write({});
  });
}

void LineTransport::wait_for_room() {
  boost::system::error_code ec;
  const int watched = ::fcntl(out_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    room_ = std::make_unique<asio::posix::stream_descriptor>(idle_.get_executor());
    if (room_->assign(watched, ec); ec) ::close(watched);
  }
  if (ec) {
    room_.reset();
    asio::post(idle_.get_executor(), [this, alive = std::weak_ptr<bool>(alive_), ec] {
      if (alive.expired()) return;
      auto lock = hold_output();
      finish_write(ec);
    });
    return;
  }
  room_->async_wait(asio::posix::stream_descriptor::wait_write,
                    [this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code waited) {
                      if (alive.expired()) return;
                      auto lock = hold_output();
                      room_.reset();
                      if (waited || !out_.is_open()) return finish_write(waited ? waited : asio::error::operation_aborted);
                      write_in_flight();
                    });
}

void LineTransport::finish_write(const boost::system::error_code& ec) {
  writing_ = false;
  if (ec) {
    fail_write(ec);
  } else if (!queued_.empty()) {
    start_write();
    return;
  }
  idle_.cancel();
}

void LineTransport::fail_write(const boost::system::error_code& ec) {
  if (!write_error_ && ec != asio::error::operation_aborted) {
    write_error_ = base::Error("write failed: " + ec.message());
  }
  queued_.clear();
  queued_sent_ = 0;
  // A broken output ends the connection: stop reading as well.
  in_->cancel_read();
  idle_.cancel();
}

asio::awaitable<base::Status> LineTransport::drain() {
  for (;;) {
    {
      auto lock = hold_output();
      if (!(writing_ || (queued_sent_ < queued_.size() && !write_error_))) break;
    }
    idle_.expires_at(asio::steady_timer::time_point::max());
    co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (write_error_) co_return base::fail(*write_error_);
  co_return base::Status{};
}

void LineTransport::close() {
  boost::system::error_code ignored;
  in_->close();
  auto lock = hold_output();
  room_.reset();  // a write waiting for room comes back aborted
  if (out_.is_open()) out_.close(ignored);
  queued_.clear();
  queued_sent_ = 0;
  idle_.cancel();
}

}  // namespace acp
