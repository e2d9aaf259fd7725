#include "acp/line_transport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace acp {
namespace {

namespace asio = boost::asio;

struct Collect : LineSink {
  std::vector<std::string> lines;
  void on_line(std::string_view line) override { lines.emplace_back(line); }
};

// Writes `bytes` into a pipe from another thread (so that more than the pipe holds can be sent)
// and returns the lines a transport reads from it until the end of the input.
std::vector<std::string> read_all(const std::string& bytes) {
  int data[2];
  int unused[2];
  EXPECT_EQ(pipe2(data, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(unused, O_CLOEXEC), 0);
  std::thread writer([fd = data[1], &bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  asio::io_context io;
  auto transport = LineTransport::open(io.get_executor(), data[0], unused[1]);
  EXPECT_TRUE(transport.has_value());
  Collect sink;
  base::Status status = base::fail("not run");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { status = co_await (*transport)->read_lines(sink); },
                 asio::detached);
  io.run();
  writer.join();
  close(unused[0]);
  EXPECT_TRUE(status.has_value());
  return sink.lines;
}

TEST(LineTransport, SplitsTheInputIntoLines) {
  const std::string long_line(200 * 1024, 'a');  // several times the read buffer
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "a\nb\n", {"a", "b"}},
      {"carriage returns", "a\r\nb\r\n", {"a", "b"}},
      {"blank lines skipped", "\n  \na\n\r\n\t\nb\n", {"a", "b"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"empty input", "", {}},
      {"line longer than the buffer", "x\n" + long_line + "\ny\n", {"x", long_line, "y"}},
      {"inner spaces kept", " {\"a\": 1} \n", {" {\"a\": 1} "}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.input), c.expected) << c.name;
}

// Reads every line of `in_fd` (which the transport takes) until its end, or gives up after a
// generous bound, which fails the test instead of hanging it. With several `threads`, the
// transport lives on a strand of an io_context that they all run.
std::vector<std::string> read_to_end(int in_fd, int threads = 1) {
  int unused[2];
  EXPECT_EQ(pipe2(unused, O_CLOEXEC), 0);
  asio::io_context io(threads);
  const asio::any_io_executor ex = threads > 1 ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
  auto transport = LineTransport::open(ex, in_fd, unused[1]);
  EXPECT_TRUE(transport.has_value());
  if (!transport) return {};
  Collect sink;
  bool ended = false;
  asio::steady_timer bound(ex, std::chrono::seconds(60));
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await (*transport)->read_lines(sink)).has_value());
    ended = true;
    bound.cancel();
  }, asio::detached);
  bound.async_wait([&](boost::system::error_code ec) {
    if (!ec) (*transport)->close();
  });
  std::vector<std::thread> runners;
  for (int i = 1; i < threads; ++i) runners.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : runners) t.join();
  close(unused[0]);
  EXPECT_TRUE(ended) << "the end of the input was never noticed";
  return sink.lines;
}

