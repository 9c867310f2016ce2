# action_proto_library(NAME PROTO): a library of the messages and grpc stubs
# generated at build time from PROTO (a path below this folder); nothing
# generated is kept in the tree. Consumers include "<path>/<name>.pb.h" and
# "<path>/<name>.grpc.pb.h" from the build folder.
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(action_proto_library name proto)
  get_filename_component(abs ${proto} ABSOLUTE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(stem ${rel} NAME_WE)
  set(gen ${CMAKE_BINARY_DIR}/${dir})
  set(outputs ${gen}/${stem}.pb.cc ${gen}/${stem}.pb.h ${gen}/${stem}.grpc.pb.cc
      ${gen}/${stem}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${PROTOC} --proto_path=${CMAKE_SOURCE_DIR} --cpp_out=${CMAKE_BINARY_DIR}
            --grpc_out=${CMAKE_BINARY_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${abs}
    DEPENDS ${abs}
    COMMENT "Generating ${rel}"
    VERBATIM)
  add_library(${name} ${gen}/${stem}.pb.cc ${gen}/${stem}.grpc.pb.cc)
  # Generated code is not ours to keep warning-clean.
  target_compile_options(${name} PRIVATE -w)
  target_include_directories(${name} SYSTEM PUBLIC ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
endfunction()

# action_proto_tree(NAME ROOT PROTOS a.proto ...): as action_proto_library
# for several files that import each other by paths below ROOT (a folder of
# this tree), as protocols defined elsewhere expect. Generated files go to
# the same paths below the build folder's copy of ROOT, which consumers get
# on their include path: they include "<path below ROOT>/<name>.pb.h".
function(action_proto_tree name root)
  cmake_parse_arguments(P "" "" "PROTOS" ${ARGN})
  get_filename_component(root_abs ${root} ABSOLUTE)
  file(RELATIVE_PATH root_rel ${CMAKE_SOURCE_DIR} ${root_abs})
  set(gen_root ${CMAKE_BINARY_DIR}/${root_rel})
  set(sources)
  set(all_outputs)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${root_abs} ${abs})
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(stem ${rel} NAME_WE)
    set(gen ${gen_root}/${dir})
    set(outputs ${gen}/${stem}.pb.cc ${gen}/${stem}.pb.h ${gen}/${stem}.grpc.pb.cc
        ${gen}/${stem}.grpc.pb.h)
    list(APPEND sources ${gen}/${stem}.pb.cc ${gen}/${stem}.grpc.pb.cc)
    list(APPEND all_outputs ${outputs})
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND ${PROTOC} --proto_path=${root_abs} --cpp_out=${gen_root} --grpc_out=${gen_root}
              --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${abs}
      DEPENDS ${abs}
      COMMENT "Generating ${root_rel}/${rel}"
      VERBATIM)
  endforeach()
  add_library(${name} ${sources})
  target_compile_options(${name} PRIVATE -w)
  target_include_directories(${name} SYSTEM PUBLIC ${gen_root})
  target_link_libraries(${name} PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
endfunction()
