#pragma once

// The converter vendor's D2XX driver DLL, which Windows installs with the
// converter's driver.  Loaded by name on first use and kept for the life of
// the process; nothing of it is shipped with the programs.  Holds no Windows
// header, so that it can sit beside our d2xx.h (whose DWORD differs).

namespace kx40::d2xxwin {

// The DLL's function `name`, or nullptr when the DLL or the function is missing.
void *vendorFunction(const char *name);

// Whether the DLL could be loaded.
bool vendorDriverLoaded();

} // namespace kx40::d2xxwin
