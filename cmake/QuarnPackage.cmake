# The Debian package of the install tree: `cpack -G DEB` in the build folder (or
# `cpack -G DEB --config <build>/CPackConfig.cmake -B <folder>`) writes quarn_<version>_amd64.deb,
# which holds the tree of QuarnInstall.cmake under /usr. Its Depends line is what dpkg-shlibdeps
# finds for the two programs' shared libraries (dpkg-dev), plus the packages of the libraries the
# desktop program loads on first use (QuarnDeferredLibraries.cmake), which are not among its ELF
# dependencies, plus Node.js and npm, which the sidecar needs to start at all. The menu entry is written for /usr while the files go to CPack's staging
# folder (DESTDIR), so its Exec names /usr/bin/quarn. The icon theme's and the menu's caches are
# brought up to date by the dpkg triggers of hicolor-icon-theme and desktop-file-utils.
set(QUARN_PACKAGE_CONTACT "Quarn developers <dev@quarn.dev>" CACHE STRING "Maintainer of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUARN_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Workbench for AI coding agents")
set(CPACK_PACKAGE_DESCRIPTION
  "Open a project folder, pick a coding agent and work with it in a chat view; every file the agent changes is backed up for review and restore.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(QuarnDeferredLibraries)
quarn_deferred_library_packages(_quarn_deferred_packages)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs, npm${_quarn_deferred_packages}")
include(CPack)
