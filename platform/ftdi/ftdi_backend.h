// Our D2XX API, once: the logic behind every FT_ function of both converter
// libraries, written against the transport seam of ftdi_seam.h.
#ifndef KX40_FTDI_BACKEND_H
#define KX40_FTDI_BACKEND_H

#include "d2xx.h"
#include "ftdi_seam.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kx40::ftdi {

// The Win32 codes FT_W32_GetLastError reports.
constexpr DWORD kErrorInvalidHandle = FT_ERROR_INVALID_HANDLE;
constexpr DWORD kErrorInvalidParameter = FT_ERROR_INVALID_PARAMETER;
constexpr DWORD kErrorIoDevice = FT_ERROR_IO_DEVICE;
constexpr DWORD kErrorDeviceNotConnected = FT_ERROR_DEVICE_NOT_CONNECTED;

constexpr uint16_t kFtdiVendor = 0x0403;
constexpr uint8_t kLatencyTimerMs = 2;   // the chip holds short replies this long (default 16)
// Every reply of the bootloader ends CR LF (and no record or echo holds a
// LF): with LF as the chip's event character a reply goes to the host as
// its last character arrives, not a latency period later.
constexpr uint8_t kEventChar = 0x0A;
constexpr int kUsbReadTimeoutMs = 50;    // the chip answers every poll within its latency timer
constexpr int kUsbControlTimeoutMs = 1000; // control requests are answered at once
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kPollIntervalNs = 1 * kNsPerMs; // least time between two empty polls of a read
constexpr int64_t kUnboundedWriteMs = 5000; // a write with no time-out set still ends
constexpr int kTransferChunk = 4096;     // bytes per read or write call into libftdi
constexpr DWORD kEepromWords = 0x40;     // FT232R: the user-visible EEPROM

// FT_DEVICE_LIST_INFO_NODE.LocId of a port: one hex digit a level, bus
// first, "2-1.3" -> 0x213.  0 when the port is not known or cannot be packed
// (a bus or port number above 15, or more than seven ports deep).
DWORD packLocation(const UsbPort &port);

// Thread safety: calls on different handles run concurrently, and so do the
// device-list calls.  The handle map is locked only to look a handle up; a
// call then holds its own handle's lock, also while a read waits.  Calls on
// one handle from several threads are serialised, not interleaved.
class Backend {
public:
    explicit Backend(Usb &usb, CallLog *log = nullptr);
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    FT_STATUS createDeviceInfoList(DWORD *count);
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *dest, DWORD *count);

    FT_HANDLE createFile(const char *name, DWORD flags, DWORD access = 0, DWORD share = 0,
                         DWORD create = 0);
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
    // Converter gone: FT_DEVICE_NOT_FOUND; a failed read: FT_IO_ERROR.
    FT_STATUS readEE(FT_HANDLE h, DWORD wordOffset, WORD *value);

    // A fresh handle's line settings: 9600 baud, 8N1, no flow control, DTR and RTS off.
    static FTDCB freshDcb();

private:
    struct Channel {
        std::mutex mutex; // one call at a time on this handle
        std::unique_ptr<Port> port;
        std::string serial;
        DWORD device = 0; // bus and address of the attach it was opened on
        FTDCB dcb{};
        FTTIMEOUTS timeouts{};
        DWORD eventMask = 0;
        std::atomic<DWORD> lastError{0};
    };
    using ChannelPtr = std::shared_ptr<Channel>;

    ChannelPtr find(FT_HANDLE h);
    bool applyLine(Channel &ch, const FTDCB &dcb);
    bool openedHere(DWORD device);
    void log(const char *name, const Channel *ch, std::vector<int64_t> args, int64_t result,
             std::string data = {});

    Usb &m_usb;
    CallLog *m_log;

    std::mutex m_listMutex; // the snapshot
    std::vector<FT_DEVICE_LIST_INFO_NODE> m_snapshot;

    std::mutex m_mapMutex; // the handle map and the handle counter, looked at briefly
    // Handles are serial numbers, never reused, so a stale handle can only fail.
    std::map<uintptr_t, ChannelPtr> m_channels;
    uintptr_t m_nextHandle = 1;
};

} // namespace kx40::ftdi

#endif
