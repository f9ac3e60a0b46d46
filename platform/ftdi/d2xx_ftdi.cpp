// Real-converter backend of our D2XX API.
//
// Placeholder until the libftdi1 backend lands: it reports no converters and
// fails every open cleanly, so the product starts and says that no unit was
// found instead of crashing.  Calls on any handle fail.

#include "d2xx.h"

#include <cstring>

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(DWORD *lpdwNumDevs)
{
    if (!lpdwNumDevs)
        return FT_INVALID_PARAMETER;
    *lpdwNumDevs = 0;
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *, DWORD *lpdwNumDevs)
{
    if (!lpdwNumDevs)
        return FT_INVALID_PARAMETER;
    *lpdwNumDevs = 0;
    return FT_OK;
}

FT_HANDLE FT_W32_CreateFile(const char *, DWORD, DWORD, void *, DWORD, DWORD, FT_HANDLE)
{
    return FT_W32_INVALID_HANDLE;
}

BOOL FT_W32_CloseHandle(FT_HANDLE) { return 0; }

BOOL FT_W32_ReadFile(FT_HANDLE, void *, DWORD, DWORD *lpBytesReturned, void *)
{
    if (lpBytesReturned)
        *lpBytesReturned = 0;
    return 0;
}

BOOL FT_W32_WriteFile(FT_HANDLE, const void *, DWORD, DWORD *lpBytesWritten, void *)
{
    if (lpBytesWritten)
        *lpBytesWritten = 0;
    return 0;
}

BOOL FT_W32_GetCommState(FT_HANDLE, FTDCB *) { return 0; }
BOOL FT_W32_SetCommState(FT_HANDLE, FTDCB *) { return 0; }
BOOL FT_W32_GetCommTimeouts(FT_HANDLE, FTTIMEOUTS *) { return 0; }
BOOL FT_W32_SetCommTimeouts(FT_HANDLE, FTTIMEOUTS *) { return 0; }
BOOL FT_W32_SetupComm(FT_HANDLE, DWORD, DWORD) { return 0; }
BOOL FT_W32_SetCommMask(FT_HANDLE, DWORD) { return 0; }
BOOL FT_W32_PurgeComm(FT_HANDLE, DWORD) { return 0; }
BOOL FT_W32_EscapeCommFunction(FT_HANDLE, DWORD) { return 0; }

BOOL FT_W32_ClearCommError(FT_HANDLE, DWORD *lpdwErrors, FTCOMSTAT *lpftComstat)
{
    if (lpdwErrors)
        *lpdwErrors = 0;
    if (lpftComstat)
        std::memset(lpftComstat, 0, sizeof *lpftComstat);
    return 0;
}

DWORD FT_W32_GetLastError(FT_HANDLE) { return FT_INVALID_HANDLE; }
FT_STATUS FT_SetBitMode(FT_HANDLE, UCHAR, UCHAR) { return FT_INVALID_HANDLE; }
FT_STATUS FT_Purge(FT_HANDLE, DWORD) { return FT_INVALID_HANDLE; }

} // extern "C"
