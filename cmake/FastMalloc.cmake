# The service programs' allocator: Debian's tcmalloc_minimal in place of the
# C library's malloc. Its per-thread caches hand out and take back the many
# small blocks of a request without a lock; the C library's arenas cost
# about a sixth of the service's time under load.
#
# Only the programs take it, and of the tests only the one that checks the
# allocation counting under it (the others keep the C library's allocator);
# never under the sanitizers, whose own allocator must stay in place.
option(ACTION_TCMALLOC "Link the service programs with tcmalloc_minimal" ON)
find_library(ACTION_TCMALLOC_LIBRARY NAMES tcmalloc_minimal)

# Whether action_fast_malloc links it here.
set(ACTION_FAST_MALLOC OFF)
if(ACTION_TCMALLOC AND ACTION_TCMALLOC_LIBRARY
   AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=")
  set(ACTION_FAST_MALLOC ON)
endif()

function(action_fast_malloc target)
  if(NOT ACTION_FAST_MALLOC)
    return()
  endif()
  # Kept even though no symbol is asked of it by name: malloc and free must
  # resolve to it, ahead of the C library.
  target_link_libraries(${target} PRIVATE
    "-Wl,--push-state,--no-as-needed" ${ACTION_TCMALLOC_LIBRARY} "-Wl,--pop-state")
endfunction()
