// The FT_ functions of our D2XX API, for both converter libraries.
//
// They hand over to one process-wide Backend on the library's transport:
// libusb and libftdi1 in kx40-d2xx-ftdi, the simulated bench in kx40-d2xx-sim.
// Safe for concurrent calls on different handles (see Backend).  Nothing may
// throw across the C interface: an allocation failure becomes the call's
// failure answer.

#include "d2xx.h"
#include "ftdi_backend.h"

#include <utility>

using kx40::ftdi::Backend;

namespace {

Backend &backend()
{
    // Built on the first FT_ call, and the language makes that initialization thread-safe; since
    // backend() runs inside guarded's try, a constructor that throws fails only that call and the
    // next call tries again.
    static Backend instance(kx40::ftdi::transport().usb, kx40::ftdi::transport().log);
    return instance;
}

// Runs call on the backend and turns any exception into the call's failure value; noexcept because
// no exception may cross the C interface.
template <typename Result, typename Call>
Result guarded(Result failure, Call &&call) noexcept
{
    try {
        return std::forward<Call>(call)(backend());
    } catch (...) {
        return failure;
    }
}

} // namespace

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(DWORD *lpdwNumDevs)
{
    // Failure values: FT_OTHER_ERROR for the calls returning FT_STATUS, 0 for those returning
    // BOOL, FT_W32_INVALID_HANDLE for the open.
    return guarded<FT_STATUS>(FT_OTHER_ERROR,
                              [&](Backend &b) { return b.createDeviceInfoList(lpdwNumDevs); });
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, DWORD *lpdwNumDevs)
{
    return guarded<FT_STATUS>(FT_OTHER_ERROR,
                              [&](Backend &b) { return b.getDeviceInfoList(pDest, lpdwNumDevs); });
}

FT_HANDLE FT_W32_CreateFile(const char *lpszName, DWORD dwAccess, DWORD dwShareMode, void *,
                            DWORD dwCreate, DWORD dwAttrsAndFlags, FT_HANDLE)
{
    // The backend takes the flags, which carry choices such as FT_OPEN_BY_SERIAL_NUMBER, before
    // access, share mode and creation; the security attributes and the template handle are
    // dropped.
    return guarded<FT_HANDLE>(FT_W32_INVALID_HANDLE, [&](Backend &b) {
        return b.createFile(lpszName, dwAttrsAndFlags, dwAccess, dwShareMode, dwCreate);
    });
}

BOOL FT_W32_CloseHandle(FT_HANDLE ftHandle)
{
    return guarded<BOOL>(0, [&](Backend &b) { return b.closeHandle(ftHandle); });
}

BOOL FT_W32_ReadFile(FT_HANDLE ftHandle, void *lpBuffer, DWORD nBufferSize,
                     DWORD *lpBytesReturned, void *)
{
    // The overlapped argument is ignored; the backend gets only the handle, buffer, size and count
    // pointer.
    return guarded<BOOL>(0, [&](Backend &b) {
        return b.readFile(ftHandle, lpBuffer, nBufferSize, lpBytesReturned);
    });
}

BOOL FT_W32_WriteFile(FT_HANDLE ftHandle, const void *lpBuffer, DWORD nBufferSize,
                      DWORD *lpBytesWritten, void *)
{
    return guarded<BOOL>(0, [&](Backend &b) {
        return b.writeFile(ftHandle, lpBuffer, nBufferSize, lpBytesWritten);
    });
}

BOOL FT_W32_GetCommState(FT_HANDLE ftHandle, FTDCB *lpftDcb)
{
    return guarded<BOOL>(0, [&](Backend &b) { return b.getCommState(ftHandle, lpftDcb); });
}

BOOL FT_W32_SetCommState(FT_HANDLE ftHandle, FTDCB *lpftDcb)
{
    return guarded<BOOL>(0, [&](Backend &b) { return b.setCommState(ftHandle, lpftDcb); });
}

BOOL FT_W32_GetCommTimeouts(FT_HANDLE ftHandle, FTTIMEOUTS *pTimeouts)
{
    return guarded<BOOL>(0, [&](Backend &b) { return b.getCommTimeouts(ftHandle, pTimeouts); });
}

BOOL FT_W32_SetCommTimeouts(FT_HANDLE ftHandle, FTTIMEOUTS *pTimeouts)
{
    return guarded<BOOL>(0, [&](Backend &b) { return b.setCommTimeouts(ftHandle, pTimeouts); });
}

BOOL FT_W32_SetupComm(FT_HANDLE ftHandle, DWORD dwReadBufferSize, DWORD dwWriteBufferSize)
{
    return guarded<BOOL>(0, [&](Backend &b) {
        return b.setupComm(ftHandle, dwReadBufferSize, dwWriteBufferSize);
    });
}

BOOL FT_W32_SetCommMask(FT_HANDLE ftHandle, DWORD dwMask)
{
    return guarded<BOOL>(0, [&](Backend &b) { return b.setCommMask(ftHandle, dwMask); });
}

BOOL FT_W32_PurgeComm(FT_HANDLE ftHandle, DWORD dwMask)
{
    return guarded<BOOL>(0, [&](Backend &b) { return b.purgeComm(ftHandle, dwMask); });
}

BOOL FT_W32_EscapeCommFunction(FT_HANDLE ftHandle, DWORD dwFunc)
{
    return guarded<BOOL>(0, [&](Backend &b) { return b.escapeCommFunction(ftHandle, dwFunc); });
}

BOOL FT_W32_ClearCommError(FT_HANDLE ftHandle, DWORD *lpdwErrors, FTCOMSTAT *lpftComstat)
{
    return guarded<BOOL>(0, [&](Backend &b) {
        return b.clearCommError(ftHandle, lpdwErrors, lpftComstat);
    });
}

DWORD FT_W32_GetLastError(FT_HANDLE ftHandle)
{
    // This call answers an error code, not a status, so a thrown call yields kErrorIoDevice
    // instead of FT_OTHER_ERROR.
    return guarded<DWORD>(kx40::ftdi::kErrorIoDevice,
                          [&](Backend &b) { return b.getLastError(ftHandle); });
}

FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable)
{
    return guarded<FT_STATUS>(FT_OTHER_ERROR, [&](Backend &b) {
        return b.setBitMode(ftHandle, ucMask, ucEnable);
    });
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD dwMask)
{
    return guarded<FT_STATUS>(FT_OTHER_ERROR, [&](Backend &b) { return b.purge(ftHandle, dwMask); });
}

FT_STATUS FT_ReadEE(FT_HANDLE ftHandle, DWORD dwWordOffset, WORD *lpwValue)
{
    // A thrown call answers FT_OTHER_ERROR rather than the FT_DEVICE_NOT_FOUND or FT_IO_ERROR the
    // header lists for a read; callers testing only for FT_OK see a failure either way.
    return guarded<FT_STATUS>(FT_OTHER_ERROR, [&](Backend &b) {
        return b.readEE(ftHandle, dwWordOffset, lpwValue);
    });
}

} // extern "C"
