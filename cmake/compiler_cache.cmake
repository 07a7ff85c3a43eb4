# Compiles through ccache when it is installed (scripts/setup installs it). The cache lives outside the
# checkout and paths are hashed relative to it, so a fresh clone in another folder reuses what an earlier
# build of the same sources compiled. TOVRELA_CCACHE_DIR (environment or cache variable) moves it;
# -DTOVRELA_CCACHE=OFF turns it off.
option(TOVRELA_CCACHE "Compile through ccache when it is installed" ON)
if(NOT TOVRELA_CCACHE OR CMAKE_CXX_COMPILER_LAUNCHER)
  return()
endif()
find_program(TOVRELA_CCACHE_PROGRAM ccache)
if(NOT TOVRELA_CCACHE_PROGRAM)
  return()
endif()
if(NOT DEFINED TOVRELA_CCACHE_DIR)
  if(DEFINED ENV{TOVRELA_CCACHE_DIR})
    set(TOVRELA_CCACHE_DIR "$ENV{TOVRELA_CCACHE_DIR}")
  else()
    set(TOVRELA_CCACHE_DIR /var/cache/tovrela/ccache)
  endif()
endif()
set(TOVRELA_CCACHE_DIR "${TOVRELA_CCACHE_DIR}" CACHE PATH "Where the compiler cache lives")
file(MAKE_DIRECTORY "${TOVRELA_CCACHE_DIR}")
# The inode cache keeps the hash of every unchanged input file between calls: without it each hit
# re-reads and hashes the whole precompiled header (about 4 s of a hit's 4.3 s). Depend mode takes
# the inputs from the compiler's dependency file, so a miss compiles once instead of running the
# preprocessor over the stack's headers first.
set(tovrela_ccache_launcher ${CMAKE_COMMAND} -E env
    CCACHE_DIR=${TOVRELA_CCACHE_DIR} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
    CCACHE_INODECACHE=true CCACHE_DEPEND=true
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_MAXSIZE=20G ${TOVRELA_CCACHE_PROGRAM})
set(CMAKE_C_COMPILER_LAUNCHER ${tovrela_ccache_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${tovrela_ccache_launcher})
message(STATUS "Compiler cache: ${TOVRELA_CCACHE_DIR}")
