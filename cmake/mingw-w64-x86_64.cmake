# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model: std::thread and std::mutex need it).  Used for Qt's own build
# (scripts/build-qt-windows) and for ours (make windows, make test-windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KX40_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KX40_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KX40_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KX40_MINGW_TRIPLET}-windres)

# Headers, libraries and packages for Windows only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KX40_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (ctest and add_custom_command use it).
find_program(KX40_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KX40_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KX40_WINE64})
endif()
