# Installs the build into a fresh prefix, then configures, builds and runs a user's
# project that finds it with find_package(corvus) and generates its code with
# corvus_idl(). Arguments: BUILD_DIR, PROJECT_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../support/package_steps.cmake)
step(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
step(configure ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G Ninja
     -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
step(build ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
step(run ${WORK_DIR}/build/greet_inprocess)
if(NOT output STREQUAL "hello, world\n")
  message(FATAL_ERROR "unexpected output: '${output}'")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
