# What an installation carries: the desktop program and its RDP bridge side by side in
# one private folder (the program starts the bridge from its own executable's folder),
# a command on the PATH, the menu entry with the icons the bundle names, the AppStream
# description and the licence. Nothing of the tests, the development host or the
# benches is installed.
include(GNUInstallDirs)

if(NOT TARGET vornik)
  return()
endif()

set(VORNIK_APP_ID dev.vornik.app)
# Relative to the prefix, as the other GNUInstallDirs folders are.
set(VORNIK_INSTALL_PROGRAM_DIR lib/vornik CACHE STRING "Folder of vornik and vornik-rdp, below the prefix")
set(_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg_dir})

install(TARGETS vornik vornik-rdp RUNTIME DESTINATION ${VORNIK_INSTALL_PROGRAM_DIR})

# bin/vornik is a relative link to the real program, so the folder /proc/self/exe names
# is still the private one with the bridge in it, wherever the tree is unpacked.
file(RELATIVE_PATH _to_program /${CMAKE_INSTALL_BINDIR} /${VORNIK_INSTALL_PROGRAM_DIR}/vornik)
file(CREATE_LINK ${_to_program} ${_pkg_dir}/vornik SYMBOLIC)
install(FILES ${_pkg_dir}/vornik DESTINATION ${CMAKE_INSTALL_BINDIR})

# The PNGs the build renders from icons/vornik.svg (src/CMakeLists.txt), by the names
# the bundle settings give them, into the icon theme's folders; the @2x one is the
# 128-pixel icon at scale 2.
foreach(spec "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;128x128@2")
  list(GET spec 0 _png)
  list(GET spec 1 _theme_dir)
  install(FILES ${CMAKE_BINARY_DIR}/icons/${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_theme_dir}/apps
          RENAME vornik.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/vornik.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/${VORNIK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The release's date: the configure time, or SOURCE_DATE_EPOCH for a reproducible build.
string(TIMESTAMP VORNIK_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VORNIK_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/${VORNIK_APP_ID}.metainfo.xml.in
               ${_pkg_dir}/${VORNIK_APP_ID}.metainfo.xml @ONLY)
install(FILES ${_pkg_dir}/${VORNIK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The licence is the package's copyright file; the Debian changelog sits beside it,
# compressed without a name or a time stamp in the gzip header.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
set(VORNIK_PACKAGE_MAINTAINER "The Vornik authors <authors@vornik.dev>"
    CACHE STRING "Maintainer of the Debian package (name <address>)")
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/changelog.in ${_pkg_dir}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9 -n -c ${_pkg_dir}/changelog.Debian
                OUTPUT_FILE ${_pkg_dir}/changelog.Debian.gz RESULT_VARIABLE _gzip_status)
if(NOT _gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of the package's changelog failed: ${_gzip_status}")
endif()
install(FILES ${_pkg_dir}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
