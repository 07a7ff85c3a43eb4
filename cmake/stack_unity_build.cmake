# Included into the WebRTC stack's own build (scripts/setup passes it as CMAKE_PROJECT_INCLUDE): the
# stack's C++ sources are compiled in unity groups, chosen as for the project's targets
# (unity_build.cmake), once the stack's folder has defined all its targets.
include(${CMAKE_CURRENT_LIST_DIR}/unity_build.cmake)

function(tovrela_stack_unity_groups)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      tovrela_unity_groups(${target})
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tovrela_stack_unity_groups)
