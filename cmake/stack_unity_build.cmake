# Included into the WebRTC stack's own build (scripts/setup passes it as CMAKE_PROJECT_INCLUDE): the
# stack's C++ sources are compiled in unity groups, chosen as for the project's targets
# (unity_build.cmake), once the stack's folder has defined all its targets.
include(${CMAKE_CURRENT_LIST_DIR}/unity_build.cmake)

# Sources that meet a name a header of another source in their group brings in (the grouping sees
# only the names the sources themselves define): compiled alone. They leave their groups after the
# grouping, so the other groups stay as they were.
set(tovrela_stack_sources_alone
  audio/channel_send.cc                                  # voe::AudioLevel of audio/audio_level.h
  modules/video_coding/codecs/vp8/default_temporal_layers.cc   # kNone of the VP9 header parser
  modules/video_coding/codecs/vp8/screenshare_layers.cc        # kNone of the VP9 header parser
  modules/video_coding/svc/scalability_structure_simulcast.cc  # Dti, as in ..._l2t2_key_shift.cc
)

function(tovrela_stack_unity_groups)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY"))
      continue()
    endif()
    tovrela_unity_groups(${target})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      foreach(alone IN LISTS tovrela_stack_sources_alone)
        if(path MATCHES "/${alone}$")
          set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tovrela_stack_unity_groups)
