// Newline-delimited messages over a pair of byte streams.
//
// The Agent Client Protocol travels as one JSON text per line over a child's standard input and
// output (or over our own). This layer knows nothing of JSON: it turns the incoming bytes into
// lines and the outgoing lines into as few writes as the pipe allows. A burst of lines queued
// while a write is under way goes out in the next single write, so a stream of notifications
// costs one system call per batch rather than one per message.
//
// Reading costs one read() per arrival of data: a read that returns less than it asked for has
// emptied the pipe, and the next one waits for the reactor to report more instead of being tried
// at once (which, after every message, would fail with EAGAIN).
//
// When a line went out since input last arrived, an answer is likely on its way, and right after
// input came, more of a burst: the input is then polled for up to 25 microseconds before the
// reactor waits for it, which spares both processes a sleep and a wake-up per exchange when the
// peer answers quickly, and a peer that writes a burst the wake-up of this process with each of its
// writes. The event loop's thread is busy meanwhile. Polls that find nothing make polling of their
// kind rarer (at most once per 256 waits after a run of misses), and a process limited to one CPU
// never polls.
//
// Either descriptor may be a pipe, a socket, a terminal or a regular file; the transport owns both
// and closes them. A process writing to a pipe must ignore SIGPIPE, or a
// peer that goes away kills it instead of producing a write error.
//
// Thread safety: none, unless the output is shared. A transport belongs to one executor (an
// io_context run by one thread, or a strand) and every call must be made there; once
// share_output() has been called there, other threads may write lines too (begin_line() and
// end_line_elsewhere()), in one order with the owner's, under one lock that the owner's writes
// then take as well.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"

namespace acp {

// Receives the incoming lines, in order, without their line feed (and without a carriage return
// before it). Blank lines are skipped. The view is valid only during the call.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void on_line(std::string_view line) = 0;
};

class LineTransport {
 public:
  // Takes ownership of both descriptors (which must differ: dup() one to use a socket both ways).
  // Fails when the reactor cannot take a descriptor.
  static base::Result<std::unique_ptr<LineTransport>> open(boost::asio::any_io_executor ex, int in_fd,
                                                           int out_fd);

  ~LineTransport();
  LineTransport(const LineTransport&) = delete;
  LineTransport& operator=(const LineTransport&) = delete;

  // Reads until the input ends, handing each line to `sink`. Succeeds at the end of the input (or
  // after close()); fails with the error of a failed read, or of a failed write (which stops
  // reading too). At most one read_lines at a time, and the transport and `sink` must outlive it.
  // A final line without a line feed is delivered as well.
  boost::asio::awaitable<base::Status> read_lines(LineSink& sink);

  // Writing one line: append its text (no line feed in it) to the buffer begin_line() returns, then
  // call end_line() with the same slot. The line is queued and written as soon as the pipe takes
  // it; nothing waits. end_line() returns the line's text, valid until the next begin_line() and,
  // with a shared output, only while the slot (which holds the output's lock) lives.
  struct Slot {
    std::string& buffer;
    std::size_t start;
    std::unique_lock<std::mutex> lock;  // held with a shared output
  };
  Slot begin_line();
  std::string_view end_line(Slot& slot);

  // From now on other threads may write lines as well. Called on the owner's executor before any
  // other thread writes; the owner's writes and write completions then take the output's lock.
  void share_output();
  // Whether a line begun with `slot` can still go out (no write has failed, not closed).
  bool writable(const Slot& slot) const;
  // end_line() for a thread other than the owner's: the line is written here and now when nothing
  // is queued before it (no wake-up of the owner's thread), else queued behind what is; what the
  // pipe does not take at once is written from the owner's thread. Fails with the write's error
  // (the owner then stops the transport as after any failed write).
  base::Result<std::string_view> end_line_elsewhere(Slot& slot);
  // The output's lock (an empty lock while the output is not shared).
  std::unique_lock<std::mutex> hold_output();

  // Completes when every line queued so far has been written, or writing has failed.
  boost::asio::awaitable<base::Status> drain();

  // The first write failure, if any. After it, further lines are dropped.
  const std::optional<base::Error>& write_error() const { return write_error_; }

  // Closes both descriptors; a read_lines() under way ends, queued lines are dropped.
  void close();

 private:
  class Input;

  LineTransport(boost::asio::any_io_executor ex, std::unique_ptr<Input> in, boost::asio::posix::stream_descriptor out);
  void start_write();
  // Writes what is left of in_flight_ now and, when the pipe takes all of it, lets the write's
  // completion run from the event loop; waits for room otherwise.
  void write_in_flight();
  void wait_for_room();
  void finish_write(const boost::system::error_code& ec);
  void fail_write(const boost::system::error_code& ec);
  // Runs `fn` on the owner's executor unless the transport is gone by then.
  template <class Fn>
  void on_owner(Fn fn);
  // `after_input`: called right after a read brought input.
  void start_read(bool after_input = false);
  void on_read(const boost::system::error_code& ec, std::size_t n);
  void on_hangup();
  void finish_reading(base::Status status);

  std::unique_ptr<Input> in_;
  boost::asio::posix::stream_descriptor out_;
  std::string queued_;            // lines not yet handed to an asynchronous write
  std::size_t queued_sent_ = 0;   // leading bytes of queued_ already written directly
  std::string in_flight_;         // lines of the asynchronous write under way
  std::size_t in_flight_sent_ = 0;  // leading bytes of in_flight_ written
  // While a write waits for room in the pipe: a duplicate of the output descriptor that the reactor
  // watches for room, closed once the wait is over. Were the output itself watched, the reactor
  // would keep watching it for good, and a socket's reader would then wake the event loop's thread
  // with every read it makes.
  std::unique_ptr<boost::asio::posix::stream_descriptor> room_;
  bool writing_ = false;
  // Lines written since input last arrived. The first answer to what came in is written at once,
  // without a completion to run; later ones share asynchronous writes, so a burst goes out in
  // batches. Skipping the completion spares the event loop a second trip through the reactor.
  std::size_t lines_since_input_ = 0;
  // Polling the input before waiting for it (see start_read): polls in a row that found nothing,
  // and waits left to go without polling; kept apart for answers and for the rest of a burst.
  struct PollBackoff {
    unsigned misses = 0;
    unsigned skip = 0;
    bool due();  // polls this time, or counts down a wait without
    void found();
    void missed();
  };
  PollBackoff answer_polls_;
  PollBackoff burst_polls_;
  std::optional<base::Error> write_error_;
  std::shared_ptr<bool> alive_;  // lets write completions notice that the transport is gone
  // Set by share_output(): guards the output's members above (queued_, queued_sent_, in_flight_,
  // writing_, write_error_ and the output descriptor) against other threads' writes.
  std::unique_ptr<std::mutex> out_lock_;
  boost::asio::steady_timer idle_;  // drain() waits on it; cancelled whenever writing stops

  // The reading under way: read_lines() waits on `reading_` while read completions deliver the
  // lines; finish_reading() sets `read_result_` and wakes it.
  boost::asio::steady_timer reading_;
  LineSink* sink_ = nullptr;
  bool reading_now_ = false;
  struct ReadOutcome {
    boost::system::error_code ec;
    std::size_t n = 0;
  };
  std::optional<ReadOutcome> unclaimed_read_;  // came back after its read_lines() gave up
  std::optional<base::Status> read_result_;
  std::string read_buf_;
  std::size_t read_begin_ = 0;  // start of the first line not yet delivered
  std::size_t read_end_ = 0;    // end of the bytes read
};

}  // namespace acp
