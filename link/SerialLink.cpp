/*
 * Wraps one converter handle of the D2XX-style API as the serial channel to a unit. open sets
 * queues, time-outs, bit mode and even-parity framing and raises DTR, and close undoes this; the
 * transfer calls work on the handle open left. Failed transfers, line settings and bit-mode
 * changes leave either a code or a not-yet-asked marker in m_fault, which takeFault resolves and
 * clears, marking the link gone on a disconnect. One process-wide observer, read atomically, hears
 * of opens, closes, line settings, bit-mode changes, writes and reads.
 */
#include "SerialLink.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr DWORD kCreateAccess = FT_GENERIC_READ | FT_GENERIC_WRITE;
constexpr DWORD kCreateFlags = FT_FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;
constexpr DWORD kPurgeAll = FT_PURGE_TXABORT | FT_PURGE_RXABORT | FT_PURGE_TXCLEAR | FT_PURGE_RXCLEAR;

// Atomic so setObserver may change it while links on other threads report; each site loads it once
// into a local, so its null check and its call see the same observer.
std::atomic<ILinkObserver *> g_observer{nullptr};

// A failed call whose library gives no reason still failed.
DWORD failureCode(FT_HANDLE handle)
{
    const DWORD code = FT_W32_GetLastError(handle);
    // Never 0, so a fault recorded from it is not mistaken for "none failed".
    return code ? code : FT_ERROR_IO_DEVICE;
}

} // namespace

void CSerialLink::setObserver(ILinkObserver *observer)
{
    g_observer = observer;
}

int CSerialLink::open(const char *serialNumber)
{
    // Clears the previous handle's fault and gone state, so only what happens to this handle is
    // reported.
    m_fault = 0;
    m_gone = 0;
    m_serial = serialNumber ? serialNumber : "";
    m_handle = FT_W32_CreateFile(serialNumber, kCreateAccess, 0, nullptr, FT_OPEN_EXISTING,
                                 kCreateFlags, nullptr);
    if (ILinkObserver *o = g_observer)
        o->opened(m_serial, m_handle != FT_W32_INVALID_HANDLE);
    if (m_handle == FT_W32_INVALID_HANDLE)
        return 0;

    // Set-up: only the handle and the line configuration decide.
    FT_W32_SetCommMask(m_handle, FT_EV_RXCHAR);
    FT_W32_SetupComm(m_handle, kQueueSize, kQueueSize);
    FT_W32_PurgeComm(m_handle, kPurgeAll);
    // With the interval and multipliers at 0, a read or write waits at most its constant, 100 ms,
    // whatever the byte count.
    FTTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    FT_W32_SetCommTimeouts(m_handle, &timeouts);
    // Mode 0 takes the converter out of any bit mode, such as one set through setBitMode, before
    // the line is framed.
    FT_SetBitMode(m_handle, 0, FT_BITMODE_RESET);
    FT_Purge(m_handle, FT_PURGE_RX | FT_PURGE_TX);

    // Only the line setting decides success; when it is refused the handle is closed again and
    // m_fault keeps the refusal for takeFault.
    if (configureLine(1)) {
        FT_W32_EscapeCommFunction(m_handle, FT_SETDTR);
        m_open = 1;
        return 1;
    }
    FT_W32_CloseHandle(m_handle);
    m_handle = FT_W32_INVALID_HANDLE;
    m_open = 0;
    return 0;
}

int CSerialLink::openIfClosed(const char *serialNumber)
{
    // An open link is kept as it is, even when serialNumber names another converter.
    if (m_open)
        return 1;
    return open(serialNumber);
}

int CSerialLink::close()
{
    m_open = 0;
    FT_W32_SetCommMask(m_handle, 0);
    FT_W32_EscapeCommFunction(m_handle, FT_CLRDTR);
    FT_W32_PurgeComm(m_handle, kPurgeAll);
    if (ILinkObserver *o = g_observer)
        o->closed(m_serial);
    FT_W32_CloseHandle(m_handle);
    m_handle = FT_W32_INVALID_HANDLE;
    return 1;
}

int CSerialLink::closeIfOpen()
{
    if (!m_open)
        return 0;
    return close();
}

int CSerialLink::configureLine(int parity)
{
    FTDCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    FT_W32_GetCommState(m_handle, &dcb);

    dcb.BaudRate = kBaudRate;
    dcb.ByteSize = 8;
    // Both framings take 11 bit times a byte: start, 8 data, parity and 1 stop, or start, 8 data
    // and 2 stops.
    dcb.Parity = parity ? FT_EVENPARITY : FT_NOPARITY;
    dcb.StopBits = parity ? FT_ONESTOPBIT : FT_TWOSTOPBITS;
    dcb.fBinary = 1;
    dcb.fParity = parity ? 1 : 0;
    dcb.fDtrControl = 1; // DTR enabled
    dcb.fRtsControl = 1; // RTS enabled
    dcb.fOutX = 0;
    dcb.fInX = 0;

    const BOOL result = FT_W32_SetCommState(m_handle, &dcb);
    if (ILinkObserver *o = g_observer)
        o->lineSet(m_serial, dcb, result);
    m_parity = parity; // follows the request, also when it was refused
    if (!result)
        m_fault = kFaultUnasked;
    return result;
}

