# Installs the build into a fresh prefix; a user's project finds the package, links the
# testing library and runs the lossy-link example; then the same program is linked with
# the flags of `pkg-config --cflags --libs corvus-testing` and run again. Arguments:
# BUILD_DIR, PROJECT_DIR, EXAMPLES_DIR, WORK_DIR, C_COMPILER.
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../support/package_steps.cmake)
function(expect_completed text)
  if(NOT text MATCHES "400 of 400 calls completed")
    message(FATAL_ERROR "unexpected output: '${text}'")
  endif()
endfunction()

step(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
step(configure ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G Ninja
     -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCORVUS_EXAMPLES=${EXAMPLES_DIR})
step(build ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
step(run ${WORK_DIR}/build/kv_lossy)
expect_completed("${output}")

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/prefix/lib/pkgconfig)
  step(pkg-config ${PKG_CONFIG} --cflags --libs corvus-testing)
  separate_arguments(flags UNIX_COMMAND "${output}")
  set(kv ${WORK_DIR}/build/kv)
  step(compile ${C_COMPILER} -std=c11 -Wall -Wextra -Werror -I${EXAMPLES_DIR}/kv -I${kv}
       ${EXAMPLES_DIR}/testing/kv_lossy.c ${EXAMPLES_DIR}/kv/kv_service.c ${kv}/kv_xdr.c
       ${kv}/kv_clnt.c ${kv}/kv_svc.c ${flags} -o ${WORK_DIR}/kv_lossy_pc)
  step(run ${WORK_DIR}/kv_lossy_pc)
  expect_completed("${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
