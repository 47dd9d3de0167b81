# The reporting client: start, scope, events, recover step, flush.
add_library(quillpost_reporting client.cpp)
target_link_libraries(quillpost_reporting PUBLIC quillpost_diag nlohmann_json::nlohmann_json)
