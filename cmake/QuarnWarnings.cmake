# One warning set for all of our own targets; -Werror when QUARN_WERROR is on (CI).
add_library(quarn_warnings INTERFACE)
target_compile_options(quarn_warnings INTERFACE
  # (clang, which builds the fuzz targets, has no -Wshadow=local)
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  # Boost.Asio coroutines trip this one in g++ 12 without a real fault.
  -Wno-mismatched-new-delete)
if(QUARN_WERROR)
  target_compile_options(quarn_warnings INTERFACE -Werror)
endif()