// The end of the input may be reported together with the last data, or arrive while nothing is
// reading; either way the last lines are delivered and reading ends.
TEST(LineTransport, InputThatEndedBeforeReadingIsReadToItsEnd) {
  const std::string text = "first\nsecond\nlast without a line feed";
  const std::vector<std::string> lines = {"first", "second", "last without a line feed"};
  struct Case {
    const char* name;
    int (*make)(const std::string& text);  // a descriptor to read `text` from, its writer gone
  };
  const Case cases[] = {
      {"pipe", [](const std::string& t) {
         int p[2];
         EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
         EXPECT_EQ(write(p[1], t.data(), t.size()), static_cast<ssize_t>(t.size()));
         close(p[1]);
         return p[0];
       }},
      {"socket", [](const std::string& t) {
         int s[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
         EXPECT_EQ(write(s[1], t.data(), t.size()), static_cast<ssize_t>(t.size()));
         close(s[1]);
         return s[0];
       }},
      {"regular file", [](const std::string& t) {
         char name[] = "/tmp/line_transport_test_XXXXXX";
         const int fd = mkstemp(name);
         EXPECT_GE(fd, 0);
         unlink(name);
         EXPECT_EQ(write(fd, t.data(), t.size()), static_cast<ssize_t>(t.size()));
         lseek(fd, 0, SEEK_SET);
         return fd;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(read_to_end(c.make(text)), lines) << c.name;
}

// The writer goes away right after its last line, so that the hang-up often comes while the
// reader is busy with that line; many rounds give the timing its chances.
TEST(LineTransport, WriterLeavingRightAfterItsLastLineEndsTheReading) {
  for (int round = 0; round < 200; ++round) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::thread writer([fd = p[1]] {
      const std::string line = "line\n";
      for (int i = 0; i < 3; ++i) {
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      }
      close(fd);
    });
    const auto lines = read_to_end(p[0]);
    writer.join();
    ASSERT_EQ(lines, std::vector<std::string>(3, "line")) << "round " << round;
  }
}

// Two transports on `io`, each writing to the other over a pipe.
std::pair<std::unique_ptr<LineTransport>, std::unique_ptr<LineTransport>> connected_pair(asio::io_context& io) {
  int a_to_b[2];
  int b_to_a[2];
  if (pipe2(a_to_b, O_CLOEXEC) != 0 || pipe2(b_to_a, O_CLOEXEC) != 0) return {};
  auto a = LineTransport::open(io.get_executor(), b_to_a[0], a_to_b[1]);
  auto b = LineTransport::open(io.get_executor(), a_to_b[0], b_to_a[1]);
  if (!a || !b) return {};
  return {std::move(*a), std::move(*b)};
}

TEST(LineTransport, ManyLinesWrittenAtOnceArriveWholeAndInOrder) {
  signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  auto [a, b] = connected_pair(io);
  ASSERT_TRUE(a && b);
  std::vector<std::string> sent;
  for (int i = 0; i < 20000; ++i) {
    sent.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'z'));
    auto slot = a->begin_line();
    slot.buffer.append(sent.back());
    EXPECT_EQ(a->end_line(slot), sent.back());
  }
  Collect sink;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await a->drain()).has_value());
    a->close();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await b->read_lines(sink); }, asio::detached);
  io.run();
  EXPECT_EQ(sink.lines, sent);
}

// The event masks under which this process's epoll instances watch descriptor `fd`.
std::vector<unsigned> watched_events(int fd) {
  std::vector<unsigned> out;
  for (int candidate = 0; candidate < 1024; ++candidate) {
    char link[64];
    char target[64] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", candidate);
    if (readlink(link, target, sizeof target - 1) <= 0 || std::string_view(target) != "anon_inode:[eventpoll]") continue;
    std::snprintf(link, sizeof link, "/proc/self/fdinfo/%d", candidate);
    std::FILE* info = std::fopen(link, "r");
    if (info == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, info) != nullptr) {
      int target_fd = -1;
      unsigned events = 0;
      if (std::sscanf(line, "tfd: %d events: %x", &target_fd, &events) == 2 && target_fd == fd) out.push_back(events);
    }
    std::fclose(info);
  }
  return out;
}

