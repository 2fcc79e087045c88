# Fails when a source file is not formatted as .clang-format says.
set(files)
foreach(dir include lib testing tests examples bench tools fuzz docs)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.c
       ${SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND files ${found})
endforeach()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "some files are not formatted: run clang-format -i on them")
endif()
