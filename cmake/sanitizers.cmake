# -DTOVRELA_SANITIZE=address,undefined (or thread) builds every target of the project with those
# sanitizers, for test runs; the WebRTC stack stays uninstrumented. scripts/stress --sanitize uses it.
set(TOVRELA_SANITIZE "" CACHE STRING "Sanitizers for a test build: address,undefined or thread")
if(TOVRELA_SANITIZE)
  if(TOVRELA_SANITIZE MATCHES "thread" AND TOVRELA_SANITIZE MATCHES "address")
    message(FATAL_ERROR "TOVRELA_SANITIZE: thread cannot be combined with address")
  endif()
  # The stack is built without RTTI, so the vptr check cannot identify its objects.
  add_compile_options(-fsanitize=${TOVRELA_SANITIZE} -fno-sanitize=vptr -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TOVRELA_SANITIZE} -fno-sanitize=vptr)
  add_compile_definitions(TOVRELA_SANITIZE_BUILD)
  if(TOVRELA_SANITIZE MATCHES "address")
    add_library(tovrela_keep_gl_driver_loaded SHARED
                ${CMAKE_CURRENT_LIST_DIR}/../tests/support/sanitizer/keep_gl_driver_loaded.cc)
    target_compile_definitions(tovrela_keep_gl_driver_loaded PRIVATE
                               TOVRELA_GL_DRIVER_PATH="/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri/swrast_dri.so")
    target_link_libraries(tovrela_keep_gl_driver_loaded PRIVATE ${CMAKE_DL_LIBS})
    # Every target made after this line links it.
    link_libraries(tovrela_keep_gl_driver_loaded)
  endif()
  message(STATUS "Sanitizers: ${TOVRELA_SANITIZE}")
endif()
