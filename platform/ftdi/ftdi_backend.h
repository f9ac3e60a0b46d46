// Our D2XX API on libftdi1: the logic behind every FT_ function of the
// real-converter library, written against the seam of ftdi_seam.h.
#ifndef KX40_FTDI_BACKEND_H
#define KX40_FTDI_BACKEND_H

#include "d2xx.h"
#include "ftdi_seam.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kx40::ftdi {

// The Win32 codes FT_W32_GetLastError reports.
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorIoDevice = 1117;
constexpr DWORD kErrorDeviceNotConnected = 1167;

constexpr uint16_t kFtdiVendor = 0x0403;
constexpr uint8_t kLatencyTimerMs = 2;   // the chip holds short replies this long (default 16)
constexpr int kUsbReadTimeoutMs = 50;    // the chip answers every poll within its latency timer
constexpr int kUsbControlTimeoutMs = 1000; // control requests are answered at once
constexpr int64_t kPollIntervalMs = 1;   // least time between two empty polls of a read
constexpr int64_t kUnboundedWriteMs = 5000; // a write with no time-out set still ends
constexpr int kTransferChunk = 4096;     // bytes per read or write call into libftdi

class Backend {
public:
    explicit Backend(Usb &usb);
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    FT_STATUS createDeviceInfoList(DWORD *count);
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *dest, DWORD *count);

    FT_HANDLE createFile(const char *name, DWORD flags);
    BOOL closeHandle(FT_HANDLE h);

    BOOL readFile(FT_HANDLE h, void *buf, DWORD size, DWORD *got);
    BOOL writeFile(FT_HANDLE h, const void *buf, DWORD size, DWORD *written);

    BOOL getCommState(FT_HANDLE h, FTDCB *dcb);
    BOOL setCommState(FT_HANDLE h, const FTDCB *dcb);
    BOOL getCommTimeouts(FT_HANDLE h, FTTIMEOUTS *timeouts);
    BOOL setCommTimeouts(FT_HANDLE h, const FTTIMEOUTS *timeouts);
    BOOL setupComm(FT_HANDLE h, DWORD rxSize, DWORD txSize);
    BOOL setCommMask(FT_HANDLE h, DWORD mask);
    BOOL purgeComm(FT_HANDLE h, DWORD mask);
    BOOL escapeCommFunction(FT_HANDLE h, DWORD func);
    BOOL clearCommError(FT_HANDLE h, DWORD *errors, FTCOMSTAT *status);
    DWORD getLastError(FT_HANDLE h);

    FT_STATUS setBitMode(FT_HANDLE h, UCHAR mask, UCHAR mode);
    FT_STATUS purge(FT_HANDLE h, DWORD mask);

    // A fresh handle's line settings: 9600 baud, 8N1, no flow control, DTR and RTS off.
    static FTDCB freshDcb();

private:
    struct Channel {
        std::unique_ptr<Port> port;
        DWORD location = 0;
        FTDCB dcb{};
        FTTIMEOUTS timeouts{};
        DWORD eventMask = 0;
        DWORD lastError = 0;
    };

    Channel *find(FT_HANDLE h);
    // find(), and a bad argument on a live handle recorded as its last error.
    Channel *findWithArgument(FT_HANDLE h, bool argumentOk);
    bool applyLine(Channel &ch, const FTDCB &dcb);
    bool openedHere(DWORD location) const;

    Usb &m_usb;
    std::vector<FT_DEVICE_LIST_INFO_NODE> m_snapshot;
    // Handles are serial numbers, never reused, so a stale handle can only fail.
    std::map<uintptr_t, std::unique_ptr<Channel>> m_channels;
    uintptr_t m_nextHandle = 1;
};

} // namespace kx40::ftdi

#endif
