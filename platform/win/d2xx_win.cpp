// The FT_ functions of our D2XX API on Windows: each one hands over to the
// same function of the converter vendor's D2XX driver DLL, whose types and
// records ours follow.  Without the driver every call fails (listing with
// FT_DRIVER_MISSING, so that the programs can name what to install).

#include "d2xx.h"
#include "vendor_driver.h"

// The driver's function of the same name and type as ours, looked up once.
#define KX40_VENDOR(name)                                                                          \
    static const auto vendor = reinterpret_cast<decltype(&name)>(kx40::d2xxwin::vendorFunction(#name))

extern "C" {

// Reports no devices and a status saying why whenever the driver function cannot be found.
FT_STATUS FT_CreateDeviceInfoList(DWORD *lpdwNumDevs)
{
    // The macro declares a function-local static, so the DLL lookup runs on the first call only,
    // and a null result stays null for the life of the process.
    KX40_VENDOR(FT_CreateDeviceInfoList);
    if (!vendor) {
        // The count is zeroed so that a caller looping over it lists nothing.
        if (lpdwNumDevs)
            *lpdwNumDevs = 0;
        // A DLL that loaded but lacks this export gives FT_OTHER_ERROR. Only a missing DLL gives
        // FT_DRIVER_MISSING.
        return kx40::d2xxwin::vendorDriverLoaded() ? FT_OTHER_ERROR : FT_DRIVER_MISSING;
    }
    return vendor(lpdwNumDevs);
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, DWORD *lpdwNumDevs)
{
    KX40_VENDOR(FT_GetDeviceInfoList);
    // Unlike FT_CreateDeviceInfoList, this leaves the caller's count untouched on failure.
    if (!vendor)
        return kx40::d2xxwin::vendorDriverLoaded() ? FT_OTHER_ERROR : FT_DRIVER_MISSING;
    return vendor(pDest, lpdwNumDevs);
}

FT_HANDLE FT_W32_CreateFile(const char *lpszName, DWORD dwAccess, DWORD dwShareMode, void *lpSecurityAttributes,
                            DWORD dwCreate, DWORD dwAttrsAndFlags, FT_HANDLE hTemplate)
{
    KX40_VENDOR(FT_W32_CreateFile);
    // Without the driver function no handle can be made, so every later call on the result is
    // refused by the vendor or by these wrappers.
    if (!vendor)
        return FT_W32_INVALID_HANDLE;
    return vendor(lpszName, dwAccess, dwShareMode, lpSecurityAttributes, dwCreate, dwAttrsAndFlags, hTemplate);
}

BOOL FT_W32_CloseHandle(FT_HANDLE ftHandle)
{
    KX40_VENDOR(FT_W32_CloseHandle);
    // 0 is FALSE, the same failure value a Win32-style call returns.
    return vendor ? vendor(ftHandle) : 0;
}

BOOL FT_W32_ReadFile(FT_HANDLE ftHandle, void *lpBuffer, DWORD nBufferSize, DWORD *lpBytesReturned,
                     void *lpOverlapped)
{
    KX40_VENDOR(FT_W32_ReadFile);
    if (!vendor) {
        // The byte count is cleared so that a caller that ignores the BOOL still sees nothing
        // read.
        if (lpBytesReturned)
            *lpBytesReturned = 0;
        return 0;
    }
    return vendor(ftHandle, lpBuffer, nBufferSize, lpBytesReturned, lpOverlapped);
}

BOOL FT_W32_WriteFile(FT_HANDLE ftHandle, const void *lpBuffer, DWORD nBufferSize, DWORD *lpBytesWritten,
                      void *lpOverlapped)
{
    KX40_VENDOR(FT_W32_WriteFile);
    if (!vendor) {
        // The byte count is cleared so that a caller that ignores the BOOL still sees nothing
        // written.
        if (lpBytesWritten)
            *lpBytesWritten = 0;
        return 0;
    }
    return vendor(ftHandle, lpBuffer, nBufferSize, lpBytesWritten, lpOverlapped);
}

BOOL FT_W32_GetCommState(FT_HANDLE ftHandle, FTDCB *lpftDcb)
{
    KX40_VENDOR(FT_W32_GetCommState);
    return vendor ? vendor(ftHandle, lpftDcb) : 0;
}

BOOL FT_W32_SetCommState(FT_HANDLE ftHandle, FTDCB *lpftDcb)
{
    KX40_VENDOR(FT_W32_SetCommState);
    return vendor ? vendor(ftHandle, lpftDcb) : 0;
}

BOOL FT_W32_GetCommTimeouts(FT_HANDLE ftHandle, FTTIMEOUTS *pTimeouts)
{
    KX40_VENDOR(FT_W32_GetCommTimeouts);
    return vendor ? vendor(ftHandle, pTimeouts) : 0;
}

BOOL FT_W32_SetCommTimeouts(FT_HANDLE ftHandle, FTTIMEOUTS *pTimeouts)
{
    KX40_VENDOR(FT_W32_SetCommTimeouts);
    return vendor ? vendor(ftHandle, pTimeouts) : 0;
}

BOOL FT_W32_SetupComm(FT_HANDLE ftHandle, DWORD dwReadBufferSize, DWORD dwWriteBufferSize)
{
    KX40_VENDOR(FT_W32_SetupComm);
    return vendor ? vendor(ftHandle, dwReadBufferSize, dwWriteBufferSize) : 0;
}

BOOL FT_W32_SetCommMask(FT_HANDLE ftHandle, DWORD dwMask)
{
    KX40_VENDOR(FT_W32_SetCommMask);
    return vendor ? vendor(ftHandle, dwMask) : 0;
}

BOOL FT_W32_PurgeComm(FT_HANDLE ftHandle, DWORD dwMask)
{
    KX40_VENDOR(FT_W32_PurgeComm);
    return vendor ? vendor(ftHandle, dwMask) : 0;
}

BOOL FT_W32_EscapeCommFunction(FT_HANDLE ftHandle, DWORD dwFunc)
{
    KX40_VENDOR(FT_W32_EscapeCommFunction);
    return vendor ? vendor(ftHandle, dwFunc) : 0;
}

BOOL FT_W32_ClearCommError(FT_HANDLE ftHandle, DWORD *lpdwErrors, FTCOMSTAT *lpftComstat)
{
    KX40_VENDOR(FT_W32_ClearCommError);
    return vendor ? vendor(ftHandle, lpdwErrors, lpftComstat) : 0;
}

DWORD FT_W32_GetLastError(FT_HANDLE ftHandle)
{
    KX40_VENDOR(FT_W32_GetLastError);
    // Without the function, the reported error is FT_ERROR_INVALID_HANDLE whatever the handle is.
    return vendor ? vendor(ftHandle) : FT_ERROR_INVALID_HANDLE;
}

FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable)
{
    KX40_VENDOR(FT_SetBitMode);
    // Each FT_STATUS wrapper below answers FT_INVALID_HANDLE when its driver function is missing.
    return vendor ? vendor(ftHandle, ucMask, ucEnable) : FT_INVALID_HANDLE;
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD dwMask)
{
    KX40_VENDOR(FT_Purge);
    return vendor ? vendor(ftHandle, dwMask) : FT_INVALID_HANDLE;
}

FT_STATUS FT_ReadEE(FT_HANDLE ftHandle, DWORD dwWordOffset, WORD *lpwValue)
{
    KX40_VENDOR(FT_ReadEE);
    return vendor ? vendor(ftHandle, dwWordOffset, lpwValue) : FT_INVALID_HANDLE;
}

} // extern "C"
