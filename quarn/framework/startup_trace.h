// Time stamps of the program's start, for finding where a cold start spends its time.
//
// With QUARN_STARTUP_TRACE naming a file, each mark appends one line "<CLOCK_MONOTONIC ns> <what>"
// to it (bench/desktop prints them beside the benchmark's own clock). Without it a mark costs one
// load and one branch.
#pragma once

namespace framework {

void startup_mark(const char* what);

}  // namespace framework
