# Precompiled headers for targets that build on the WebRTC stack. Parsing its headers (peer
# connection, threads, video frames, logging) and GoogleTest's is most of the front-end time of a
# library or test source; they are precompiled once for the libraries and once for the tests. C
# sources are left alone.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them.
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

# The first target of a `group` (library or test) that builds on the stack precompiles the headers;
# later ones of the group reuse its result, which stays valid because they share compile options.
function(tovrela_stack_pch target group)
  tovrela_links_stack(${target} links)
  if(NOT links)
    return()
  endif()
  get_property(host GLOBAL PROPERTY TOVRELA_PCH_HOST_${group})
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
