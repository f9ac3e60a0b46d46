# kx40-usb-emu: the emulated USB bus (umockdev) with its FT232R model and a
# simulated unit behind the UART.  The USB tests and the benchmark link it.
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)

add_library(kx40-usb-emu STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_emu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit_wire.cpp ${CMAKE_CURRENT_LIST_DIR}/usb_update.cpp)
target_include_directories(kx40-usb-emu PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kx40-usb-emu PUBLIC kx40-sim-model kx40-update
  PkgConfig::UMOCKDEV)

