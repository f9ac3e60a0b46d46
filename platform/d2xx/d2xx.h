/* Our own declaration of the D2XX-style converter API.
 *
 * One implementation (platform/ftdi/d2xx.cpp) is built into two shared
 * libraries that differ only in the transport beneath it: kx40-d2xx-ftdi
 * (real converters through libftdi1) and kx40-d2xx-sim (simulated converters
 * and units).  Callers see only this header, so either library can stand in
 * for the other.  Calls on different handles may run in parallel threads.
 */
#ifndef KX40_D2XX_H
#define KX40_D2XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define D2XX_API __attribute__((visibility("default")))
#else
#define D2XX_API
#endif

typedef uint32_t DWORD;
typedef uint32_t FT_STATUS;
typedef int32_t BOOL;
typedef uint8_t UCHAR;
typedef uint16_t WORD;
typedef void *FT_HANDLE;

#define FT_OK 0u
#define FT_INVALID_HANDLE 1u
#define FT_DEVICE_NOT_FOUND 2u
#define FT_DEVICE_NOT_OPENED 3u
#define FT_IO_ERROR 4u
#define FT_INVALID_PARAMETER 6u
#define FT_OTHER_ERROR 18u
/* Ours: the converter's driver is not installed (Windows: no vendor D2XX DLL). */
#define FT_DRIVER_MISSING 0x10000u

#define FT_W32_INVALID_HANDLE ((FT_HANDLE)(intptr_t)-1)

/* FT_W32_CreateFile */
#define FT_GENERIC_READ 0x80000000u
#define FT_GENERIC_WRITE 0x40000000u
#define FT_OPEN_EXISTING 3u
#define FT_FILE_ATTRIBUTE_NORMAL 0x80u
#define FT_OPEN_BY_SERIAL_NUMBER 1u

/* FT_W32_PurgeComm */
#define FT_PURGE_TXABORT 0x01u
#define FT_PURGE_RXABORT 0x02u
#define FT_PURGE_TXCLEAR 0x04u
#define FT_PURGE_RXCLEAR 0x08u

/* FT_Purge */
#define FT_PURGE_RX 1u
#define FT_PURGE_TX 2u

/* FT_W32_EscapeCommFunction */
#define FT_SETRTS 3u
#define FT_CLRRTS 4u
#define FT_SETDTR 5u
#define FT_CLRDTR 6u

/* FT_W32_SetCommMask */
#define FT_EV_RXCHAR 0x0001u

/* FTDCB.Parity and FTDCB.StopBits */
#define FT_NOPARITY 0u
#define FT_ODDPARITY 1u
#define FT_EVENPARITY 2u
#define FT_ONESTOPBIT 0u
#define FT_TWOSTOPBITS 2u

/* FT_SetBitMode modes */
#define FT_BITMODE_RESET 0x00u
#define FT_BITMODE_CBUS_BITBANG 0x20u

/* FT_DEVICE_LIST_INFO_NODE.Flags */
#define FT_FLAGS_OPENED 0x00000001u
/* Ours: attached, but this user may not open it (no udev rule gives access).
 * SerialNumber is filled where the system tells it without opening. */
#define FT_FLAGS_NO_PERMISSION 0x00010000u

/* Win32 codes FT_W32_GetLastError reports */
#define FT_ERROR_INVALID_HANDLE 6u
#define FT_ERROR_INVALID_PARAMETER 87u
#define FT_ERROR_IO_DEVICE 1117u
#define FT_ERROR_DEVICE_NOT_CONNECTED 1167u /* the converter has left the bus */

/* FT232R EEPROM (FT_ReadEE word offsets).  Word 0x0A holds the CBUS pin
 * functions, 4 bits a pin: bits 3..0 CBUS0, 7..4 CBUS1, 11..8 CBUS2, 15..12
 * CBUS3; word 0x0B bits 3..0 CBUS4.  Function 0xA is I/O (bit-bang). */
#define FT_EE_CBUS_WORD 0x0Au
#define FT_EE_CBUS_IO 0x0Au

typedef struct _ft_device_list_info_node {
    DWORD Flags;
    DWORD Type;
    DWORD ID;
    DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
} FT_DEVICE_LIST_INFO_NODE;

typedef struct _FTDCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    UCHAR ByteSize;
    UCHAR Parity;
    UCHAR StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} FTDCB;

typedef struct _FTTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} FTTIMEOUTS;

typedef struct _FTCOMSTAT {
    DWORD fFlags; /* fCtsHold .. fTxim and reserved bits, one word */
    DWORD cbInQue;
    DWORD cbOutQue;
} FTCOMSTAT;

D2XX_API FT_STATUS FT_CreateDeviceInfoList(DWORD *lpdwNumDevs);
D2XX_API FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, DWORD *lpdwNumDevs);

D2XX_API FT_HANDLE FT_W32_CreateFile(const char *lpszName, DWORD dwAccess, DWORD dwShareMode,
                                     void *lpSecurityAttributes, DWORD dwCreate,
                                     DWORD dwAttrsAndFlags, FT_HANDLE hTemplate);
D2XX_API BOOL FT_W32_CloseHandle(FT_HANDLE ftHandle);
D2XX_API BOOL FT_W32_ReadFile(FT_HANDLE ftHandle, void *lpBuffer, DWORD nBufferSize,
                              DWORD *lpBytesReturned, void *lpOverlapped);
D2XX_API BOOL FT_W32_WriteFile(FT_HANDLE ftHandle, const void *lpBuffer, DWORD nBufferSize,
                               DWORD *lpBytesWritten, void *lpOverlapped);
D2XX_API BOOL FT_W32_GetCommState(FT_HANDLE ftHandle, FTDCB *lpftDcb);
D2XX_API BOOL FT_W32_SetCommState(FT_HANDLE ftHandle, FTDCB *lpftDcb);
D2XX_API BOOL FT_W32_GetCommTimeouts(FT_HANDLE ftHandle, FTTIMEOUTS *pTimeouts);
D2XX_API BOOL FT_W32_SetCommTimeouts(FT_HANDLE ftHandle, FTTIMEOUTS *pTimeouts);
D2XX_API BOOL FT_W32_SetupComm(FT_HANDLE ftHandle, DWORD dwReadBufferSize, DWORD dwWriteBufferSize);
D2XX_API BOOL FT_W32_SetCommMask(FT_HANDLE ftHandle, DWORD dwMask);
D2XX_API BOOL FT_W32_PurgeComm(FT_HANDLE ftHandle, DWORD dwMask);
D2XX_API BOOL FT_W32_EscapeCommFunction(FT_HANDLE ftHandle, DWORD dwFunc);
D2XX_API BOOL FT_W32_ClearCommError(FT_HANDLE ftHandle, DWORD *lpdwErrors, FTCOMSTAT *lpftComstat);
D2XX_API DWORD FT_W32_GetLastError(FT_HANDLE ftHandle);
D2XX_API FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable);
D2XX_API FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD dwMask);
/* One 16-bit word of the converter's own EEPROM (0..0x3F).  A converter that
 * has left the bus answers FT_DEVICE_NOT_FOUND, a failed read FT_IO_ERROR. */
D2XX_API FT_STATUS FT_ReadEE(FT_HANDLE ftHandle, DWORD dwWordOffset, WORD *lpwValue);

#ifdef __cplusplus
}

static_assert(sizeof(FTDCB) == 28, "FTDCB must keep the Win32 DCB layout");
static_assert(sizeof(FTTIMEOUTS) == 20, "FTTIMEOUTS is five DWORDs");
#endif

#endif /* KX40_D2XX_H */
