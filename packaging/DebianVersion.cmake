# Maps quillpost's version (the one its version record holds) to a Debian
# package version that dpkg orders the same way:
#
#   v1.2.3                                     1.2.3
#   v1.2.3-rc.1                                1.2.3~rc.1     (before 1.2.3)
#   v0.0.0-20260301120509-abcdef123456         0.0.0~20260301120509.abcdef123456
#   v0.0.0-20260301120509-abcdef123456+dirty   0.0.0~20260301120509.abcdef123456+dirty
#   (devel)                                    0.0.0~devel
#
# The leading "v" goes. The first "-" opens a pre-release, which sorts before
# its release, so it becomes "~"; any later "-" becomes "." (without a Debian
# revision a version may hold no "-"). Commit versions thus sort by commit time
# and before every release; "+dirty" sorts after the clean commit. Any other
# character outside [A-Za-z0-9.+~] becomes ".".
#
# As a script: cmake -DQUILLPOST_VERSION=<version> -P DebianVersion.cmake
# prints the Debian version, or fails when there is none.

function(quillpost_debian_version out version)
  if(version STREQUAL "(devel)")
    set(${out} "0.0.0~devel" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "^v" "" deb "${version}")
  string(FIND "${deb}" "-" dash)
  if(NOT dash EQUAL -1)
    string(SUBSTRING "${deb}" 0 ${dash} release)
    math(EXPR rest_start "${dash} + 1")
    string(SUBSTRING "${deb}" ${rest_start} -1 pre)
    string(REPLACE "-" "." pre "${pre}")
    set(deb "${release}~${pre}")
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." deb "${deb}")
  if(NOT deb MATCHES "^[0-9]")
    message(FATAL_ERROR "quillpost version \"${version}\" gives no Debian version "
                        "(\"${deb}\" does not begin with a digit)")
  endif()
  set(${out} "${deb}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED QUILLPOST_VERSION)
  quillpost_debian_version(deb "${QUILLPOST_VERSION}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${deb}")
endif()