int CSerialLink::setParity(int *previous, int parity)
{
    if (previous)
        *previous = m_parity;
    return configureLine(parity);
}

int CSerialLink::write(const void *bytes, DWORD count)
{
    if (count == 0)
        return 1;
    const auto *p = static_cast<const unsigned char *>(bytes);
    DWORD done = 0;
    int idleRounds = 0;
    while (done < count) {
        DWORD written = 0;
        const BOOL wrote = FT_W32_WriteFile(m_handle, p + done, count - done, &written, nullptr);
        if (ILinkObserver *o = g_observer)
            o->wrote(m_serial, p + done, wrote ? std::min(written, count - done) : 0, wrote);
        if (!wrote) {
            // Unlike read, the reason is asked at once; bytes sent in earlier rounds stay sent
            // although the call returns 0.
            m_fault = failureCode(m_handle);
            if (m_fault == FT_ERROR_DEVICE_NOT_CONNECTED)
                m_gone = 1;
            DWORD errors = 0;
            FTCOMSTAT status{};
            FT_W32_ClearCommError(m_handle, &errors, &status);
            return 0;
        }
        // A library that keeps taking nothing would hold the caller for ever.
        if (written == 0 && ++idleRounds >= kMaxIdleWriteRounds) {
            m_fault = FT_ERROR_IO_DEVICE;
            return 0;
        }
        if (written)
            idleRounds = 0;
        done += written > count - done ? count - done : written;
    }
    return 1;
}

int CSerialLink::writeText(const char *text, DWORD count)
{
    // With count 0 the text must end in a NUL; an empty text then writes nothing and succeeds.
    if (count == 0)
        count = DWORD(std::strlen(text));
    return write(text, count);
}

int CSerialLink::sendByte(unsigned char byte)
{
    return write(&byte, 1);
}

// One ReadFile only: it may return fewer bytes than asked once the read time-out ends, and the
// count is clamped to what was asked.
DWORD CSerialLink::read(void *buffer, DWORD count)
{
    DWORD got = 0;
    const BOOL ok = FT_W32_ReadFile(m_handle, buffer, count, &got, nullptr);
    if (ILinkObserver *o = g_observer)
        o->read(m_serial, buffer, ok ? std::min(got, count) : 0, count, ok);
    if (!ok) {
        m_fault = kFaultUnasked;
        DWORD errors = 0;
        FT_W32_ClearCommError(m_handle, &errors, nullptr);
    }
    return got > count ? count : got;
}

int CSerialLink::readExact(void *buffer, DWORD count)
{
    // No retry: true only when a single read delivered every byte.
    return read(buffer, count) == count;
}

DWORD CSerialLink::setReadTimeout(DWORD ms)
{
    FTTIMEOUTS timeouts{};
    FT_W32_GetCommTimeouts(m_handle, &timeouts);
    const DWORD previous = timeouts.ReadTotalTimeoutConstant;
    timeouts.ReadTotalTimeoutConstant = ms;
    FT_W32_SetCommTimeouts(m_handle, &timeouts);
    return previous;
}

int CSerialLink::readConverterEeprom(DWORD word, WORD *value)
{
    return m_open && FT_ReadEE(m_handle, word, value) == FT_OK;
}

int CSerialLink::setBitMode(UCHAR mask, UCHAR mode)
{
    const bool ok = FT_SetBitMode(m_handle, mask, mode) == FT_OK;
    if (ILinkObserver *o = g_observer)
        o->bitModeSet(m_serial, mask, mode, ok);
    if (ok)
        return 1;
    m_fault = kFaultUnasked;
    return 0;
}

DWORD CSerialLink::takeFault()
{
    // Asked only when someone wants the reason, so the calls of a failed read
    // or bit-mode change stay what they are.
    const DWORD fault = m_fault == kFaultUnasked ? failureCode(m_handle) : m_fault;
    // A failed read leaves kFaultUnasked, so this call asks the handle; an answer of 1167 is
    // returned and also sets m_gone. A second call returns 0 until something fails again.
    m_fault = 0;
    if (fault == FT_ERROR_DEVICE_NOT_CONNECTED)
        m_gone = 1;
    return fault;
}
