#include "vendor_driver.h"

#include <windows.h>

#include <mutex>

namespace kx40::d2xxwin {

namespace {

HMODULE driver()
{
    static HMODULE module = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // The driver puts the DLL in the system folder; the program's own
        // folder is searched too, never the current folder (a DLL planted
        // beside a document must not be loaded).  The 64-bit DLL is
        // installed as ftd2xx.dll; some packages name it ftd2xx64.dll.
        for (const wchar_t *name : {L"ftd2xx.dll", L"ftd2xx64.dll"}) {
            module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
            if (module)
                break;
        }
    });
    return module;
}

} // namespace

void *vendorFunction(const char *name)
{
    const HMODULE module = driver();
    if (!module)
        return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(module, name));
}

bool vendorDriverLoaded() { return driver() != nullptr; }

} // namespace kx40::d2xxwin
