# The Windows build (mingw-w64, cmake/mingw-w64-x86_64.cmake): what the Linux
# build takes from Debian's packages, made from what a cross build can use.

# Import libraries are archives: a DLL's must come after every static library
# that calls it, which the converter library (chosen per program) does not.
# One group lets the linker look again.
foreach(kind EXECUTABLE SHARED_LIBRARY)
  foreach(lang C CXX)
    if(kind STREQUAL "EXECUTABLE")
      set(rule CMAKE_${lang}_LINK_EXECUTABLE)
    else()
      set(rule CMAKE_${lang}_CREATE_SHARED_LIBRARY)
    endif()
    string(REPLACE "<LINK_LIBRARIES>" "-Wl,--start-group <LINK_LIBRARIES> -Wl,--end-group" ${rule} "${${rule}}")
  endforeach()
endforeach()

# The compiler's run-time libraries, shipped beside the programs.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
  OUTPUT_VARIABLE KX40_MINGW_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
  OUTPUT_VARIABLE KX40_MINGW_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(KX40_MINGW_WINPTHREAD libwinpthread-1.dll
  PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(KX40_MINGW_RUNTIME ${KX40_MINGW_LIBSTDCXX} ${KX40_MINGW_LIBGCC} ${KX40_MINGW_WINPTHREAD})
foreach(dll ${KX40_MINGW_RUNTIME})
  if(NOT EXISTS "${dll}")
    message(FATAL_ERROR "The compiler's run-time library ${dll} is missing (scripts/install-deps windows)")
  endif()
endforeach()

# Header-only libraries from the host's Debian packages.  Only their own
# folders are put on the include path (never the host's /usr/include), and
# their package files are stood in for, so that find_package() finds targets.
set(KX40_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
set(KX40_HOST_PACKAGES ${CMAKE_BINARY_DIR}/host-packages)
file(MAKE_DIRECTORY ${KX40_HOST_INCLUDE} ${KX40_HOST_PACKAGES})
foreach(dir CLI nlohmann toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/install-deps windows)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${KX40_HOST_INCLUDE}/${dir} SYMBOLIC)
endforeach()
foreach(package CLI11 nlohmann_json tomlplusplus)
  file(WRITE ${KX40_HOST_PACKAGES}/${package}Config.cmake "# Defined by cmake/Windows.cmake\n")
  set(${package}_DIR ${KX40_HOST_PACKAGES} CACHE PATH "" FORCE)
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED GLOBAL)
foreach(target CLI11::CLI11 nlohmann_json::nlohmann_json tomlplusplus::tomlplusplus)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KX40_HOST_INCLUDE})
endforeach()
set_target_properties(tomlplusplus::tomlplusplus PROPERTIES INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

# Every program gets the manifest (UTF-8 as the active code page): called
# once all targets are defined.
function(kx40_windows_manifests)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/res/windows/kx40.rc)
      endif()
    endforeach()
  endwhile()
endfunction()

