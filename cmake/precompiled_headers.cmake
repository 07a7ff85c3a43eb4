# Precompiled headers for targets that build on the WebRTC stack. Parsing its headers (peer
# connection, threads, video frames, logging) and GoogleTest's is most of the front-end time of a
# library or test source; with -DTOVRELA_PRECOMPILED_HEADERS=ON they are precompiled once for the
# libraries and once for the tests. C sources are left alone.
# Off by default: each compile maps the 260-290 MB image, and that system time outweighs the
# parsing it saves (a library source compiled in 15.4 s of CPU with it and 7.7 s without, a test
# source in 29.1 s and 13.7 s; docs/building.md).
option(TOVRELA_PRECOMPILED_HEADERS "Precompile the stack's heaviest headers" OFF)
set(TOVRELA_STACK_PCH_HEADERS
    <api/peer_connection_interface.h>
    <api/video/video_frame.h>
    <api/task_queue/task_queue_base.h>
    <rtc_base/thread.h>
    <rtc_base/logging.h>
    <nlohmann/json.hpp>)

# Whether `target` links the stack, directly or through targets defined so far.
function(tovrela_links_stack target result)
  set(found OFF)
  set(pending ${target})
  set(seen "")
  while(pending AND NOT found)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL "tg_owt::tg_owt")
      set(found ON)
      break()
    endif()
    get_target_property(type ${current} TYPE)
    set(links "")
    # A shared library's private links (and their include folders) stay inside it.
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "SHARED_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    list(APPEND pending ${links})
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# Library folders whose headers the precompiled set draws on.
set(TOVRELA_PCH_HEADER_PATTERN
    "^(api|rtc_base|modules|pc|media|call|common_video|common_audio|p2p|system_wrappers|absl|video|audio|logging|net|third_party|nlohmann|gtest|gmock)/")

# Whether `file`, or a project header it includes, includes a header of those libraries. Results
# are remembered per file for the whole configure run.
function(tovrela_needs_pch file result)
  get_property(known GLOBAL PROPERTY "TOVRELA_NEEDS_PCH_${file}" SET)
  if(known)
    get_property(value GLOBAL PROPERTY "TOVRELA_NEEDS_PCH_${file}")
    set(${result} ${value} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "TOVRELA_NEEDS_PCH_${file}" OFF)  # an include cycle ends here
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(found OFF)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" header "${line}")
    set(own "")
    foreach(dir ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
      if(EXISTS "${dir}/${header}")
        set(own "${dir}/${header}")
        break()
      endif()
    endforeach()
    if(own)
      tovrela_needs_pch("${own}" nested)
      if(nested)
        set(found ON)
        break()
      endif()
    elseif(header MATCHES "${TOVRELA_PCH_HEADER_PATTERN}")
      set(found ON)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "TOVRELA_NEEDS_PCH_${file}" ${found})
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# Marks the C++ sources of `target` that need none of the precompiled headers.
function(tovrela_skip_pch_where_unused target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cc$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    tovrela_needs_pch("${path}" needed)
    if(NOT needed)
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# The first target of a `group` (library or test) that builds on the stack precompiles the headers;
# later ones of the group reuse its result, which stays valid because they share compile options.
function(tovrela_stack_pch target group)
  if(NOT TOVRELA_PRECOMPILED_HEADERS)
    return()
  endif()
  tovrela_links_stack(${target} links)
  if(NOT links)
    return()
  endif()
  get_property(host GLOBAL PROPERTY TOVRELA_PCH_HOST_${group})
  tovrela_skip_pch_where_unused(${target})
  if(host)
    target_precompile_headers(${target} REUSE_FROM ${host})
    return()
  endif()
  set_property(GLOBAL PROPERTY TOVRELA_PCH_HOST_${group} ${target})
  set(headers ${TOVRELA_STACK_PCH_HEADERS})
  list(APPEND headers ${ARGN})
  set(cxx_headers "")
  foreach(header ${headers})
    list(APPEND cxx_headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${cxx_headers})
endfunction()
