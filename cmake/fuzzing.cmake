# Fuzz targets of the parsers that read outside input.
#
# tovrela_fuzz_target(<name> ENTRY <file> [SOURCES <file>...] [DEPS <lib>...] [FUZZER_DEPS <lib>...]
#                     [OPTIONS <libFuzzer option>...])
#   ENTRY defines LLVMFuzzerTestOneInput. Seeds live in corpus/<name>/ beside it, inputs that once
#   failed in crashes/<name>/ (kept for ever).
#   - Always: the replay program of the entry's folder, <folder>_fuzz_replay (tests/app/core/fuzz
#     gives app_core_fuzz_replay; built with the project's compiler and linked with DEPS), and the
#     test <name>_fuzz_replay, which runs the entry point over the seeds and the kept crashes.
#   - With TOVRELA_BUILD_FUZZERS: <name>_fuzzer, built by clang with libFuzzer, AddressSanitizer and
#     UndefinedBehaviorSanitizer from ENTRY and SOURCES (the parser's own files, which get the
#     coverage instrumentation) and linked with FUZZER_DEPS. OPTIONS go to its runs. The file
#     fuzzers.txt in the build folder lists every fuzzer for scripts/stress --fuzz.
option(TOVRELA_BUILD_FUZZERS "Build the libFuzzer targets with clang (scripts/stress)" OFF)

if(TOVRELA_BUILD_FUZZERS)
  if(TOVRELA_SANITIZE)
    message(FATAL_ERROR "TOVRELA_BUILD_FUZZERS: the fuzzers bring their own sanitizers; configure them "
                        "in a build without TOVRELA_SANITIZE")
  endif()
  find_program(TOVRELA_FUZZ_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  execute_process(COMMAND ${TOVRELA_FUZZ_CLANGXX} --print-runtime-dir OUTPUT_VARIABLE clang_runtime_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT EXISTS "${clang_runtime_dir}/libclang_rt.fuzzer-x86_64.a")
    message(FATAL_ERROR "TOVRELA_BUILD_FUZZERS: ${TOVRELA_FUZZ_CLANGXX} has no libFuzzer runtime")
  endif()
  add_custom_target(fuzzers ALL)
endif()

set(TOVRELA_FUZZ_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/fuzz)

function(tovrela_fuzz_target name)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES;DEPS;FUZZER_DEPS;OPTIONS" ${ARGN})
  get_filename_component(entry ${ARG_ENTRY} ABSOLUTE)
  get_filename_component(entry_dir ${entry} DIRECTORY)
  set(seeds ${entry_dir}/corpus/${name})
  set(crashes ${entry_dir}/crashes/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus in ${seeds}")
  endif()
  set(sources "")
  foreach(source ${ARG_SOURCES})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    list(APPEND sources ${path})
  endforeach()

  # The replay program of this folder: every entry point of the folder under a name of its own.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${entry_dir})
  string(REGEX REPLACE "/fuzz$" "" folder ${folder})
  string(MAKE_C_IDENTIFIER ${folder} program)
  set(program ${program}_fuzz_replay)
  set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay_${name}.cc)
  file(GENERATE OUTPUT ${wrapper} CONTENT
       "// Generated: the ${name} entry point under a name of its own.\n#define LLVMFuzzerTestOneInput tovrela_fuzz_entry_${name}\n#include \"${entry}\"\n")
  if(NOT TARGET ${program})
    add_executable(${program} ${TOVRELA_FUZZ_SUPPORT_DIR}/replay_main.cc
                   ${CMAKE_CURRENT_BINARY_DIR}/${program}_entries.cc)
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src
                               ${PROJECT_SOURCE_DIR}/include)
    # A deferred call reads its variables when it runs: the name goes in as text.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tovrela_fuzz_write_entry_table [[${program}]])")
  endif()
  target_sources(${program} PRIVATE ${wrapper})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  set_property(TARGET ${program} APPEND PROPERTY TOVRELA_FUZZ_ENTRIES ${name})
  add_test(NAME ${name}_fuzz_replay COMMAND ${program} ${name} ${seeds} ${crashes})

  if(NOT TOVRELA_BUILD_FUZZERS)
    return()
  endif()
  set(fuzzer ${name}_fuzzer)
  add_executable(${fuzzer} EXCLUDE_FROM_ALL ${entry} ${sources})
  add_dependencies(fuzzers ${fuzzer})
  target_include_directories(${fuzzer} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${fuzzer} PRIVATE ${ARG_FUZZER_DEPS})
  # Clang in place of the project's compiler, for compiling and linking this target only. The stack
  # has no RTTI, so the vptr check cannot know its objects.
  set(launcher ${TOVRELA_FUZZ_SUPPORT_DIR}/clang_in_place.sh ${TOVRELA_FUZZ_CLANGXX})
  set_target_properties(${fuzzer} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}"
                        CXX_LINKER_LAUNCHER "${launcher}" UNITY_BUILD OFF)
  target_compile_options(${fuzzer} PRIVATE -O1 -g -fno-omit-frame-pointer
                         -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
                         -fno-sanitize-recover=undefined -Wno-unknown-warning-option)
  target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=vptr)
  if(TOVRELA_UNITY_BUILD)
    # A library compiled in unity groups holds the parser's files inside group objects, which the
    # link pulls for their other members: the fuzzer's own instrumented copies come first on the
    # line and are the ones used.
    target_link_options(${fuzzer} PRIVATE -Wl,--allow-multiple-definition)
  endif()
  list(JOIN ARG_OPTIONS " " options)
  set_property(GLOBAL APPEND PROPERTY TOVRELA_FUZZERS
               "${name}\t$<TARGET_FILE:${fuzzer}>\t${seeds}\t${crashes}\t${options}")
endfunction()

# The table of the replay program's entry points, written once every target of its folder is known.
function(tovrela_fuzz_write_entry_table program)
  get_property(entries TARGET ${program} PROPERTY TOVRELA_FUZZ_ENTRIES)
  set(text "// Generated: the entry points of ${program}.\n#include \"tests/support/fuzz/replay_entries.h\"\n\n")
  foreach(entry ${entries})
    string(APPEND text "extern \"C\" int tovrela_fuzz_entry_${entry}(const uint8_t* data, size_t size);\n")
  endforeach()
  string(APPEND text "\nconst tovrela_fuzz::Entry tovrela_fuzz::kEntries[] = {\n")
  foreach(entry ${entries})
    string(APPEND text "    {\"${entry}\", tovrela_fuzz_entry_${entry}},\n")
  endforeach()
  string(APPEND text "    {nullptr, nullptr},\n};\n")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${program}_entries.cc CONTENT "${text}")
endfunction()

# fuzzers.txt: one line per fuzzer, tab-separated: name, program, seeds, kept crashes, options.
function(tovrela_fuzz_write_list)
  get_property(lines GLOBAL PROPERTY TOVRELA_FUZZERS)
  if(NOT TOVRELA_BUILD_FUZZERS)
    file(REMOVE ${CMAKE_BINARY_DIR}/fuzzers.txt)
    return()
  endif()
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tovrela_fuzz_write_list)
