#pragma once

#include "d2xx.h"

#include <string>

// Sees every converter call of every link in the process, for a support trace.
// Called on the calling thread; an observer serves several threads at once.
class ILinkObserver {
public:
    virtual ~ILinkObserver() = default;
    virtual void opened(const std::string &serial, bool ok) = 0;
    virtual void closed(const std::string &serial) = 0;
    virtual void lineSet(const std::string &serial, const FTDCB &dcb, bool ok) = 0;
    virtual void bitModeSet(const std::string &serial, UCHAR mask, UCHAR mode, bool ok) = 0;
    virtual void wrote(const std::string &serial, const void *bytes, DWORD count, bool ok) = 0;
    virtual void read(const std::string &serial, const void *bytes, DWORD got, DWORD asked,
                      bool ok) = 0;
};

// The serial channel to one unit's converter, opened by serial number.
//
// 38400 baud in one of two framings: 8 data bits, even parity, one stop bit
// (parity flag 1, set at open) or 8 data bits, no parity, two stop bits (0,
// used while the bootloader runs).  Shows nothing; answers with booleans and
// counts.  Destroying a link does not close it: the loader bound to it does.
class CSerialLink {
public:
    static constexpr DWORD kBaudRate = 38400;
    static constexpr DWORD kQueueSize = 4096;     // bytes, each direction
    static constexpr DWORD kReadTimeoutMs = 100;  // standing read total time-out
    static constexpr DWORD kWriteTimeoutMs = 100;
    // Rounds in a row that may take no byte before a write gives up.
    static constexpr int kMaxIdleWriteRounds = 100;

    CSerialLink() = default;

    // The process-wide observer; null (the default) for none.
    static void setObserver(ILinkObserver *observer);
    CSerialLink(const CSerialLink &) = delete;
    CSerialLink &operator=(const CSerialLink &) = delete;

    int open(const char *serialNumber);
    int openIfClosed(const char *serialNumber);
    int close();
    int closeIfOpen();

    int configureLine(int parity);
    int setParity(int *previous, int parity);

    int write(const void *bytes, DWORD count);
    int writeText(const char *text, DWORD count = 0);
    int sendByte(unsigned char byte);
    DWORD read(void *buffer, DWORD count);
    int readExact(void *buffer, DWORD count);

    DWORD setReadTimeout(DWORD ms);
    // One word of the converter's own EEPROM (its CBUS pin functions, say).
    int readConverterEeprom(DWORD word, WORD *value);
    int setBitMode(UCHAR mask, UCHAR mode);

    // The converter's error code (FT_W32_GetLastError) of the last transfer,
    // line setting or bit-mode call that failed since the previous call; 0
    // when none failed.
    // FT_ERROR_DEVICE_NOT_CONNECTED: the converter has left the bus.
    DWORD takeFault();

    // True once a failure of this link was known to be the converter leaving
    // the bus (FT_ERROR_DEVICE_NOT_CONNECTED), until the next open: its
    // handle never works again.
    int isGone() const { return m_gone; }

    int isOpen() const { return m_open; }
    int parity() const { return m_parity; }

private:
    int m_parity = 1;
    FT_HANDLE m_handle = FT_W32_INVALID_HANDLE;
    int m_open = 0;
    std::string m_serial;
    static constexpr DWORD kFaultUnasked = 0xFFFFFFFFu; // failed; reason not yet asked
    DWORD m_fault = 0;
    int m_gone = 0;
};
