# The delivery: DSN, envelope, HTTP transport and its worker, rate limits.
add_library(quillpost_delivery dsn.cpp)
target_link_libraries(quillpost_delivery PUBLIC quillpost_diag nlohmann_json::nlohmann_json)
