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
#   share/applications, share/icons/hicolor

include(GNUInstallDirs)

set(KX40_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kx40-config)
set_target_properties(kx40-config kx40-config-sim PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${KX40_PRIVATE_LIBDIR}")

install(TARGETS kx40-config kx40-config-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kx40)
  set_target_properties(kx40 kx40-sim PROPERTIES INSTALL_RPATH "$ORIGIN/../${KX40_PRIVATE_LIBDIR}")
  install(TARGETS kx40 kx40-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(program kx40 kx40-sim)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/kx40.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      RENAME ${program}.1)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/kx40.bash-completion
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  endforeach()
endif()
if(TARGET kxu-tool)
  install(TARGETS kxu-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
set(CPACK_PACKAGE_CONTACT "KX40 Config developers <kx40-config@localhost>")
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
