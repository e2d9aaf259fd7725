# quarn_node_test(NAME <name> SCRIPTS <file>... TIMEOUT <seconds>
#                 [ENVIRONMENT <VAR=value>...] [NEEDS <program>...] [WINDOW])
# Registers one CTest test that runs `node --test --test-concurrency=1` over the scripts (paths
# relative to the calling folder, which is also the test's working folder). WINDOW: the scripts
# drive the real window and need Xvfb and WebKitWebDriver. NEEDS: further programs the scripts
# start. A program that is missing leaves the test out with a status line naming it.
function(quarn_node_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "WINDOW" "NAME;TIMEOUT" "SCRIPTS;ENVIRONMENT;NEEDS")
  set(_needs node ${arg_NEEDS})
  if(arg_WINDOW)
    list(APPEND _needs Xvfb WebKitWebDriver)
  endif()
  foreach(_program IN LISTS _needs)
    string(MAKE_C_IDENTIFIER "QUARN_PROGRAM_${_program}" _var)
    find_program(${_var} ${_program})
    if(NOT ${_var})
      message(STATUS "${arg_NAME} left out: ${_program} is missing")
      return()
    endif()
  endforeach()
  list(TRANSFORM arg_SCRIPTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_test(NAME ${arg_NAME}
    COMMAND ${QUARN_PROGRAM_node} --test --test-concurrency=1 ${arg_SCRIPTS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${arg_ENVIRONMENT}")
endfunction()