// A socket's reader wakes whoever waits for room in it with every read, so a write that had to
// wait for room must not leave the output watched for it: once the backlog has gone out, reading
// on the other side would wake the event loop's thread again and again for nothing.
TEST(LineTransport, OutputIsNotWatchedForRoomOnceTheBacklogHasGone) {
  signal(SIGPIPE, SIG_IGN);
  int out[2];
  int in[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  asio::io_context io;
  auto opened = LineTransport::open(io.get_executor(), in[0], out[0]);
  ASSERT_TRUE(opened.has_value());
  LineTransport& t = **opened;
  // More than the socket holds, so that writing has to wait for the reader.
  const std::string line(64 * 1024, 'x');
  std::size_t expected = 0;
  for (int i = 0; i < 64; ++i) {
    auto slot = t.begin_line();
    slot.buffer.append(line);
    t.end_line(slot);
    expected += line.size() + 1;
  }
  std::thread reader([fd = out[1], expected] {
    char buf[65536];
    for (std::size_t got = 0; got < expected;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  bool drained = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { drained = (co_await t.drain()).has_value(); }, asio::detached);
  io.run();
  reader.join();
  ASSERT_TRUE(drained);
  const auto masks = watched_events(out[0]);
  ASSERT_FALSE(masks.empty());
  for (unsigned events : masks) EXPECT_EQ(events & EPOLLOUT, 0u) << std::hex << events;
  t.close();
  close(out[1]);
  close(in[1]);
}

// A shared output: the owner's thread and another one write at once into a pipe that a slow
// reader keeps filling up, so that lines go out directly, behind a write under way and, once the
// pipe is full, handed to the owner's thread. Every line arrives whole, each writer's in its order.
TEST(LineTransport, LinesFromAnotherThreadShareTheOutputWholeAndInOrder) {
  signal(SIGPIPE, SIG_IGN);
  int out[2];
  int in[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  (void)fcntl(out[1], F_SETPIPE_SZ, 4096);
  asio::io_context io;
  auto opened = LineTransport::open(io.get_executor(), in[0], out[1]);
  ASSERT_TRUE(opened.has_value());
  LineTransport& t = **opened;
  t.share_output();

  std::vector<std::string> received;
  auto read_everything = [fd = out[0], &received] {
    std::string pending;
    char buf[1500];
    for (int reads = 0;; ++reads) {
      if (reads % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        received.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    close(fd);
  };

  constexpr int kLines = 3000;
  auto text = [](char who, int i) { return who + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x'); };
  auto work = asio::make_work_guard(io);
  std::thread owner([&] { io.run(); });
  std::vector<std::string> failures;
  std::vector<std::string> owner_failures;
  auto write_elsewhere = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto slot = t.begin_line();
      if (!t.writable(slot)) {
        failures.push_back("not writable at " + std::to_string(i));
        return;
      }
      slot.buffer.append(text('t', i));
      auto line = t.end_line_elsewhere(slot);
      if (!line) failures.push_back(line.error().message);
      else if (*line != text('t', i)) failures.push_back("view " + std::string(*line));
    }
  };
  // Nobody reads yet: the pipe fills up, and the rest waits for the owner's thread to write it.
  write_elsewhere(0, kLines / 3);
  std::thread reader(read_everything);
  std::thread other([&] { write_elsewhere(kLines / 3, kLines); });
  for (int i = 0; i < kLines; ++i) {
    asio::post(io, [&, i] {
      auto slot = t.begin_line();
      slot.buffer.append(text('o', i));
      if (t.end_line(slot) != text('o', i)) owner_failures.push_back("owner view " + std::to_string(i));
    });
  }
  other.join();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await t.drain()).has_value());
    t.close();
  }, asio::detached);
  work.reset();
  owner.join();
  reader.join();
  close(in[1]);

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(owner_failures, std::vector<std::string>{});
  ASSERT_EQ(received.size(), 2u * kLines);
  int next_o = 0;
  int next_t = 0;
  for (const auto& line : received) {
    if (line.starts_with('o')) {
      EXPECT_EQ(line, text('o', next_o)) << "owner's line " << next_o;
      ++next_o;
    } else {
      EXPECT_EQ(line, text('t', next_t)) << "other thread's line " << next_t;
      ++next_t;
    }
  }
}

// A failed write from another thread is that writer's error, and stops the transport on the
// owner's thread as any failed write does.
TEST(LineTransport, AFailedWriteFromAnotherThreadEndsTheTransport) {
  signal(SIGPIPE, SIG_IGN);
  int out[2];
  int in[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  close(out[0]);
  asio::io_context io;
  auto t = LineTransport::open(io.get_executor(), in[0], out[1]);
  ASSERT_TRUE(t.has_value());
  (*t)->share_output();
  Collect sink;
  std::optional<base::Status> status;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { status = co_await (*t)->read_lines(sink); }, asio::detached);
  io.poll();  // reading is under way
  std::optional<base::Result<std::string_view>> written;
  std::thread other([&] {
    auto slot = (*t)->begin_line();
    slot.buffer.append("hello");
    written = (*t)->end_line_elsewhere(slot);
  });
  other.join();
  // The reading ends although our input never does: the failed write stopped it.
  while (!status) io.run_one();
  (*t)->close();
  io.run();
  close(in[1]);
  ASSERT_TRUE(written.has_value());
  ASSERT_FALSE(written->has_value());
  EXPECT_NE(written->error().message.find("write failed"), std::string::npos) << written->error().message;
  ASSERT_FALSE(status->has_value());
  EXPECT_NE(status->error().message.find("write failed"), std::string::npos) << status->error().message;
  EXPECT_TRUE((*t)->write_error().has_value());
}

TEST(LineTransport, WriteToAClosedPeerIsReportedAndEndsReading) {
  signal(SIGPIPE, SIG_IGN);
  int out[2];
  int in[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  close(out[0]);  // nobody will ever read what we write
  asio::io_context io;
  auto t = LineTransport::open(io.get_executor(), in[0], out[1]);
  ASSERT_TRUE(t.has_value());
  Collect sink;
  base::Status status;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { status = co_await (*t)->read_lines(sink); }, asio::detached);
  auto slot = (*t)->begin_line();
  slot.buffer.append("hello");
  (*t)->end_line(slot);
  io.run();  // returns although our input never ends: the failed write stopped the reading
  close(in[1]);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message.find("write failed"), std::string::npos) << status.error().message;
  EXPECT_TRUE((*t)->write_error().has_value());
}

