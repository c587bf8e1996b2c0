# The Debian package (scripts/package.sh: cpack -G DEB in the build folder). The package holds
# what `cmake --install` installs, under /usr; dpkg-shlibdeps finds the libraries it needs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostavel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostavel")
set(CPACK_PACKAGE_CONTACT "Ostavel developers <developers@ostavel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "home-watch camera with a USB camera, and its relay server")
# One line of the description a line of the control file (cpack indents them), shorter than the
# 80 columns apt and lintian show.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Ostavel turns a computer with a USB camera into a home-watch camera. Its\n"
    "window shows the live picture and watches it for sudden changes; on an alarm\n"
    "it keeps the pictures around it and has them mailed to you through the relay\n"
    "server, through which viewers on phones watch the camera.\n"
    "\n"
    "The package holds the camera program (ostavel, with its menu entry) and the\n"
    "relay server (ostavel-relay, with a systemd unit that is not enabled).")
# Installed with DESTDIR under the package's own prefix, so that what is placed at install time
# (the relay's unit and its configuration in /etc) sees /usr, not the build's /usr/local.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no library link shows: Qt's X11 platform plugin, the Chinese font of the windows and
# Qt's own Chinese texts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-noto-cjk, qt6-translations-l10n")
# The FAQ button opens the browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# The relay's configuration is the administrator's: an upgrade keeps their changes.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/ostavel-relay.conf\n")
# postrm: a purge removes the system-wide start-at-login entry the program wrote as root.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles
                                       ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
