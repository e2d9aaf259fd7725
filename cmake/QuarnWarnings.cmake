# One warning set for all of our own targets; -Werror when QUARN_WERROR is on (CI).
add_library(quarn_warnings INTERFACE)
target_compile_options(quarn_warnings INTERFACE
  # (clang, which builds the fuzz targets, has no -Wshadow=local)
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  # Boost.Asio coroutines trip this one in g++ 12 without a real fault.
  -Wno-mismatched-new-delete)
if(QUARN_WERROR)
  # Three checks g++ 12 makes only when it optimises report the standard library's and Boost's own
  # code as inlined into ours: null dereferences behind accessors whose null case the caller has
  # ruled out (nlohmann's get_ptr, Boost.Asio's executors), overlapping copies in the concatenation
  # "text" + std::string, and the unused value of an error std::expected taken for uninitialised
  # when it is moved. In optimised builds these three stay warnings.
  target_compile_options(quarn_warnings INTERFACE -Werror
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=null-dereference;-Wno-error=restrict;-Wno-error=maybe-uninitialized>")
endif()
