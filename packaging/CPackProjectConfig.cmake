# Read by cpack when it runs, after the build has stamped the version: the
# package version comes from the version record of the binary being packaged.
include(${CMAKE_CURRENT_LIST_DIR}/DebianVersion.cmake)

if(NOT EXISTS "${CPACK_QUILLPOST_VERSION_FILE}")
  message(FATAL_ERROR "${CPACK_QUILLPOST_VERSION_FILE} is missing: build quillpost "
                      "(cmake --build) before running cpack")
endif()
file(STRINGS "${CPACK_QUILLPOST_VERSION_FILE}" _quillpost_version LIMIT_COUNT 1)
quillpost_debian_version(CPACK_PACKAGE_VERSION "${_quillpost_version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")
# quillpost-mta is only a set of links into this very quillpost.
set(CPACK_DEBIAN_MTA_PACKAGE_DEPENDS "quillpost (= ${CPACK_DEBIAN_PACKAGE_VERSION})")
