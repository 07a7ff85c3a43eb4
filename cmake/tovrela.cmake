# Helpers for the per-folder targets.
#
# tovrela_sdk_library(<name> SOURCES ... [DEPS ...])
#   A static library of one src/ folder; it goes whole into libTovrelaSDK.so.
# tovrela_library(<name> SOURCES ... [DEPS ...])
#   A static library outside the SDK (platform/, app/, service/).
# tovrela_test(<name> SOURCES ... [DEPS ...])
#   One GoogleTest executable, registered with CTest under <name>.
# tovrela_benchmark(<name> SOURCES ... [DEPS ...])
#   One Google Benchmark program (only with TOVRELA_BUILD_BENCHMARKS; bench/run.sh runs them all).
# tovrela_source_definitions(<target> [PUBLIC] NAME=VALUE ...)
#   Definitions whose values are paths of this checkout or build (programs, scripts, folders).

function(tovrela_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose first sources have not arrived yet still gives a target to link against.
    set(ARG_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc)
    file(WRITE ${ARG_SOURCES} "")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tovrela_unity_files_later(${name})
endfunction()

function(tovrela_sdk_library name)
  tovrela_library(${name} ${ARGN})
  tovrela_stack_pch(${name} library)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE TOVRELA_SDK_BUILD)
  set_property(GLOBAL APPEND PROPERTY TOVRELA_SDK_LIBRARIES ${name})
endfunction()

function(tovrela_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  tovrela_stack_pch(${name} test <gtest/gtest.h> <gmock/gmock.h>)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  tovrela_unity_files_later(${name})
endfunction()

function(tovrela_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  add_dependencies(benchmarks ${name})
  set_property(GLOBAL APPEND PROPERTY TOVRELA_BENCHMARKS "$<TARGET_FILE:${name}>")
  tovrela_unity_files_later(${name})
endfunction()

# Adds every listed sub-folder that has a CMakeLists.txt, so folders can arrive one at a time.
function(tovrela_add_folders)
  foreach(folder ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

# tovrela_source_definitions(<target> [PUBLIC] NAME="value" ...)
# A value that differs between two checkouts (a path of the checkout or the build) must not reach a
# compile command, or the compiler cache misses every object it goes to in a fresh clone. Each value
# is defined once in a generated source of the target; its sources are compiled with a generated
# header whose text is the same everywhere, declaring it under NAME. With PUBLIC, every source of the
# targets that link <target> gets that header.
function(tovrela_source_definitions target)
  set(definitions ${ARGN})
  set(public OFF)
  if(ARGV1 STREQUAL "PUBLIC")
    set(public ON)
    list(REMOVE_AT definitions 0)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_values.h)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_values.cc)
  set(declared "// Generated: build values of ${target}, defined in ${target}_build_values.cc.\n#pragma once\n")
  set(defined "// Generated: build values of ${target}.\n#include \"${target}_build_values.h\"\n")
  foreach(definition ${definitions})
    string(REGEX REPLACE "=.*" "" name "${definition}")
    string(REGEX REPLACE "^[^=]*=" "" value "${definition}")
    set(symbol tovrela_build_value_${target}_${name})
    string(APPEND declared "extern \"C\" const char ${symbol}[];\n#define ${name} ${symbol}\n")
    string(APPEND defined "extern \"C\" const char ${symbol}[] = ${value};\n")
    if(public)
      continue()
    endif()
    set(users "")
    foreach(source ${sources})
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      if(NOT EXISTS "${path}")
        continue()
      endif()
      file(READ "${path}" text)
      if(text MATCHES "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)")
        list(APPEND users "${path}")
      endif()
    endforeach()
    if(NOT users)
      message(FATAL_ERROR "${target}: no source uses ${name}")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${header} CONTENT "${declared}")
  file(GENERATE OUTPUT ${generated} CONTENT "${defined}")
  target_sources(${target} PRIVATE ${generated})
  set_property(SOURCE ${generated} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES
               ${CMAKE_CURRENT_BINARY_DIR})
  # Every C++ source of the target gets the declarations (an option of the target, not of single
  # sources, so that they can join unity groups); only the sources that name a value use it.
  if(public)
    target_compile_options(${target} INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${header}>")
  else()
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${header}>")
  endif()
endfunction()
