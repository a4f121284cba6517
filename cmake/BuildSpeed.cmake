# What a build costs, set in one place: the compiler cache, the debug information level, and
# precompiled headers for the heavy third-party headers that many files of one target include.
#
#   QX_DEBUG_LEVEL   debug information level of RelWithDebInfo and Debug (empty = -g). CI builds use 1:
#                    line tables for backtraces, no variable information, a fraction of the
#                    compile and link time.
#   QX_BENCH_LINK    OFF: benchmarks are compiled (so that they keep building) but not linked;
#                    CI runs none of them.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers stay cacheable only with this sloppiness (the header's macros and
  # time stamps are checked by the compiler itself).
  set(qx_launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${qx_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${qx_launcher})
endif()

set(QX_DEBUG_LEVEL "" CACHE STRING "Debug information level of RelWithDebInfo builds (empty = full)")
if(QX_DEBUG_LEVEL)
  foreach(flags CMAKE_C_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_C_FLAGS_DEBUG CMAKE_CXX_FLAGS_DEBUG)
    string(REGEX REPLACE "(^| )-g[0-9]?( |$)" "\\1-g${QX_DEBUG_LEVEL}\\2" ${flags} "${${flags}}")
  endforeach()
endif()

option(QX_BENCH_LINK "Link the benchmarks (OFF: compile them only)" ON)

# qx_precompile(target HEADER...): the given headers precompiled once for the target.
function(qx_precompile target)
  if(TARGET ${target})
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()
