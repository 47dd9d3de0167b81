# Moves the debug information of FILE into a separate file named by its build
# ID under DIRECTORY/.build-id/, as Debian's -dbgsym packages install it under
# /usr/lib/debug, and strips FILE without a .gnu_debuglink.
#   cmake -DFILE=... -DDIRECTORY=... -DOBJCOPY=... -DREADELF=... -P debug_file_by_build_id.cmake
execute_process(COMMAND ${READELF} -n ${FILE} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${FILE} has no build ID")
endif()
set(debug_file ${DIRECTORY}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
file(MAKE_DIRECTORY ${DIRECTORY}/.build-id/${CMAKE_MATCH_1})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${FILE} ${debug_file} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --strip-all ${FILE} COMMAND_ERROR_IS_FATAL ANY)