// Asks a question, and the next one from within the answer's delivery (as a requester that goes on
// at once does), `rounds` times; then closes. Every answer must be the one to the last question.
struct Questioner : LineSink {
  LineTransport* transport = nullptr;
  int rounds = 0;
  int asked = 0;
  std::vector<std::string> wrong;
  void ask() {
    auto slot = transport->begin_line();
    slot.buffer.append("q" + std::to_string(++asked));
    transport->end_line(slot);
  }
  void on_line(std::string_view line) override {
    if (line != "a" + std::to_string(asked)) wrong.emplace_back(line);
    if (asked == rounds) return transport->close();
    ask();
  }
};

// The other end, in a thread of its own with blocking reads: answers each question after the
// pause `pause(i)` gives for the i-th one, or leaves without answering the one numbered `leave_at`.
void answer_questions(int in, int out, const std::function<std::chrono::microseconds(int)>& pause, int leave_at) {
  std::string pending;
  char buf[4096];
  for (int i = 1;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; ++i) {
      const std::string question = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (i == leave_at) {
        close(out);
        close(in);
        return;
      }
      if (const auto p = pause(i); p.count() > 0) std::this_thread::sleep_for(p);
      const std::string answer = "a" + question.substr(1) + "\n";
      if (write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
    }
  }
  close(out);
  close(in);
}

