// Runs a program to its end and collects what it wrote, under a time limit.
//
// The program starts in a process job (process_job.h) with an empty standard input; its standard
// output and standard error are read together, as they come, so a program that fills one pipe
// while we wait on the other cannot stall. Once both pipes are closed and the program has ended,
// its exit status and the two texts are the result. When the time limit passes first, the job's
// whole process group is killed and the result says so; the same when one stream grows beyond the
// cap, so a program that talks without end cannot use up our memory.
//
// With Background::left the run ends when the program itself ends, with what it wrote until then,
// even while something it started in the background still holds its output open; whatever it
// left running lives on (the group is neither killed nor waited for). The time limit and the cap
// still end the program and its group.
//
// Blocking: call it from a thread that may wait (the blocking pool), never from the main thread.
// The thread must live as long as the process (see PR_SET_PDEATHSIG in process_job.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_job.h"

namespace quarn_platform {

struct CapturedRun {
  ExitStatus status;
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error, bytes as written
  bool timed_out = false;  // killed at the time limit
  bool too_large = false;  // killed for writing more than the cap to one stream
};

inline constexpr std::size_t kCaptureCap = 64u << 20;

// What becomes of the processes the program started once it has ended: killed with its group, or
// left running.
enum class Background { killed, left };

// Fails only when the program cannot be started (SpawnFailure::message()).
base::Result<CapturedRun> run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit,
                                       std::size_t cap = kCaptureCap, Background background = Background::killed);

// The process's own environment as name/value pairs, in the order the system lists it.
std::vector<std::pair<std::string, std::string>> current_environment();

}  // namespace quarn_platform
