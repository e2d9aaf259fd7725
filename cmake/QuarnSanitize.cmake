# Sanitizer and fuzzer builds, for every target of the tree (our code and the helpers the tests
# run), chosen at configure time:
#   QUARN_SANITIZE=address,undefined   ASan + UBSan (`make sanitize`, preset asan)
#   QUARN_SANITIZE=thread              TSan (`make sanitize`, preset tsan)
#   QUARN_FUZZ=ON                      libFuzzer targets under fuzz/ (`make fuzz`, preset fuzz; clang)
# Every finding stops the program: UBSan does not recover, so a finding fails the test that ran
# into it. The run-time options and the suppression files are set by the test presets.
set(QUARN_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread); empty for none")
option(QUARN_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=${QUARN_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -O1 -g)
  add_link_options(-fsanitize=${QUARN_SANITIZE})
endif()

if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang (libFuzzer): configure with the fuzz preset")
  endif()
  # The libraries the targets link are instrumented for coverage and checked by ASan + UBSan; the
  # fuzzer's own main() is linked into the targets only.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -O1 -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()
