# Install layout and the Debian package.
#
#   bin/kx40-config, bin/kx40-config-sim, bin/kxu-tool (when built)
#   bin/kx40, bin/kx40-sim   the command line, its man page and bash completion
#   lib/kx40-config/   the two converter libraries, found through the programs' RUNPATH
#   udev rule          access for the user at the seat: /usr/lib/udev/rules.d for
#                      a /usr install (the package), else /etc/udev/rules.d, where
#                      udev reads it (it never reads /usr/local)
#   systemd unit       kx40-station@.service: /usr/lib/systemd/system for a /usr
#                      install (the package), else /etc/systemd/system
#   share/applications, share/icons/hicolor, share/metainfo (AppStream)
#   share/man/man1     a page for every program, gzip -9n as Debian wants them
#   share/doc/kx40-config  copyright (MIT) and changelog.gz

include(GNUInstallDirs)

# Man pages go in compressed with gzip -9n (no name or time in the header, so
# the package is the same from build to build).  kx40_install_manpage(PAGE
# [ALIAS...]) installs PAGE, and each ALIAS as a link to it, for a program that
# the page describes too.
find_program(KX40_GZIP gzip REQUIRED)
set(KX40_GZ_DIR ${PROJECT_BINARY_DIR}/gz)
file(MAKE_DIRECTORY ${KX40_GZ_DIR})
function(kx40_gzip source output)
  get_filename_component(name ${output} NAME_WLE)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${KX40_GZ_DIR}/${name}
    COMMAND ${KX40_GZIP} -9nf ${KX40_GZ_DIR}/${name}
    DEPENDS ${source} VERBATIM)
  string(MAKE_C_IDENTIFIER "kx40-gz-${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
function(kx40_install_manpage page)
  get_filename_component(name ${page} NAME)
  kx40_gzip(${page} ${KX40_GZ_DIR}/${name}.gz)
  install(FILES ${KX40_GZ_DIR}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  foreach(alias IN LISTS ARGN)
    file(CREATE_LINK ${name}.gz ${KX40_GZ_DIR}/${alias}.1.gz SYMBOLIC)
    install(FILES ${KX40_GZ_DIR}/${alias}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endfunction()

set(KX40_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kx40-config)
set_target_properties(kx40-config kx40-config-sim PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${KX40_PRIVATE_LIBDIR}")

install(TARGETS kx40-config kx40-config-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
kx40_install_manpage(${PROJECT_SOURCE_DIR}/app/kx40-config.1 kx40-config-sim)
if(TARGET kx40)
  set_target_properties(kx40 kx40-sim PROPERTIES INSTALL_RPATH "$ORIGIN/../${KX40_PRIVATE_LIBDIR}")
  install(TARGETS kx40 kx40-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  kx40_install_manpage(${PROJECT_SOURCE_DIR}/cli/kx40.1 kx40-sim)
  foreach(program kx40 kx40-sim)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/kx40.bash-completion
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  endforeach()
endif()
if(TARGET kxu-tool)
  install(TARGETS kxu-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  kx40_install_manpage(${PROJECT_SOURCE_DIR}/tools/kxu-tool.1)
endif()
install(TARGETS kx40-d2xx-ftdi kx40-d2xx-sim
  LIBRARY DESTINATION ${KX40_PRIVATE_LIBDIR} NAMELINK_SKIP)

if(TARGET kx40-examples)
  install(FILES ${PROJECT_BINARY_DIR}/examples/demo-firmware.kxu
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kx40-config/examples)
endif()

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KX40_UDEV_DEFAULT lib/udev/rules.d)
else()
  set(KX40_UDEV_DEFAULT /etc/udev/rules.d)
endif()
set(KX40_UDEV_RULES_DIR "${KX40_UDEV_DEFAULT}" CACHE PATH "Where the udev rule is installed")
install(FILES ${PROJECT_SOURCE_DIR}/res/linux/60-kx40-config.rules
  DESTINATION ${KX40_UDEV_RULES_DIR})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KX40_SYSTEMD_DEFAULT lib/systemd/system)
else()
  set(KX40_SYSTEMD_DEFAULT /etc/systemd/system)
endif()
set(KX40_SYSTEMD_UNIT_DIR "${KX40_SYSTEMD_DEFAULT}" CACHE PATH "Where the station's systemd unit is installed")
if(TARGET kx40)
  install(FILES ${PROJECT_SOURCE_DIR}/res/linux/kx40-station@.service DESTINATION ${KX40_SYSTEMD_UNIT_DIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/res/linux/kx40-config.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# AppStream: the release is the one version of project(), dated by the top
# entry of the changelog, which must be that version's; the USB IDs are the
# udev rule's.
file(STRINGS ${PROJECT_SOURCE_DIR}/res/linux/changelog KX40_CHANGELOG_TOP LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
if(NOT KX40_CHANGELOG_TOP MATCHES "^kx40-config \\(${version_pattern}\\) ")
  message(FATAL_ERROR "res/linux/changelog: the top entry is not for version "
    "${PROJECT_VERSION}: add one for it")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/res/linux/changelog KX40_CHANGELOG_DATE
  REGEX "^ -- .*>  " LIMIT_COUNT 1)
if(NOT KX40_CHANGELOG_DATE MATCHES ", ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "res/linux/changelog: no date in the top entry's trailer line")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
if(month LESS 0)
  message(FATAL_ERROR "res/linux/changelog: no month ${CMAKE_MATCH_2}")
endif()
math(EXPR month "${month} + 1")
if(month LESS 10)
  string(PREPEND month 0)
endif()
if(day LESS 10)
  string(PREPEND day 0)
endif()
set(KX40_RELEASE_DATE ${year}-${month}-${day})
file(READ ${PROJECT_SOURCE_DIR}/res/linux/60-kx40-config.rules KX40_UDEV_RULE)
if(NOT KX40_UDEV_RULE MATCHES "ATTR{idVendor}==\"([0-9a-f]+)\", ATTR{idProduct}==\"([0-9a-f]+)\"")
  message(FATAL_ERROR "res/linux/60-kx40-config.rules: no idVendor and idProduct")
endif()
string(TOUPPER ${CMAKE_MATCH_1} KX40_USB_VENDOR)
string(TOUPPER ${CMAKE_MATCH_2} KX40_USB_PRODUCT)
set(KX40_APPSTREAM_ID org.example.kx40config)
configure_file(${PROJECT_SOURCE_DIR}/res/linux/kx40-config.metainfo.xml.in
  ${PROJECT_BINARY_DIR}/${KX40_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${KX40_APPSTREAM_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# What Debian asks of every package: the licence and the changelog.
set(KX40_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kx40-config)
install(FILES ${PROJECT_SOURCE_DIR}/res/linux/copyright DESTINATION ${KX40_DOC_DIR})
kx40_gzip(${PROJECT_SOURCE_DIR}/res/linux/changelog ${KX40_GZ_DIR}/changelog.gz)
install(FILES ${KX40_GZ_DIR}/changelog.gz DESTINATION ${KX40_DOC_DIR})
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/res/linux/icons/kx40-config-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME kx40-config.png)
endforeach()

# Debian package: make package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kx40-config)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Varko")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Configure KX40 timecode units and update their firmware")
set(CPACK_PACKAGE_DESCRIPTION [=[
KX40 Config reads and changes the settings of KX40 timecode units (timecode,
serial time output, operating mode) and replaces their firmware from .kxu
flash update files, through the units' USB serial converter (0403:8b2d) and
their bootloader. It is made for broadcast engineers, installers and
production lines.

The package holds:
 - kx40-config, the window;
 - kx40, the command line for scripts and many units at once, with a
   production station (kx40 station) and its systemd service
   kx40-station@.service;
 - kxu-tool, which builds and checks flash update files;
 - kx40-config-sim and kx40-sim, the same programs on simulated units, for
   trying them without hardware;
 - a udev rule that gives the user at the seat access to the converters.

Units are told apart by the serial number of their converter, so many can be
attached at once.]=])
# The address of the changelog's entries.
set(CPACK_PACKAGE_CONTACT "KX40 Config team <kx40-config@example.org>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/kx40-config/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Stripped programs and libraries; their debug symbols in kx40-config-dbgsym
# (needs -g: make package builds with Debian's build flags).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebStrip.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DbgsymPackage.cmake)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Library dependencies come from the binaries (dpkg-shlibdeps); the platform
# plugins are loaded at run time, so no binary names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/platform/ftdi ${CMAKE_BINARY_DIR}/sim)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/res/linux/postinst ${PROJECT_SOURCE_DIR}/res/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
