# Install rules and the Debian packages (CPack; scripts/package.sh builds
# them). Two components, each one package:
#   quillpost         the program, quillpost-mcp and quillpost-hook;
#   quillpost-server  the service, its systemd unit and settings file, its
#                     user made by the maintainer scripts (packaging/debian/).
# The manual pages and completions (cmake/docs.cmake) use the same names.
include(GNUInstallDirs)

set(_program_binaries quillpost quillpost-mcp quillpost-hook)
set(_server_binaries quillpost-server)
install(TARGETS ${_program_binaries} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillpost)
install(TARGETS ${_server_binaries} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillpost-server)

# The unit names the installed binary and settings file. Under /usr (the
# packages) they go where Debian 12 keeps them, /lib/systemd/system and
# /etc; under any other prefix below it, so that --prefix and DESTDIR move
# them too.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unitdir /lib/systemd/system)
  set(_confdir /etc/quillpost)
else()
  set(_unitdir lib/systemd/system)
  set(_confdir ${CMAKE_INSTALL_SYSCONFDIR}/quillpost)
endif()
set(QUILLPOST_SYSTEMD_UNITDIR ${_unitdir})
set(QUILLPOST_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(QUILLPOST_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillpost)
configure_file(packaging/quillpost-server.service.in ${CMAKE_BINARY_DIR}/packaging/quillpost-server.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillpost-server.service
        DESTINATION ${QUILLPOST_SYSTEMD_UNITDIR} COMPONENT quillpost-server)
install(FILES packaging/server.conf DESTINATION ${_confdir} COMPONENT quillpost-server)

# Each package's documentation: the copyright file, the README (the
# program's) and the example settings (the service's).
foreach(pkg quillpost quillpost-server)
  install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${pkg})
endforeach()
foreach(pkg quillpost quillpost-server)
  install(CODE "set(PKG ${pkg})
    set(SRC \"${CMAKE_SOURCE_DIR}\")
    set(QUILLPOST_VERSION_FILE \"${VERSION_CC}\")
    include(\"${CMAKE_SOURCE_DIR}/packaging/debian/changelog.cmake\")" COMPONENT ${pkg})
endforeach()
# lintian's overrides, each with its reason.
foreach(pkg quillpost quillpost-server)
  install(FILES packaging/debian/${pkg}.lintian-overrides RENAME ${pkg}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${pkg})
endforeach()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillpost COMPONENT quillpost)
install(FILES packaging/server.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillpost-server/examples
        COMPONENT quillpost-server)

# The unit checked as systemd reads it, with ExecStart on the binary just
# built (systemd-analyze verify wants it to exist).
if(QUILLPOST_TESTS)
  find_program(SYSTEMD_ANALYZE systemd-analyze)
  if(SYSTEMD_ANALYZE)
    set(QUILLPOST_BINDIR $<TARGET_FILE_DIR:quillpost-server>)
    file(READ packaging/quillpost-server.service.in _unit)
    string(CONFIGURE "${_unit}" _unit @ONLY)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/verify/quillpost-server.service CONTENT "${_unit}")
    add_test(NAME systemd_unit_verify
             COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${CMAKE_BINARY_DIR}/packaging/verify/quillpost-server.service)
    # The example settings file is one that serve reads.
  endif()
  # Every shipped binary linked hardened, as the packages ship it
  # (cmake/hardening.cmake); fortified functions need an optimised build
  # without the sanitizers.
  find_program(HARDENING_CHECK hardening-check)
  if(HARDENING_CHECK AND NOT QUILLPOST_SANITIZE AND NOT QUILLPOST_FUZZ
     AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    set(_shipped_files)
    foreach(_target ${_program_binaries} ${_server_binaries})
      list(APPEND _shipped_files $<TARGET_FILE:${_target}>)
    endforeach()
    add_test(NAME hardening COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-hardening.sh ${_shipped_files})
  endif()
  add_test(NAME server_conf_example
           COMMAND quillpost-server user list --config ${CMAKE_SOURCE_DIR}/packaging/server.conf
                   --db ${CMAKE_BINARY_DIR}/packaging/verify/example.db)
endif()

# ---------------------------------------------------------------------------
# Debian packages. The version, 0.1.0+git<hash>, is fixed when cpack runs
# (packaging/cpack_config.cmake), from the hash built into the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost)
set(CPACK_PACKAGE_VENDOR quillpost)
set(CPACK_PACKAGE_CONTACT "quillpost maintainers <maintainers@quillpost.app>")
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_config.cmake)
set(CPACK_QUILLPOST_VERSION_FILE ${VERSION_CC})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL quillpost quillpost-server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillpost.app")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_QUILLPOST_PACKAGE_NAME quillpost)
set(CPACK_DEBIAN_QUILLPOST_PACKAGE_SECTION utils)
# A description's first line is the synopsis; CPack indents the rest and
# makes empty lines " .".
set(CPACK_DEBIAN_QUILLPOST_DESCRIPTION
    "notifications and questions from coding agents to the phone
quillpost is a small command-line program that a coding agent runs to
reach its human on the phone: notify sends a one-way notification, ask
sends a question and waits for the answer given in the phone app.

This package holds the program, quillpost-mcp (an MCP server with the
tools notify and ask) and quillpost-hook (Claude Code's hooks).")

set(CPACK_DEBIAN_QUILLPOST-SERVER_PACKAGE_NAME quillpost-server)
set(CPACK_DEBIAN_QUILLPOST-SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUILLPOST-SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_QUILLPOST-SERVER_DESCRIPTION
    "self-hosted service for quillpost
quillpost-server is the service that the quillpost program talks to: it
keeps questions and notifications in an embedded SQLite database, signs
users in by mailed codes, serves the phone web app and sends Web Push.

This package holds the service, its systemd unit (installed, not
started) and the settings file /etc/quillpost/server.conf.")
set(_debian ${CMAKE_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_QUILLPOST-SERVER_PACKAGE_CONTROL_EXTRA
    ${_debian}/conffiles ${_debian}/postinst ${_debian}/prerm ${_debian}/postrm)

include(CPack)
