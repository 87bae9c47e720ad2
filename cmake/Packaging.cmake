# The Debian package: one package, zelvane, with the three programs and everything their install()
# rules put beside them. `./dev package` makes it from the release preset:
#
#   cmake --preset release && cmake --build --preset release
#   (cd build/release && cpack)                 -> build/release/zelvane_VERSION_amd64.deb
#
# Its run-time dependencies come from dpkg-shlibdeps (dpkg-dev), which reads the programs' ELF
# dependencies; packaging/check-package holds its contents to packaging/expected-files.txt and has
# lintian check it, and packaging/check-install installs, runs and removes it.
include(GNUInstallDirs)

set(ZELVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZELVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zelvane)

# What Debian asks of every package: the copyright in machine-readable form and the changelog,
# compressed without a name or a time stamp (so that the same sources give the same bytes). lintian
# needs no override: should it ever, they go in packaging/lintian-overrides, each under a comment with
# its reason, installed as share/lintian/overrides/zelvane.
install(FILES ${ZELVANE_PACKAGING_DIR}/copyright DESTINATION ${ZELVANE_DOC_DIR})
set(ZELVANE_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${ZELVANE_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${ZELVANE_PACKAGING_DIR}/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  DEPENDS ${ZELVANE_PACKAGING_DIR}/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(zelvane_changelog ALL DEPENDS ${ZELVANE_CHANGELOG_GZ})
install(FILES ${ZELVANE_CHANGELOG_GZ} DESTINATION ${ZELVANE_DOC_DIR})

# zelvane-cast's own folder has no install() rule for it yet; until it has, the rule is here.
install(TARGETS zelvane-cast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvane)
set(CPACK_PACKAGE_VENDOR "The Zelvane Desktop developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
  "The Zelvane Desktop developers <maintainers@users.noreply.c-seed-e72adf5e.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live drawing from phones and companion devices")
# Lines as the control file shows them (CPack puts the leading space and turns an empty line into
# " ."), each under 80 columns as lintian wants.
set(CPACK_PACKAGE_DESCRIPTION [=[
Zelvane Desktop shows, live, a drawing that people make on other devices on
the local network: in the Zelvane Companion app, in the browser of any phone
or tablet (nothing to install there), or from a terminal. Up to 64 people
draw at once, and the person at the desktop can undo, clear, remove someone's
drawing, pause and save the picture.

This package holds the three programs: ZelvaneDesktop, the window that shows
the drawing; ZelvaneCompanion, a drawing app that sends to it; and
zelvane-cast, a command-line companion that also renders action scripts to
PNG pictures without any desktop.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The one dependency no ELF file names: Qt loads its platform plugins (xcb, wayland) at run time, and
# without them the programs cannot open a window. libqt6gui6 only recommends them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Directories in the package as Debian has them, whatever the umask of the one who packages.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Everything the install() rules name goes in; tests and benchmarks have no install() rules.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
