# Third-party libraries. Where Debian ships static archives (abseil, utf8proc,
# Boost.Stacktrace) they are linked statically: every shared
# library costs start-up time on each run, and a run is short.

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

function(quillpost_static_archive var name)
  find_library(${var} NAMES lib${name}.a REQUIRED)
endfunction()

# abseil's time library and what it needs, grouped so that order does not matter.
set(_absl_parts time time_zone civil_time int128 base raw_logging_internal
    spinlock_wait strings strings_internal throw_delegate log_severity)
set(_absl_archives)
foreach(part IN LISTS _absl_parts)
  quillpost_static_archive(ABSL_${part} absl_${part})
  list(APPEND _absl_archives ${ABSL_${part}})
endforeach()
add_library(quillpost_absl_time INTERFACE)
target_link_libraries(quillpost_absl_time INTERFACE
  "-Wl,--start-group" ${_absl_archives} "-Wl,--end-group")

quillpost_static_archive(UTF8PROC_ARCHIVE utf8proc)
add_library(quillpost_utf8proc INTERFACE)
target_link_libraries(quillpost_utf8proc INTERFACE ${UTF8PROC_ARCHIVE})
target_compile_definitions(quillpost_utf8proc INTERFACE UTF8PROC_STATIC)

# Boost.Stacktrace takes the return addresses; naming them is the program's
# job (diag/dwarf_names.cpp, through libdw), so its basic backend, which reads no debug
# information, is the one linked.
quillpost_static_archive(BOOST_STACKTRACE_BASIC_ARCHIVE boost_stacktrace_basic)
add_library(quillpost_stacktrace INTERFACE)
target_compile_definitions(quillpost_stacktrace INTERFACE BOOST_STACKTRACE_LINK)
target_link_libraries(quillpost_stacktrace INTERFACE ${BOOST_STACKTRACE_BASIC_ARCHIVE} ${CMAKE_DL_LIBS})

# toml++ as a header-only library: Debian's build of it is a shared library,
# one more to load on every run, and only the configuration loader needs it.
find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(quillpost_toml INTERFACE)
target_include_directories(quillpost_toml SYSTEM INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})
target_compile_definitions(quillpost_toml INTERFACE TOML_HEADER_ONLY=1)

# libstdc++ and libgcc linked into the program for the same reason; the
# sanitizer runtimes want the shared ones.
if(NOT QUILLPOST_SANITIZE AND NOT QUILLPOST_TSAN AND NOT QUILLPOST_FUZZ)
  set(QUILLPOST_STATIC_RUNTIME -static-libstdc++ -static-libgcc)
endif()