// Answers that come at once are caught by polling; slower ones (beyond how long a read polls) must
// still wake the reactor, also right after a run of polls that found them, and on an io_context
// that several threads run. A peer that leaves while we poll ends the reading.
TEST(LineTransport, QuickAndSlowAnswersAllArrive) {
  signal(SIGPIPE, SIG_IGN);
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    std::function<microseconds(int)> pause;
    int threads;
    int leave_at;  // 0: answers every question
  };
  const std::vector<Case> cases = {
      {"at once", [](int) { return microseconds(0); }, 1, 0},
      {"slow", [](int) { return microseconds(300); }, 1, 0},
      {"bursts of quick answers between slow ones", [](int i) { return microseconds(i % 50 == 0 ? 2000 : 0); }, 1, 0},
      {"alternating, two threads", [](int i) { return microseconds(i % 2 ? 0 : 120); }, 2, 0},
      {"at once, four threads", [](int) { return microseconds(0); }, 4, 0},
      {"around the end of a poll, four threads", [](int i) { return microseconds(i % 40); }, 4, 0},
      {"peer leaves amid quick answers", [](int) { return microseconds(0); }, 1, 700},
  };
  for (const auto& c : cases) {
    int to_peer[2];
    int from_peer[2];
    ASSERT_EQ(pipe2(to_peer, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_peer, O_CLOEXEC), 0);
    const int rounds = c.leave_at ? 1000 : 1500;
    std::thread peer(answer_questions, to_peer[0], from_peer[1], c.pause, c.leave_at);
    asio::io_context io(c.threads);
    auto strand = asio::make_strand(io);
    auto t = LineTransport::open(strand, from_peer[0], to_peer[1]);
    ASSERT_TRUE(t.has_value()) << c.name;
    Questioner q;
    q.transport = t->get();
    q.rounds = rounds;
    base::Status status = base::fail("not run");
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
      q.ask();
      status = co_await (*t)->read_lines(q);
    }, asio::detached);
    std::vector<std::thread> runners;
    for (int i = 1; i < c.threads; ++i) runners.emplace_back([&] { io.run(); });
    io.run();
    for (auto& r : runners) r.join();
    (*t)->close();
    peer.join();
    EXPECT_TRUE(status.has_value()) << c.name;
    EXPECT_TRUE(q.wrong.empty()) << c.name << ": " << q.wrong.front();
    EXPECT_EQ(q.asked, c.leave_at ? c.leave_at : rounds) << c.name;
  }
}

// A peer that writes lines without being asked, one write each: right after input the reader polls
// for more of the burst, and whatever pause comes between two lines (none, about as long as a poll,
// longer), every line arrives once and in order, on one thread or several, and the writer's going
// away ends the reading, also amid a burst.
TEST(LineTransport, BurstsWithPausesArriveWholeAndInOrder) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    std::function<microseconds(int)> pause;  // before the i-th line
    int threads;
  };
  const std::vector<Case> cases = {
      {"back to back", [](int) { return microseconds(0); }, 1},
      {"around the end of a poll", [](int i) { return microseconds(i % 40); }, 1},
      {"bursts between slow pauses", [](int i) { return microseconds(i % 100 == 0 ? 2000 : 0); }, 1},
      {"slow", [](int i) { return microseconds(i % 4 == 0 ? 300 : 60); }, 1},
      {"around the end of a poll, four threads", [](int i) { return microseconds(i % 40); }, 4},
      {"bursts between slow pauses, four threads", [](int i) { return microseconds(i % 100 == 0 ? 2000 : 0); }, 4},
  };
  constexpr int kLines = 3000;
  for (const auto& c : cases) {
    int data[2];
    ASSERT_EQ(pipe2(data, O_CLOEXEC), 0);
    std::thread writer([fd = data[1], &c] {
      for (int i = 0; i < kLines; ++i) {
        if (const auto p = c.pause(i); p.count() > 0) std::this_thread::sleep_for(p);
        const std::string line = "line " + std::to_string(i) + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      }
      close(fd);  // right after the last line, amid the burst
    });
    const auto lines = read_to_end(data[0], c.threads);
    writer.join();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << c.name;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i)) << c.name;
  }
}

// Both ends on one thread: the answer can only come once this thread stops polling for it.
TEST(LineTransport, PeerOnTheSameThreadIsAnswered) {
  signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  auto [a, b] = connected_pair(io);
  ASSERT_TRUE(a && b);
  struct Echo : LineSink {
    LineTransport* transport = nullptr;
    void on_line(std::string_view line) override {
      auto slot = transport->begin_line();
      slot.buffer.append("a").append(line.substr(1));
      transport->end_line(slot);
    }
  } echo;
  echo.transport = b.get();
  Questioner q;
  q.transport = a.get();
  q.rounds = 2000;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    q.ask();
    (void)co_await a->read_lines(q);
    b->close();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await b->read_lines(echo); }, asio::detached);
  io.run();
  EXPECT_TRUE(q.wrong.empty());
  EXPECT_EQ(q.asked, 2000);
}

TEST(LineTransport, OneDescriptorForBothDirectionsIsRefused) {
  asio::io_context io;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_FALSE(LineTransport::open(io.get_executor(), p[0], p[0]).has_value());
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace acp
