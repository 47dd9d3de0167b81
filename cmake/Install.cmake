# Install rules and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]   bin/quillpost, share/man/man1/quillpost.1.gz,
#                                          share/doc/quillpost/quillpost.toml.example
#   cd BUILD && cpack -G DEB               BUILD/package/quillpost_<version>_<arch>.deb
#
# The binary is installed as built, with its debug information: the fatal
# stop's stack trace and the stack traces sent to Sentry are resolved inside
# the running process from the binary's own DWARF data, so a stripped binary
# would report functions without files and lines. Do not install with --strip.

include(GNUInstallDirs)

install(TARGETS quillpost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian keeps manual pages gzip-compressed; -n leaves name and time out of the
# header so that the same page always gives the same bytes.
set(QUILLPOST_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/quillpost.1)
install(CODE "
  set(_gz \"${PROJECT_BINARY_DIR}/man/quillpost.1.gz\")
  file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/man\")
  execute_process(COMMAND gzip -9 -n -c \"${QUILLPOST_MAN_SOURCE}\"
                  OUTPUT_FILE \"\${_gz}\" RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR \"gzip of ${QUILLPOST_MAN_SOURCE} failed\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\"
       TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${_gz}\")
")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillpost.toml.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- Debian package -------------------------------------------------------

# libcurl is loaded with dlopen when an event is sent to Sentry, so
# dpkg-shlibdeps cannot see it. It is a dependency, not a recommendation:
# without it a configured Sentry destination would drop every event without a
# word. The floor is the libcurl whose headers the build compiles against (the
# sender sets options that older ones lack, such as CURLOPT_PROTOCOLS_STR).
set(_curl_floor "")
execute_process(COMMAND dpkg-query -W -f=\${Version} libcurl4-openssl-dev
                OUTPUT_VARIABLE _curl_dev_version RESULT_VARIABLE _no_dpkg_query
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_no_dpkg_query EQUAL 0 AND _curl_dev_version MATCHES "^([0-9]+:)?([0-9][0-9.]*)")
  set(_curl_floor " (>= ${CMAKE_MATCH_2})")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost)
set(CPACK_PACKAGE_VENDOR "quillpost")
set(CPACK_PACKAGE_CONTACT "quillpost maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "turn a mail from cron into a systemd journal entry or a Sentry event")
# CPack puts the summary on the Description line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quillpost is called the way a mail submission command is: cron and
similar tools pipe a job's output into it as a mail. It reads the header
block, derives the sender, recipient, subject and date, and forwards the
body to the systemd journal as one structured entry and/or to the Sentry
service as a message event. It never delivers mail.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4${_curl_floor}")
# The journal is the default destination, but a machine may use Sentry only;
# ca-certificates holds the roots that HTTPS delivery to Sentry verifies against.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, ca-certificates")
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

# The version is known only once the build has stamped it, so the package
# version is read from version.txt when cpack runs, not here.
set(CPACK_QUILLPOST_VERSION_FILE ${PROJECT_BINARY_DIR}/version.txt)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/CPackProjectConfig.cmake)

include(CPack)
