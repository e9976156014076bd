# syncer_proto_library(<target>
#     PROTOS <file.proto>...          schema files, relative to the current source dir
#     [IMPORT_DIRS <dir>...]          further -I roots (the current source dir is always one)
#     [DEPS <target>...]              proto libraries whose schemas these import
#     [PLUGINS <target>...]           protoc plugins named protoc-gen-<x>, run as --<x>_out
#     [EXPORT_NAME <name>])           installs it, its headers and its schema files
#
# Turns schema files into a library of generated C++ classes. Each file
# gets its own protoc run (so generation runs in parallel and a change only
# regenerates what imports it; protoc's dependency file tells Ninja the imports).
# Plugins run in the same protoc invocation after --cpp_out so that they can
# write into --cpp_out's insertion points. SYNCER_PROTO_PLUGINS, when set before
# the call, supplies the default plugin list. A plugin whose generated code
# calls a library names it in its target property SYNCER_PROTO_RUNTIME, and the
# proto library links it; plugins are therefore defined before the libraries
# that use them. Installed, the generated headers and the schemas go to
# include/syncer/proto/, which the installed library puts on its users' include
# path, since generated code includes its imports by bare name.
function(syncer_proto_library target)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "PROTOS;IMPORT_DIRS;DEPS;PLUGINS" ${ARGN})
  if(NOT ARG_PLUGINS)
    set(ARG_PLUGINS ${SYNCER_PROTO_PLUGINS})
  endif()

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(include_args -I "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(dir IN LISTS ARG_IMPORT_DIRS)
    list(APPEND include_args -I "${dir}")
  endforeach()
  list(APPEND include_args -I "${Protobuf_INCLUDE_DIRS}")

  set(plugin_args)
  set(plugin_deps)
  set(plugin_runtimes)
  foreach(plugin IN LISTS ARG_PLUGINS)
    string(REGEX REPLACE "^protoc-gen-" "" short "${plugin}")
    list(APPEND plugin_args "--plugin=protoc-gen-${short}=$<TARGET_FILE:${plugin}>"
                            "--${short}_out=${out_dir}")
    list(APPEND plugin_deps ${plugin})
    if(NOT TARGET ${plugin})
      message(FATAL_ERROR "syncer_proto_library(${target}): plugin ${plugin} is not defined yet")
    endif()
    get_target_property(runtime ${plugin} SYNCER_PROTO_RUNTIME)
    if(runtime)
      list(APPEND plugin_runtimes ${runtime})
    endif()
  endforeach()

  set(sources)
  set(headers)
  set(schemas)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(base "${proto}" NAME_WE)
    get_filename_component(abs "${proto}" ABSOLUTE)
    set(cc "${out_dir}/${base}.pb.cc")
    set(h "${out_dir}/${base}.pb.h")
    add_custom_command(
      OUTPUT "${cc}" "${h}"
      COMMAND protobuf::protoc ${include_args}
              "--dependency_out=${out_dir}/${base}.pb.d"
              "--cpp_out=${out_dir}" ${plugin_args} "${abs}"
      DEPENDS "${abs}" protobuf::protoc ${plugin_deps}
      DEPFILE "${out_dir}/${base}.pb.d"
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources "${cc}" "${h}")
    list(APPEND headers "${h}")
    list(APPEND schemas "${abs}")
  endforeach()

  # One copy of a schema's generated code a process: protobuf refuses a file
  # registered twice, so with shared layers the schemas are shared too.
  add_library(${target} ${SYNCER_LAYER_TYPE} ${sources})
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${out_dir}>"
                                              "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/syncer/proto>")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${plugin_runtimes} ${ARG_DEPS})
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
  # Under the sanitizers, optimising the large generated sources costs ten
  # times what compiling them does, and the tests gain nothing from it (the
  # fuzzer does: its build keeps the optimisation).
  if(SYNCER_SANITIZE AND NOT SYNCER_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(ARG_EXPORT_NAME)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
    install(TARGETS ${target} EXPORT syncerTargets ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
    install(FILES ${headers} ${schemas} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/syncer/proto")
    set_property(GLOBAL APPEND PROPERTY SYNCER_INSTALLED_LIBRARIES ${target})
  endif()
endfunction()
