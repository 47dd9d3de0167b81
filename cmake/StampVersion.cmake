# Writes the version record of the source tree SOURCE_DIR into OUTPUT (a C++
# source) and OUTPUT_TEXT (the bare version, for tests and packaging), touching
# neither when the version is unchanged. Run on every build.
#
#   release tag on HEAD          v1.2.3
#   otherwise                    v0.0.0-<commit time UTC yyyymmddhhmmss>-<12 hex digits>
#   uncommitted changes          ...+dirty
#   not a git checkout           (devel)
#   VERSION given (-DVERSION=)   that version, whatever git says (a distribution's
#                                package takes its version from its own records)

set(version "(devel)")
find_program(GIT git)
if(VERSION)
  set(version "${VERSION}")
elseif(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE commit RESULT_VARIABLE no_head
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(no_head EQUAL 0 AND commit)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --tags --exact-match --match "v[0-9]*" HEAD
                    OUTPUT_VARIABLE tag RESULT_VARIABLE no_tag
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(no_tag EQUAL 0 AND tag)
      set(version "${tag}")
    else()
      set(ENV{TZ} "UTC")
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} show -s --format=%cd
                              --date=format-local:%Y%m%d%H%M%S HEAD
                      OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(SUBSTRING "${commit}" 0 12 short)
      set(version "v0.0.0-${when}-${short}")
    endif()
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain
                    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes)
      string(APPEND version "+dirty")
    endif()
  endif()
endif()

# The version is a C++ raw string; a delimiter keeps any tag text literal.
set(content "// Generated on every build; do not edit.\n#include \"app/version_record.hpp\"\n\nnamespace app {\nstd::optional<std::string_view> versionRecord() { return R\"qpver(${version})qpver\"; }\n}  // namespace app\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
  file(WRITE "${OUTPUT_TEXT}" "${version}\n")
endif()
