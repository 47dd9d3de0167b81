# Install rules, by component; debian/ packages them (one package per component).
#
#   cmake --install BUILD [--prefix DIR] [--component quillpost|mta]
#
# Component quillpost, the package of the same name:
#   bin/quillpost, bin/quillpost-run (the job runner), bin/quillpost-status
#   (the job status view and watch), sbin/quillpost-sendmail
#   -> ../bin/quillpost (the sendmail
#   front end: the program serves sendmail's command line when called as
#   sendmail, quillpost-sendmail, mailq or newaliases),
#   share/man/man1/quillpost.1.gz, share/man/man1/quillpost-run.1.gz,
#   share/man/man1/quillpost-status.1.gz,
#   share/doc/quillpost/quillpost.toml.example, share/quillpost/rules.toml
#   (the shipped mail rules),
#   sbin/quillpost-forwarder (the resident forwarder of Sentry envelopes),
#   share/man/man8/quillpost-forwarder.8.gz,
#   lib/systemd/system/quillpost-forwarder.socket and .service,
#   lib/systemd/system/quillpost-notify@.service,
#   lib/systemd/system/quillpost-notify-recovery@.service, their twins in
#   lib/systemd/user and libexec/quillpost/quillpost-notify (the report of a
#   failed or recovered unit), lib/systemd/system/quillpost-watch.service and
#   .timer (the job watch).
# Component mta, the package quillpost-mta, which makes quillpost the
# machine's mail transport agent: sbin/sendmail, lib/sendmail, bin/mailq and
# sbin/newaliases, each a link to sbin/quillpost-sendmail.
#
# The binary is installed as built, with its debug information: the fatal
# stop's stack trace and the stack traces sent to Sentry are resolved inside
# the running process from the binary's own DWARF data, so a stripped binary
# would report functions without files and lines. Do not install with --strip
# (debian/rules keeps dh_strip away for the same reason).

include(GNUInstallDirs)

install(TARGETS quillpost quillpost-run quillpost-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT quillpost)

# Debian keeps manual pages gzip-compressed; -n leaves name and time out of the
# header so that the same page always gives the same bytes.
foreach(_page quillpost.1 quillpost-run.1 quillpost-status.1 quillpost-forwarder.8)
  set(_source ${PROJECT_SOURCE_DIR}/man/${_page})
  string(REGEX REPLACE ".*\\." "man" _section ${_page})
  install(CODE "
    set(_gz \"${PROJECT_BINARY_DIR}/man/${_page}.gz\")
    file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/man\")
    execute_process(COMMAND gzip -9 -n -c \"${_source}\"
                    OUTPUT_FILE \"\${_gz}\" RESULT_VARIABLE _failed)
    if(_failed)
      message(FATAL_ERROR \"gzip of ${_source} failed\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/${_section}\"
         TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${_gz}\")
  " COMPONENT quillpost)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillpost.toml.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT quillpost)

# The mail rules the package ships (config/rules.hpp). The programs read them
# at /usr/share/quillpost/rules.toml, the Debian package's path, so install
# with the prefix /usr for them to be found.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/rules.toml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quillpost COMPONENT quillpost)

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
# The job watch, quillpost-status --watch, and the timer that runs it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/quillpost-watch.service
              ${PROJECT_SOURCE_DIR}/packaging/systemd/quillpost-watch.timer
        DESTINATION lib/systemd/system COMPONENT quillpost)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/user/quillpost-notify@.service
              ${PROJECT_SOURCE_DIR}/packaging/systemd/user/quillpost-notify-recovery@.service
        DESTINATION lib/systemd/user COMPONENT quillpost)

# The resident forwarder and its socket and service units; the service names
# /usr/sbin/quillpost-forwarder, so install with the prefix /usr for them to
# work.
install(TARGETS quillpost-forwarder RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT quillpost)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/quillpost-forwarder.socket
              ${PROJECT_SOURCE_DIR}/packaging/systemd/quillpost-forwarder.service
        DESTINATION lib/systemd/system COMPONENT quillpost)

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
