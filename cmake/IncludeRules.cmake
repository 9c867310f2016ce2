# Include rules, checked when the project is configured.
#
# Every target sees the whole tree from its root, so the compiler alone would
# accept a source that includes a header of a library its target does not
# link. action_check_includes() reads the quoted includes of every target's
# sources, follows the project headers they reach, and stops the configure
# step on any include the target is not entitled to.
#
# Who owns a header:
#   1. A target that lists the header among its sources owns it.
#   2. A target that compiles D/x.cc (or .cpp, .cxx) owns D/x.h and
#      D/internal/x.h.
#   3. Otherwise the header belongs to its folder (an internal/ folder stands
#      for its parent): to the one library whose CMakeLists.txt is in that
#      folder; with no library there, to every executable there. A folder
#      with several libraries cannot guess: the header must be listed in the
#      sources of the library it belongs to (rule 1), or configure fails.
#
# What a target may include:
#   - every header it owns, private ones included;
#   - the public headers of the project libraries it links, followed through
#     their public (interface) links. Private links of a dependency
#     ($<LINK_ONLY:...>) do not pass on.
# Headers directly inside an internal/ folder are private: only their owner
# may include them, tests included.
#
# Only `#include "..."` lines are read; each is resolved next to the
# including file, then from the root. Files outside the root are not checked.

# Gathers the targets of `dir` and of every folder below it, in the order
# they were defined.
function(_ir_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ir_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The quoted includes of `file` (relative to `root`), resolved to files of the
# tree, relative to `root`; read once per file.
macro(_ir_includes_of file out)
  if(NOT DEFINED _ir_inc_${file})
    set(_ir_inc_${file} "")
    get_filename_component(_ir_fdir ${file} DIRECTORY)
    file(STRINGS ${root}/${file} _ir_lines
         REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(_ir_line IN LISTS _ir_lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1"
             _ir_name "${_ir_line}")
      set(_ir_found "")
      if(_ir_fdir AND EXISTS ${root}/${_ir_fdir}/${_ir_name})
        set(_ir_found ${root}/${_ir_fdir}/${_ir_name})
      elseif(EXISTS ${root}/${_ir_name})
        set(_ir_found ${root}/${_ir_name})
      endif()
      if(_ir_found)
        file(RELATIVE_PATH _ir_rel ${root} ${_ir_found})
        list(APPEND _ir_inc_${file} ${_ir_rel})
      endif()
    endforeach()
  endif()
  set(${out} ${_ir_inc_${file}})
endmacro()

# action_check_includes([ROOT dir]): checks every target defined under ROOT
# (default: the top source folder). Call once, after all targets exist.
function(action_check_includes)
  cmake_parse_arguments(IR "" "ROOT" "" ${ARGN})
  if(NOT IR_ROOT)
    set(IR_ROOT ${CMAKE_SOURCE_DIR})
  endif()
  get_filename_component(root ${IR_ROOT} ABSOLUTE)
  _ir_collect_targets(${root} all_targets)

  # Sources, folders and ownership.
  set(lib_types STATIC_LIBRARY SHARED_LIBRARY MODULE_LIBRARY OBJECT_LIBRARY
                INTERFACE_LIBRARY)
  set(targets "")
  foreach(t IN LISTS all_targets)
    get_target_property(type ${t} TYPE)
    if(NOT type IN_LIST lib_types AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    list(APPEND targets ${t})
    get_target_property(sdir ${t} SOURCE_DIR)
    file(RELATIVE_PATH sdir_rel ${root} ${sdir})
    if(type IN_LIST lib_types)
      list(APPEND dirlibs_${sdir_rel} ${t})
    else()
      list(APPEND direxes_${sdir_rel} ${t})
    endif()
    get_target_property(srcs ${t} SOURCES)
    set(srcs_${t} "")
    foreach(s IN LISTS srcs)
      if(s MATCHES "\\$<" OR s STREQUAL "srcs-NOTFOUND")
        continue()
      endif()
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${sdir})
      # Generated files and files outside the tree are not checked.
      string(FIND ${s} ${CMAKE_BINARY_DIR}/ in_build)
      file(RELATIVE_PATH rel ${root} ${s})
      if(in_build EQUAL 0 OR rel MATCHES "^\\.\\./" OR NOT EXISTS ${s})
        continue()
      endif()
      list(APPEND srcs_${t} ${rel})
      list(APPEND owners_${rel} ${t})
      if(rel MATCHES "^(.*/)?([^/]+)\\.(cc|cpp|cxx)$")
        list(APPEND owners_${CMAKE_MATCH_1}${CMAKE_MATCH_2}.h ${t})
        list(APPEND owners_${CMAKE_MATCH_1}internal/${CMAKE_MATCH_2}.h ${t})
      endif()
    endforeach()
  endforeach()

  set(problems "")
  foreach(t IN LISTS targets)
    # What `t` links, followed through public links of project targets.
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(next ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(next ${t} LINK_LIBRARIES)
    endif()
    set(linked "")
    while(next)
      list(POP_FRONT next d)
      # Links made from another folder carry its scope: name::@(id).
      string(REGEX REPLACE "::@\\(.*\\)$" "" d "${d}")
      if(d MATCHES "\\$<" OR NOT d IN_LIST targets OR d IN_LIST linked)
        continue()
      endif()
      list(APPEND linked ${d})
      get_target_property(more ${d} INTERFACE_LINK_LIBRARIES)
      if(more)
        list(APPEND next ${more})
      endif()
    endwhile()

    # Every file the sources of `t` reach, each read once.
    set(queue ${srcs_${t}})
    set(seen ${srcs_${t}})
    while(queue)
      list(POP_FRONT queue f)
      _ir_includes_of(${f} incs)
      foreach(h IN LISTS incs)
        if(h IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${h})

        # Whose header is it?
        get_filename_component(hdir ${h} DIRECTORY)
        set(private FALSE)
        if(hdir MATCHES "(^|/)internal$")
          set(private TRUE)
          get_filename_component(hdir ${hdir} DIRECTORY)
        endif()
        if(DEFINED owners_${h})
          set(owners ${owners_${h}})
        else()
          list(LENGTH dirlibs_${hdir} nlibs)
          if(nlibs EQUAL 1)
            set(owners ${dirlibs_${hdir}})
          elseif(nlibs GREATER 1)
            list(JOIN dirlibs_${hdir} ", " names)
            list(APPEND problems
              "${h}: its folder holds several libraries (${names}): list it in the sources of the one it belongs to")
            continue()
          elseif(DEFINED direxes_${hdir})
            set(owners ${direxes_${hdir}})
          else()
            list(APPEND problems "${f}: includes ${h}, which belongs to no target")
            continue()
          endif()
        endif()

        if(t IN_LIST owners)
          list(APPEND queue ${h})
          continue()
        endif()
        list(JOIN owners ", " names)
        if(private)
          list(APPEND problems "${f}: includes ${h}, a private header of ${names}")
          continue()
        endif()
        set(ok FALSE)
        foreach(o IN LISTS owners)
          if(o IN_LIST linked)
            set(ok TRUE)
            break()
          endif()
        endforeach()
        # A header the target may not include is not followed: its own
        # includes would only repeat the same fault.
        if(ok)
          list(APPEND queue ${h})
        else()
          list(APPEND problems "${f}: includes ${h} of ${names}, which ${t} does not link")
        endif()
      endforeach()
    endwhile()
  endforeach()

  if(problems)
    list(REMOVE_DUPLICATES problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Include rules broken:\n  ${text}")
  endif()
endfunction()