# GoogleTest from Debian's sources, built with this compiler.
if(KX40_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

set(KX40_QT_PREFIX "" CACHE PATH "Qt for mingw-w64 (scripts/build-qt-windows)")
# The host's rcc (Debian's) compresses with zstd, which Qt built here has no
# decoder for: resources are linked zlib-compressed instead.
set(CMAKE_AUTORCC_OPTIONS --no-zstd)

# Programs run under Wine, at build time (the packer) and in the tests: a
# prefix of its own in the build folder, made here once (Wine's first start
# takes a while and must not race), Wine quiet, and the compiler's run-time
# and every program and DLL in one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(KX40_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
file(COPY ${KX40_MINGW_RUNTIME} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
set(KX40_WINE_ENV WINEPREFIX=${KX40_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
if(KX40_BUILD_GUI AND KX40_QT_PREFIX)
  # The window's programs and tests find Qt and its plugins beside them, as
  # on Windows: Wine hands no QT_ variable (QT_PLUGIN_PATH) to its programs.
  file(COPY ${KX40_QT_PREFIX}/bin/Qt6Core.dll ${KX40_QT_PREFIX}/bin/Qt6Gui.dll ${KX40_QT_PREFIX}/bin/Qt6Widgets.dll
    ${KX40_QT_PREFIX}/bin/Qt6Test.dll DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  file(COPY ${KX40_QT_PREFIX}/plugins/platforms/qwindows.dll ${KX40_QT_PREFIX}/plugins/platforms/qoffscreen.dll
    DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/platforms)
  file(COPY ${KX40_QT_PREFIX}/plugins/styles/qwindowsvistastyle.dll
    DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/styles)
endif()
find_program(KX40_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KX40_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${KX40_WINE_ENV} ${KX40_WINE64})
  if(NOT EXISTS ${KX40_WINEPREFIX}/system.reg)
    message(STATUS "Making the Wine prefix ${KX40_WINEPREFIX}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${KX40_WINE_ENV} ${KX40_WINE64} wineboot --init
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    # A program that crashes ends at once (its test fails) instead of
    # waiting on Wine's crash dialog until the test's time-out.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${KX40_WINE_ENV} ${KX40_WINE64} reg add
      "HKCU\\Software\\Wine\\WineDbg" /v ShowCrashDialog /t REG_DWORD /d 0 /f OUTPUT_QUIET ERROR_QUIET)
    # wineboot returns before its server has written the prefix out.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${KX40_WINEPREFIX} ${KX40_WINESERVER} -w)
    if(NOT EXISTS ${KX40_WINEPREFIX}/system.reg)
      message(FATAL_ERROR "Wine could not make its prefix ${KX40_WINEPREFIX} (wineboot: ${rc})")
    endif()
  endif()
endif()

# The licences of what the zip ships from Debian's packages, from those
# packages' own copyright files.
set(KX40_WINDOWS_NOTICES
  qt6-base.txt=/usr/share/doc/libqt6core6/copyright
  gcc-runtime.txt=/usr/share/doc/gcc-mingw-w64-base/copyright
  mingw-w64.txt=/usr/share/doc/mingw-w64-common/copyright
  LGPL-3.txt=/usr/share/common-licenses/LGPL-3
  GPL-3.txt=/usr/share/common-licenses/GPL-3)
foreach(notice ${KX40_WINDOWS_NOTICES})
  string(REGEX REPLACE "^[^=]*=" "" file ${notice})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: the Windows zip must carry it (scripts/install-deps windows)")
  endif()
endforeach()

# make windows: build/windows/dist/ with everything a Windows user needs, and
# its zip.  Qt's DLLs and plugins come from the Qt build (KX40_QT_PREFIX).
function(kx40_windows_dist)
  if(NOT KX40_BUILD_GUI OR NOT KX40_QT_PREFIX)
    return()
  endif()
  set(dist ${CMAKE_BINARY_DIR}/dist)
  set(programs kx40 kx40-sim kxu-tool kx40-config kx40-config-sim)
  set(libraries kx40-d2xx-win kx40-d2xx-sim)
  set(qt_dlls ${KX40_QT_PREFIX}/bin/Qt6Core.dll ${KX40_QT_PREFIX}/bin/Qt6Gui.dll
    ${KX40_QT_PREFIX}/bin/Qt6Widgets.dll)
  set(shipped_dlls)
  foreach(dll ${KX40_MINGW_RUNTIME} ${qt_dlls})
    get_filename_component(name ${dll} NAME)
    list(APPEND shipped_dlls ${dist}/${name})
  endforeach()
  set(commands
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}/platforms ${dist}/styles ${dist}/licenses)
  foreach(target ${programs} ${libraries})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${dist}/
      COMMAND x86_64-w64-mingw32-strip --strip-unneeded ${dist}/$<TARGET_FILE_NAME:${target}>)
  endforeach()
  list(APPEND commands
    COMMAND ${CMAKE_COMMAND} -E copy ${KX40_MINGW_RUNTIME} ${qt_dlls} ${dist}/
    COMMAND ${CMAKE_COMMAND} -E copy ${KX40_QT_PREFIX}/plugins/platforms/qwindows.dll ${dist}/platforms/
    COMMAND ${CMAKE_COMMAND} -E copy ${KX40_QT_PREFIX}/plugins/styles/qwindowsvistastyle.dll ${dist}/styles/
    # Their symbols are for debugging Qt and the compiler, not for users.
    COMMAND x86_64-w64-mingw32-strip --strip-unneeded ${shipped_dlls} ${dist}/platforms/qwindows.dll
      ${dist}/styles/qwindowsvistastyle.dll
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/examples/demo-firmware.kxu ${dist}/
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/res/windows/LICENSES.txt ${dist}/licenses/README.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/res/linux/copyright ${dist}/licenses/kx40-config.txt)
  foreach(notice ${KX40_WINDOWS_NOTICES})
    string(REPLACE "=" ";" pair ${notice})
    list(GET pair 0 name)
    list(GET pair 1 file)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy ${file} ${dist}/licenses/${name})
  endforeach()
  set(zip ${CMAKE_BINARY_DIR}/kx40-config-${PROJECT_VERSION}-windows-x86_64.zip)
  add_custom_target(kx40-windows-dist ${commands}
    DEPENDS ${programs} ${libraries} kx40-examples
    COMMENT "build/windows/dist: the programs, their DLLs, Qt's and the compiler's run-time"
    VERBATIM)
  add_custom_target(kx40-windows-zip
    COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
    COMMAND ${CMAKE_COMMAND} -E chdir ${dist} zip -q -r -9 ${zip} .
    COMMAND ${CMAKE_COMMAND} -E echo "Windows zip: ${zip}"
    DEPENDS kx40-windows-dist
    VERBATIM)
endfunction()
