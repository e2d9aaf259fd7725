# quarn_module(NAME <target> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_ENVIRONMENT <VAR=value>])
# One module folder = one static library of its *.cpp files, with its unit tests (tests/*_test.cpp)
# in one GoogleTest binary named <target>_tests, whose tests carry the label <target> and run with
# the one setting TEST_ENVIRONMENT in their environment.
function(quarn_module)
  cmake_parse_arguments(QM "" "NAME" "DEPS;TEST_DEPS;TEST_ENVIRONMENT" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${QM_NAME} STATIC ${_sources})
    target_include_directories(${QM_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${QM_NAME} PUBLIC ${QM_DEPS} PRIVATE quarn_warnings)
  else()
    add_library(${QM_NAME} INTERFACE)
    target_include_directories(${QM_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${QM_NAME} INTERFACE ${QM_DEPS})
  endif()
  if(QUARN_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(_tests)
      add_executable(${QM_NAME}_tests ${_tests})
      target_link_libraries(${QM_NAME}_tests PRIVATE ${QM_NAME} ${QM_TEST_DEPS}
        GTest::gtest_main GTest::gmock quarn_warnings)
      # The discovery script passes a property's list value on as separate words (a second entry
      # of ENVIRONMENT would be taken for a property's name), so the one setting of
      # TEST_ENVIRONMENT goes in a property of its own, as one word.
      set(_setting "")
      if(QM_TEST_ENVIRONMENT MATCHES "^([^=]+)=(.*)$")
        set(_setting ENVIRONMENT_MODIFICATION "${CMAKE_MATCH_1}=set:${CMAKE_MATCH_2}")
      endif()
      gtest_discover_tests(${QM_NAME}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${QM_NAME} ${_setting})
    endif()
  endif()
endfunction()
