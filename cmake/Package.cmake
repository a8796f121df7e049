# The Debian package, made by CPack from this build tree's programs (`scripts/package`,
# or `cpack` in the build folder): it installs the rules of cmake/Install.cmake into a
# staging root, strips the two programs there and packs build/vornik_<version>-1_<arch>.deb.
# Nothing is compiled for it, so a test build that is already done packs in seconds.
if(NOT TARGET vornik)
  return()
endif()

# `cpack` only installs what is built; it must not start the whole tree's build (tests
# and all) first. scripts/package builds the two programs before it packs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${VORNIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "workstation for administering remote machines over SSH")

# The release number the bundle settings give; the architecture is dpkg's own
# (CPack asks `dpkg --print-architecture`), and so is the file name:
# vornik_<version>-<release>_<architecture>.deb.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORNIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis line is the summary above; this is the extended description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Vornik is a desktop workstation for administering remote machines, above all
over SSH: terminal tabs with split panes, files over SFTP and SCP, tunnels,
Docker, database consoles, remote desktops (VNC, and RDP through its own
bridge program), tasks on many servers, network tools, monitoring and a
hash-chained action log, with server profiles whose secrets a master
password protects.")
# Depends: what dpkg-shlibdeps finds for the libraries the two programs link (GTK,
# WebKitGTK 4.1, libssh, FreeRDP 2, libvncclient, libpq, FreeTDS, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs it runs when they are there: xdg-open opens files in their own programs,
# tracepath (else traceroute) serves the route tool.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, iputils-tracepath | traceroute")
# Control files 0644 and the staging tree's folders 0755, as lintian expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
