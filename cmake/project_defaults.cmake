# Language level, default build type and compiler cache shared by the main build and
# the fuzz build.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Debug information stays in a .dwo file beside each object instead of being copied into every
# program that links it: dozens of test programs link the same static stack, and carrying its
# debug information each time made the build tree tens of gigabytes and every link gigabytes of
# memory. Debuggers find the .dwo files through the paths the programs keep.
add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>)

# A RelWithDebInfo build keeps line tables only (backtraces still name file and line): full
# variable information is about a sixth of the libraries' compile time and most of the build
# tree's size. A developer who wants to inspect variables asks for it.
option(VENLOX_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo builds" OFF)
if(NOT VENLOX_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# GCC frees its own garbage (the trees and statements of functions it is done with) whenever its
# heap has doubled since the last sweep, and from ggc-min-heapsize on, which it sets to 128 MB:
# a unit of sixteen sources grows to one or two gigabytes and is swept again and again, about a
# tenth of its compile time. From VENLOX_GCC_HEAPSIZE_MB on instead, most units are swept once
# or not at all. The code is byte for byte the same (the debug information names the flag among
# the compile's switches); a compile's peak grows by up to a third (scripts/build.sh allows for it
# when it chooses its jobs).
set(VENLOX_GCC_HEAPSIZE_MB 1024 CACHE STRING "Heap (MB) a GCC compile grows to before its first garbage collection")
math(EXPR venlox_gcc_heapsize_kb "${VENLOX_GCC_HEAPSIZE_MB} * 1024")
add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=${venlox_gcc_heapsize_kb}>")

# Links are the build's memory peaks; at most one per two gigabytes of memory runs at a time,
# however many compile jobs run beside them.
cmake_host_system_information(RESULT venlox_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR venlox_link_jobs "${venlox_memory_mb} / 2048")
if(venlox_link_jobs LESS 1)
  set(venlox_link_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS venlox_link=${venlox_link_jobs})
set(CMAKE_JOB_POOL_LINK venlox_link)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # With precompiled headers the cache must not look for time macros or definitions in the
  # source (it cannot see through the header). It keeps its check of a header changed during
  # the compile: the cache is shared by every worktree, and an object built from a header's old
  # text stored under its new text's hash gave later builds a mix of two layouts of one record.
  set(ccache_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
endif()
