# Installs the build into a fresh prefix, then configures, builds and runs a user's
# project that finds libcorvus-tls through find_package(corvus COMPONENTS tls) and
# through pkg-config. Arguments: BUILD_DIR, PROJECT_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../support/package_steps.cmake)
step(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/prefix/lib/pkgconfig)
step(configure ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G Ninja
     -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
step(build ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
foreach(program tls_settings tls_settings_pc)
  step(run ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${WORK_DIR}/prefix/lib
       ${WORK_DIR}/build/${program})
  if(NOT output STREQUAL "policy 0, alpn off\n")
    message(FATAL_ERROR "${program}: unexpected output: '${output}'")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
