# The delivery: DSN, envelope, HTTP transport and its worker, rate limits.
#
# libcurl is loaded at run time (dlopen of libcurl.so.4) only when a request is
# made, so only its headers are needed here, never the library itself.
find_path(QUILLPOST_CURL_INCLUDE_DIR curl/curl.h
          PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE} REQUIRED)
add_library(quillpost_delivery
  dsn.cpp envelope.cpp rate_limit.cpp proxy.cpp curl.cpp worker.cpp http_transport.cpp)
target_include_directories(quillpost_delivery PRIVATE ${QUILLPOST_CURL_INCLUDE_DIR})
target_link_libraries(quillpost_delivery
  PUBLIC quillpost_diag nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE quillpost_absl_time ${CMAKE_DL_LIBS})
