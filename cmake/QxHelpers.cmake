# qx_library(name DIR dir [DEPS ...] [PRIVATE_DEPS ...]): a static library of every .cpp in dir.
function(qx_library name)
  cmake_parse_arguments(Q "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${Q_DIR}/*.cpp ${Q_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
endfunction()

# qx_test(name DIR dir DEPS ... [LOCK name...]): one GoogleTest executable of every .cpp in dir.
# LOCK: tests of executables with a lock in common never run at the same time (shared_display:
# the test environment's X server; shared_sound: its sound server).
function(qx_test name)
  cmake_parse_arguments(Q "" "DIR" "DEPS;LOCK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${Q_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  qx_precompile(${name} <gtest/gtest.h> <gmock/gmock.h>)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  if(Q_LOCK)
    # The discovered tests' PROPERTIES cannot carry a list; the locks are set on the list of
    # discovered names (${name}_TESTS) by a file ctest includes after the discovery's own.
    set(locks_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake)
    file(WRITE ${locks_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${Q_LOCK}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${locks_file})
  endif()
endfunction()
