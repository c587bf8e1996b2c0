# Runs at install time (install(CODE) in server/app/CMakeLists.txt), when the prefix is known:
# `cmake --install` with or without --prefix, or the Debian package's /usr. The unit names the
# relay's program and configuration by their full paths, so it is written here, and the
# configuration goes where GNUInstallDirs puts it for that prefix (/etc for /usr).
# In: OSTAVEL_RELAY_SOURCE, OSTAVEL_RELAY_BINARY, OSTAVEL_BINDIR, OSTAVEL_SYSCONFDIR (the
# configured GNUInstallDirs values, relative or absolute).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${OSTAVEL_BINDIR}")
  set(CMAKE_INSTALL_FULL_BINDIR "${OSTAVEL_BINDIR}")
else()
  set(CMAKE_INSTALL_FULL_BINDIR "${prefix}/${OSTAVEL_BINDIR}")
endif()
if(IS_ABSOLUTE "${OSTAVEL_SYSCONFDIR}")
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "${OSTAVEL_SYSCONFDIR}")
elseif(prefix STREQUAL "/usr")
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "/${OSTAVEL_SYSCONFDIR}")
elseif(prefix MATCHES "^/opt/")
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "/${OSTAVEL_SYSCONFDIR}${prefix}")
else()
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "${prefix}/${OSTAVEL_SYSCONFDIR}")
endif()

set(unit "${OSTAVEL_RELAY_BINARY}/installed/ostavel-relay.service")
configure_file("${OSTAVEL_RELAY_SOURCE}/ostavel-relay.service.in" "${unit}" @ONLY)
file(INSTALL "${unit}" DESTINATION "${prefix}/lib/systemd/system")
file(INSTALL "${OSTAVEL_RELAY_SOURCE}/ostavel-relay.conf"
     DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
