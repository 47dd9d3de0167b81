# The reporting client: start, scope, events, stack traces, recover step, flush.
add_library(quillpost_reporting
  client.cpp event.cpp event_contexts.cpp event_ids.cpp modules.cpp scope.cpp stack.cpp utf8.cpp)
target_link_libraries(quillpost_reporting PUBLIC
  quillpost_diag quillpost_delivery quillpost_stacktrace quillpost_absl_time quillpost_utf8proc
  nlohmann_json::nlohmann_json)
# Only curl's headers: the version of the libcurl the delivery loads.
target_include_directories(quillpost_reporting PRIVATE ${QUILLPOST_CURL_INCLUDE_DIR})
# Frames of files under the source tree, but not under the build tree, are the
# program's own: they are marked in_app and get their source lines.
set_source_files_properties(stack.cpp PROPERTIES COMPILE_DEFINITIONS
  "QUILLPOST_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\";QUILLPOST_BINARY_DIR=\"${PROJECT_BINARY_DIR}\"")
