// The desktop program with an application context that fails to build: start-up must end with
// exit code 101 before any window or plugin exists.
#include <stdexcept>

#include "quarn/lib.h"

int main(int argc, char** argv) {
  quarn::run_with([]() -> framework::Context { throw std::runtime_error("the context is broken on purpose"); },
                  argc, argv);
}
