# Install rules and the Debian packages, made by one cpack run.
#
#   cmake --install BUILD [--prefix DIR] [--component quillpost|mta]
#   cd BUILD && cpack -G DEB     BUILD/package/quillpost_<version>_<arch>.deb
#                                BUILD/package/quillpost-mta_<version>_<arch>.deb
#
# Component quillpost, the package of the same name:
#   bin/quillpost, bin/quillpost-run (the job runner), sbin/quillpost-sendmail
#   -> ../bin/quillpost (the sendmail
#   front end: the program serves sendmail's command line when called as
#   sendmail, quillpost-sendmail, mailq or newaliases),
#   share/man/man1/quillpost.1.gz, share/man/man1/quillpost-run.1.gz,
#   share/doc/quillpost/quillpost.toml.example,
#   lib/systemd/system/quillpost-notify@.service,
#   lib/systemd/system/quillpost-notify-recovery@.service, their twins in
#   lib/systemd/user and libexec/quillpost/quillpost-notify (the report of a
#   failed or recovered unit).
# Component mta, the package quillpost-mta, which makes quillpost the
# machine's mail transport agent: sbin/sendmail, lib/sendmail, bin/mailq and
# sbin/newaliases, each a link to sbin/quillpost-sendmail.
#
# The binary is installed as built, with its debug information: the fatal
# stop's stack trace and the stack traces sent to Sentry are resolved inside
# the running process from the binary's own DWARF data, so a stripped binary
# would report functions without files and lines. Do not install with --strip.

include(GNUInstallDirs)

install(TARGETS quillpost quillpost-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT quillpost)

# Debian keeps manual pages gzip-compressed; -n leaves name and time out of the
# header so that the same page always gives the same bytes.
foreach(_page quillpost.1 quillpost-run.1)
  set(_source ${PROJECT_SOURCE_DIR}/man/${_page})
  install(CODE "
    set(_gz \"${PROJECT_BINARY_DIR}/man/${_page}.gz\")
    file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/man\")
    execute_process(COMMAND gzip -9 -n -c \"${_source}\"
                    OUTPUT_FILE \"\${_gz}\" RESULT_VARIABLE _failed)
    if(_failed)
      message(FATAL_ERROR \"gzip of ${_source} failed\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\"
         TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${_gz}\")
  " COMPONENT quillpost)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillpost.toml.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT quillpost)

# The report of a failed or recovered unit: the program and its units, for the
# system's manager and for users' managers (the twins pass --user). The units
# name the program by its path in the Debian package,
# /usr/libexec/quillpost/quillpost-notify, so install with the prefix /usr for
# them to work.
install(TARGETS quillpost-notify RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quillpost
        COMPONENT quillpost)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/quillpost-notify@.service
              ${PROJECT_SOURCE_DIR}/packaging/systemd/quillpost-notify-recovery@.service
        DESTINATION lib/systemd/system COMPONENT quillpost)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/user/quillpost-notify@.service
              ${PROJECT_SOURCE_DIR}/packaging/systemd/user/quillpost-notify-recovery@.service
        DESTINATION lib/systemd/user COMPONENT quillpost)

# quillpost_install_link(COMPONENT NAME DIR TARGET): installs DIR/NAME as a
# symbolic link to TARGET, a path relative to DIR.
function(quillpost_install_link component name dir target)
  set(link ${PROJECT_BINARY_DIR}/links/${dir}/${name})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/links/${dir})
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${dir} COMPONENT ${component})
endfunction()

file(RELATIVE_PATH _bin_from_sbin /${CMAKE_INSTALL_SBINDIR} /${CMAKE_INSTALL_BINDIR}/quillpost)
quillpost_install_link(quillpost quillpost-sendmail ${CMAKE_INSTALL_SBINDIR} ${_bin_from_sbin})

# The names other programs call a mail transport agent by: /usr/sbin/sendmail
# (Debian's policy), /usr/lib/sendmail (older programs), mailq and newaliases.
file(RELATIVE_PATH _front_from_lib /lib /${CMAKE_INSTALL_SBINDIR}/quillpost-sendmail)
file(RELATIVE_PATH _front_from_bin /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_SBINDIR}/quillpost-sendmail)
quillpost_install_link(mta sendmail ${CMAKE_INSTALL_SBINDIR} quillpost-sendmail)
quillpost_install_link(mta newaliases ${CMAKE_INSTALL_SBINDIR} quillpost-sendmail)
quillpost_install_link(mta sendmail lib ${_front_from_lib})
quillpost_install_link(mta mailq ${CMAKE_INSTALL_BINDIR} ${_front_from_bin})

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
    "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

# One package per component. Every field is set per component: a field left
# unset for a component would fall back to the shared CPACK_DEBIAN_PACKAGE_*
# value. Each description's first line is the package's summary.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quillpost mta)

set(CPACK_DEBIAN_QUILLPOST_PACKAGE_NAME quillpost)
set(CPACK_DEBIAN_QUILLPOST_DESCRIPTION "turn a mail from cron into a systemd journal entry or a Sentry event
quillpost is called the way a mail submission command is: cron and
similar tools pipe a job's output into it as a mail. It reads the header
block, derives the sender, recipient, subject and date, and forwards the
body to the systemd journal as one structured entry and/or to the Sentry
service as a message event. It never delivers mail.

Called as quillpost-sendmail it takes sendmail's command line. The unit
quillpost-notify@.service reports a failed systemd unit through quillpost.")
set(CPACK_DEBIAN_QUILLPOST_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_QUILLPOST_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_QUILLPOST_PACKAGE_DEPENDS "libcurl4${_curl_floor}")
# The journal is the default destination, but a machine may use Sentry only;
# ca-certificates holds the roots that HTTPS delivery to Sentry verifies against.
set(CPACK_DEBIAN_QUILLPOST_PACKAGE_RECOMMENDS "systemd, ca-certificates")

# The mail transport agent, as Debian's policy asks of one: it provides the
# virtual package and conflicts with and replaces every other provider, so
# installing it first keeps cron, mdadm or bsd-mailx from pulling in another
# MTA, and removing it leaves no sendmail behind. Its Depends on the same
# version of quillpost is set when cpack runs (CPackProjectConfig.cmake).
set(CPACK_DEBIAN_MTA_PACKAGE_NAME quillpost-mta)
set(CPACK_DEBIAN_MTA_DESCRIPTION "mail transport agent that hands every local mail to quillpost
This package makes quillpost the machine's mail transport agent:
/usr/sbin/sendmail, /usr/lib/sendmail, mailq and newaliases call
quillpost's sendmail front end. The reports that cron, mdadm, smartd,
unattended-upgrades, apt-listchanges, logwatch and mail(1) send then reach
the systemd journal (and/or Sentry) as one entry per mail. No mail is
queued, relayed or delivered to a mailbox.")
set(CPACK_DEBIAN_MTA_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_MTA_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_MTA_PACKAGE_PROVIDES mail-transport-agent)
set(CPACK_DEBIAN_MTA_PACKAGE_CONFLICTS mail-transport-agent)
set(CPACK_DEBIAN_MTA_PACKAGE_REPLACES mail-transport-agent)

# The version is known only once the build has stamped it, so the package
# version is read from version.txt when cpack runs, not here.
set(CPACK_QUILLPOST_VERSION_FILE ${PROJECT_BINARY_DIR}/version.txt)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/CPackProjectConfig.cmake)

include(CPack)
