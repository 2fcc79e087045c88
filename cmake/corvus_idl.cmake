# corvus_idl(<target> <file.x> [CLIENT] [SERVER] [SERVER_MAIN] [OUTPUT_DIRECTORY <dir>])
#
# Runs corvus-idl on <file.x> at build time and adds what it writes to <target>: the
# header and the filters always; the client stubs with CLIENT; the server skeleton with
# SERVER, and with a main that serves over UDP and TCP with SERVER_MAIN. Without any of
# the three, both CLIENT and SERVER. The header's folder joins the target's include
# path, so the target's sources write #include "<name>.h". The target links the library
# itself (corvus::corvus).
function(corvus_idl target input)
  cmake_parse_arguments(IDL "CLIENT;SERVER;SERVER_MAIN" "OUTPUT_DIRECTORY" "" ${ARGN})
  if(NOT IDL_CLIENT AND NOT IDL_SERVER AND NOT IDL_SERVER_MAIN)
    set(IDL_CLIENT ON)
    set(IDL_SERVER ON)
  endif()
  get_filename_component(source ${input} ABSOLUTE)
  get_filename_component(name ${input} NAME_WE)
  if(NOT IDL_OUTPUT_DIRECTORY)
    set(IDL_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}_idl)
  endif()
  set(dir ${IDL_OUTPUT_DIRECTORY})
  set(flags)
  if(IDL_SERVER_MAIN)
    list(APPEND flags --server-main)
  endif()
  set(outputs ${dir}/${name}.h ${dir}/${name}_xdr.c ${dir}/${name}_clnt.c ${dir}/${name}_svc.c)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND corvus::corvus-idl ${flags} -o ${dir} ${source}
    DEPENDS ${source} corvus::corvus-idl
    COMMENT "corvus-idl ${name}.x"
    VERBATIM)
  set(sources ${dir}/${name}.h ${dir}/${name}_xdr.c)
  if(IDL_CLIENT)
    list(APPEND sources ${dir}/${name}_clnt.c)
  endif()
  if(IDL_SERVER OR IDL_SERVER_MAIN)
    list(APPEND sources ${dir}/${name}_svc.c)
  endif()
  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
