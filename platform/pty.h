// A pseudo terminal running one child program, with one reader thread.
//
// Agent terminals need a real terminal device: programs colour their output, page it or refuse to
// run without one. `Pty` opens the device pair with forkpty(), starts the program on the slave side
// in a session (and process group) of its own, and reads the master side on a thread that belongs
// to this object. The thread hands every chunk of output to `on_output` and, once the program has
// ended and its remaining output has been read, its real wait status to `on_exit`, exactly once.
//
// The child is reaped by this object only (waitpid on its own pid), so a signal stays a signal and
// an exit code stays an exit code. kill() signals the child's whole process group, and only while
// the child has not been reaped yet, so a reused pid is never hit. Once the child has ended, the
// members of its group that were re-parented to us (we are a child subreaper) are reaped as they
// end, until the group is empty.
//
// Thread safety: write(), cancel_writes(), resize(), kill(), running() and pid() may be called from
// any thread. The callbacks run on the reader thread; they must not destroy the Pty. The destructor
// kills a child that still runs and waits for the reader thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {

struct PtySize {
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

// How the child ended, from its wait status: exactly one of the two is set, or neither when the
// status could not be collected (the child was reaped elsewhere).
struct PtyExit {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

struct PtyOptions {
  std::string program;                    // looked up on PATH when it holds no '/'
  std::vector<std::string> args;          // arguments after the program name
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::optional<std::filesystem::path> cwd;
  PtySize size;
  // The first read after this many quiet milliseconds (the device found empty, nothing read
  // since) goes out at once; what is read after it within the window goes out as one call of
  // OnOutput when the window ends (sooner once `coalesce_bytes` are waiting); 0 hands on every
  // read as it comes. A viewer that pays per call (a page's event) keeps up with bulk output this
  // way, while a key's echo is not held back.
  int coalesce_ms = 0;
  std::size_t coalesce_bytes = 256 * 1024;
};

// Why Pty::start failed: the terminal device (or the process) could not be made, or the program
// could not be started in it (its working folder entered, or the program executed).
struct PtyStartFailure {
  bool program = false;  // false: the device
  std::string message;   // the system's reason
};

class Pty {
 public:
  using OnOutput = std::function<void(std::string_view)>;
  using OnExit = std::function<void(PtyExit)>;

  // Starts the program. Fails with the system's reason when the device or the process cannot be
  // made; a program that cannot be executed ends with exit code 127 after printing why, as a
  // shell's command would.
  static base::Result<std::unique_ptr<Pty>> spawn(const PtyOptions& options, OnOutput on_output, OnExit on_exit);
  // The same, except that a program that cannot be started is a failure of the start itself
  // (nothing runs, nothing is reported to the callbacks).
  static std::expected<std::unique_ptr<Pty>, PtyStartFailure> start(const PtyOptions& options, OnOutput on_output,
                                                                    OnExit on_exit);

  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  pid_t pid() const { return pid_; }
  // True until the child has been reaped.
  bool running() const { return running_.load(); }

  // Sends input to the program, all of it. While the program does not read its input this waits
  // for room in the device, until cancel_writes(). Once no process has the terminal open any more
  // (the program and whatever it left on the terminal have ended), every write fails.
  base::Status write(std::string_view bytes);
  // Sends what the device takes now, without waiting: the number of bytes taken (0 when it is
  // full), or the system's reason when it refuses input (the program and its terminal are gone).
  base::Result<std::size_t> write_some(std::string_view bytes);
  // Makes every write() that waits for room, now or later, give up with an error: a program that
  // stopped reading (or a descendant that keeps the terminal open) cannot hold a writer forever.
  void cancel_writes() { writes_cancelled_.store(true); }
  base::Status resize(PtySize size);
  // SIGKILL to the child's process group. True when the signal was sent, false when the child had
  // already ended or the system refused.
  bool kill();

 private:
  Pty(int master, pid_t pid, OnOutput on_output, OnExit on_exit, int coalesce_ms, std::size_t coalesce_bytes);
  static std::expected<std::unique_ptr<Pty>, PtyStartFailure> launch(const PtyOptions& options, OnOutput on_output,
                                                                   OnExit on_exit, bool report_start_failure);
  void read_loop();
  // Collects the child's status without waiting; under reap_mutex_.
  std::optional<PtyExit> try_reap();

  int master_;
  pid_t pid_;
  OnOutput on_output_;
  OnExit on_exit_;
  int coalesce_ms_;
  std::size_t coalesce_bytes_;
  std::atomic<bool> running_{true};
  std::atomic<bool> writes_cancelled_{false};
  // Every slave descriptor is closed (the reader met the end of the output): input has no reader.
  std::atomic<bool> nothing_on_slave_{false};
  std::mutex reap_mutex_;
  std::thread reader_;
};

}  // namespace platform
