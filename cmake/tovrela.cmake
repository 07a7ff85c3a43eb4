# Helpers for the per-folder targets.
#
# tovrela_sdk_library(<name> SOURCES ... [DEPS ...])
#   A static library of one src/ folder; it goes whole into libTovrelaSDK.so.
# tovrela_library(<name> SOURCES ... [DEPS ...])
#   A static library outside the SDK (platform/, app/, service/).
# tovrela_test(<name> SOURCES ... [DEPS ...])
#   One GoogleTest executable, registered with CTest under <name>.
# tovrela_benchmark(<name> SOURCES ... [DEPS ...])
# tovrela_source_definitions(<target> NAME=VALUE ...)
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
endfunction()

function(tovrela_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# Adds every listed sub-folder that has a CMakeLists.txt, so folders can arrive one at a time.
function(tovrela_add_folders)
  foreach(folder ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

# A definition whose value differs between two checkouts keeps the compiler cache from reusing
# every object it is given to, so each one goes only to the target's sources that name it.
function(tovrela_source_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(definition ${ARGN})
    string(REGEX REPLACE "=.*" "" name "${definition}")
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
    set_property(SOURCE ${users} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS "${definition}")
  endforeach()
endfunction()
