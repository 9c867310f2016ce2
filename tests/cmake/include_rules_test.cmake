# Configures the fixture project twice: clean, it must pass; with the wrong
# source, it must fail and name both broken includes.
# Run with -DFIXTURE=<fixture folder> -DMODULE=<rules module> -DWORK=<scratch>.
function(configure case out_rc out_text)
  file(REMOVE_RECURSE ${WORK}/${case})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${WORK}/${case}
            -DRULES_MODULE=${MODULE} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

configure(clean rc text -DBREAK=OFF)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the clean fixture failed to configure:\n${text}")
endif()

configure(broken rc text -DBREAK=ON)
if(rc EQUAL 0)
  message(FATAL_ERROR "the fixture with wrong includes configured:\n${text}")
endif()
# The messages may be wrapped: compare with runs of white space folded.
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${text}")
foreach(expected IN ITEMS
    "app/wrong.cc: includes other/other.h of other, which app does not link"
    "app/wrong.cc: includes base/internal/detail.h, a private header of base")
  string(FIND "${flat}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing \"${expected}\" in:\n${text}")
  endif()
endforeach()
# Only those two: the public header reached through `mid` is allowed.
string(REGEX MATCHALL "app/[a-z]+\\.cc: includes" found "${flat}")
list(LENGTH found n)
if(NOT n EQUAL 2)
  message(FATAL_ERROR "expected 2 broken includes, found ${n}:\n${text}")
endif()
file(REMOVE_RECURSE ${WORK})
