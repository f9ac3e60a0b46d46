#include "ftdi_backend.h"

#include "d2xx_defaults.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace kx40::ftdi {

namespace {

constexpr DWORD kFlagOpened = 1; // FT_DEVICE_LIST_INFO_NODE.Flags bit 0
constexpr int64_t kLongestWaitMs = int64_t(1) << 40; // keeps deadline sums far from overflow

// FT_DEVICE_LIST_INFO_NODE.Type from the chip generation in bcdDevice.
DWORD chipType(uint16_t bcdDevice)
{
    switch (bcdDevice) {
    case 0x0400: return 0;  // BM
    case 0x0200: return 1;  // AM
    case 0x0500: return 4;  // 2232C
    case 0x0600: return 5;  // 232R
    case 0x0700: return 6;  // 2232H
    case 0x0800: return 7;  // 4232H
    case 0x0900: return 8;  // 232H
    case 0x1000: return 9;  // X series
    default: return 3;      // unknown
    }
}

DWORD locationOf(const DeviceInfo &d)
{
    return DWORD(d.bus) << 8 | d.address;
}

// Copies text into a fixed field, cut short if need be, always NUL-terminated.
template <size_t N>
void copyField(char (&field)[N], const std::string &text)
{
    const size_t n = text.copy(field, N - 1);
    std::memset(field + n, 0, N - n);
}

DWORD errorOf(int portResult)
{
    switch (portResult) {
    case kPortGone: return kErrorDeviceNotConnected;
    case kPortRefused: return kErrorInvalidParameter;
    default: return kErrorIoDevice;
    }
}

// Total time-out in ms: constant + multiplier x count.
int64_t totalTimeout(DWORD constant, DWORD multiplier, DWORD count)
{
    const uint64_t total = uint64_t(constant) + uint64_t(multiplier) * count;
    return int64_t(std::min<uint64_t>(total, uint64_t(kLongestWaitMs)));
}

int clampToInt(int64_t v)
{
    return int(std::clamp<int64_t>(v, 1, INT_MAX));
}

// A line setting the chip can run.  Handshakes it would have to run itself
// are refused rather than silently left off; receive-side options without a
// counterpart in libftdi (DSR sensitivity, error and null characters) are
// kept in the DCB but have no effect.
bool runnable(const FTDCB &d)
{
    return d.BaudRate > 0 && d.BaudRate <= DWORD(INT_MAX) &&
           (d.ByteSize == 7 || d.ByteSize == 8) && d.Parity <= 4 && d.StopBits <= 2 &&
           !d.fOutxCtsFlow && !d.fOutxDsrFlow && !d.fOutX && !d.fInX &&
           d.fDtrControl <= 1 && d.fRtsControl <= 1; // disabled or enabled, no handshake
}

} // namespace

Backend::Backend(Usb &usb) : m_usb(usb) {}

Backend::~Backend() = default;

FTDCB Backend::freshDcb()
{
    return d2xxFreshDcb();
}

Backend::Channel *Backend::findWithArgument(FT_HANDLE h, bool argumentOk)
{
    Channel *ch = find(h);
    if (ch && !argumentOk) {
        ch->lastError = kErrorInvalidParameter;
        return nullptr;
    }
    return ch;
}

Backend::Channel *Backend::find(FT_HANDLE h)
{
    auto it = m_channels.find(reinterpret_cast<uintptr_t>(h));
    return it == m_channels.end() ? nullptr : it->second.get();
}

bool Backend::openedHere(DWORD location) const
{
    return std::any_of(m_channels.begin(), m_channels.end(),
                       [&](const auto &entry) { return entry.second->location == location; });
}

// ---------------------------------------------------------------------------
// Device list

FT_STATUS Backend::createDeviceInfoList(DWORD *count)
{
    if (!count)
        return FT_INVALID_PARAMETER;
    m_snapshot.clear();
    // No USB at all (libusb cannot start, e.g. no /dev/bus/usb): no converters.
    if (std::unique_ptr<Session> session = m_usb.scan()) {
        for (size_t i = 0; i < session->count(); ++i) {
            const DeviceInfo d = session->info(i);
            if (d.vendor != kFtdiVendor)
                continue;
            FT_DEVICE_LIST_INFO_NODE node{};
            node.ID = DWORD(d.vendor) << 16 | d.product;
            node.Type = chipType(d.bcdDevice);
            node.LocId = locationOf(d);
            for (const auto &[id, ch] : m_channels) {
                if (ch->location == node.LocId) {
                    node.Flags |= kFlagOpened;
                    node.ftHandle = reinterpret_cast<FT_HANDLE>(id);
                }
            }
            // A converter held elsewhere or without access rights is listed
            // all the same, with empty strings.
            std::string description, serial;
            if (session->readStrings(i, description, serial)) {
                copyField(node.SerialNumber, serial);
                copyField(node.Description, description);
            }
            m_snapshot.push_back(node);
        }
    }
    *count = DWORD(m_snapshot.size());
    return FT_OK;
}

FT_STATUS Backend::getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *dest, DWORD *count)
{
    if (!count || (!dest && !m_snapshot.empty()))
        return FT_INVALID_PARAMETER;
    std::copy(m_snapshot.begin(), m_snapshot.end(), dest);
    *count = DWORD(m_snapshot.size());
    return FT_OK;
}

// ---------------------------------------------------------------------------
// Open and close

FT_HANDLE Backend::createFile(const char *name, DWORD flags)
{
    if (!name || !*name || !(flags & FT_OPEN_BY_SERIAL_NUMBER))
        return FT_W32_INVALID_HANDLE;
    std::unique_ptr<Session> session = m_usb.scan();
    if (!session)
        return FT_W32_INVALID_HANDLE;

    for (size_t i = 0; i < session->count(); ++i) {
        const DeviceInfo d = session->info(i);
        if (d.vendor != kFtdiVendor)
            continue;
        std::string description, serial;
        if (!session->readStrings(i, description, serial) || serial != name)
            continue;
        const DWORD location = locationOf(d);
        if (openedHere(location)) // one handle per converter
            continue;
        std::unique_ptr<Port> port = session->open(i);
        if (!port)
            continue; // held by another program; a namesake may be free

        auto ch = std::make_unique<Channel>();
        ch->port = std::move(port);
        ch->location = location;
        ch->dcb = freshDcb();
        ch->port->setUsbReadTimeout(kUsbReadTimeoutMs);
        ch->port->setUsbWriteTimeout(kUsbControlTimeoutMs);
        // Short replies must not wait 16 ms in the chip; and the line starts
        // as the fresh handle reports it.  A converter that refuses either is
        // closed again (by dropping the channel).
        if (ch->port->setLatencyTimer(kLatencyTimerMs) < 0 || !applyLine(*ch, ch->dcb))
            return FT_W32_INVALID_HANDLE;

        const uintptr_t id = m_nextHandle++;
        m_channels.emplace(id, std::move(ch));
        return reinterpret_cast<FT_HANDLE>(id);
    }
    return FT_W32_INVALID_HANDLE;
}

BOOL Backend::closeHandle(FT_HANDLE h)
{
    // Dropping the channel closes the converter; bit mode and lines stay as they are.
    return m_channels.erase(reinterpret_cast<uintptr_t>(h)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Data

BOOL Backend::readFile(FT_HANDLE h, void *buf, DWORD size, DWORD *got)
{
    if (got)
        *got = 0;
    Channel *ch = findWithArgument(h, buf || !size);
    if (!ch)
        return 0;
    auto *out = static_cast<uint8_t *>(buf);

    // libftdi hands over what has arrived and never waits for a count, so the
    // total time-out is a deadline around repeated polls.  Without a total
    // time-out a read returns what is there rather than wait without bound.
    // The interval time-out is not supported.
    const FTTIMEOUTS &to = ch->timeouts;
    const int64_t deadline = m_usb.nowMs() +
        totalTimeout(to.ReadTotalTimeoutConstant, to.ReadTotalTimeoutMultiplier, size);
    DWORD done = 0;
    while (done < size) {
        const int64_t pollStart = m_usb.nowMs();
        const int r = ch->port->read(out + done, int(std::min<DWORD>(size - done, kTransferChunk)));
        if (r < 0) {
            ch->lastError = errorOf(r);
            if (got)
                *got = done; // these bytes are in the buffer all the same
            return 0;
        }
        done += DWORD(r);
        const int64_t now = m_usb.nowMs();
        if (done == size || now >= deadline)
            break;
        // The chip answers a poll within its latency timer; one that came back
        // empty at once must not turn the wait into a busy loop.
        if (r == 0 && now - pollStart < kPollIntervalMs)
            m_usb.sleepMs(std::min(kPollIntervalMs - (now - pollStart), deadline - now));
    }
    if (got)
        *got = done;
    return 1;
}

BOOL Backend::writeFile(FT_HANDLE h, const void *buf, DWORD size, DWORD *written)
{
    if (written)
        *written = 0;
    Channel *ch = findWithArgument(h, buf || !size);
    if (!ch)
        return 0;
    const auto *in = static_cast<const uint8_t *>(buf);

    // Each USB transfer may take what is left of the write time-out; a write
    // that runs out of it between transfers returns short, as a timed-out
    // write does.  libftdi loses the count of a transfer that fails, so that
    // one is a failure.
    const FTTIMEOUTS &to = ch->timeouts;
    int64_t budget = totalTimeout(to.WriteTotalTimeoutConstant, to.WriteTotalTimeoutMultiplier, size);
    if (budget == 0)
        budget = kUnboundedWriteMs;
    const int64_t deadline = m_usb.nowMs() + budget;
    DWORD done = 0;
    int r = 0;
    while (done < size) {
        const int64_t left = deadline - m_usb.nowMs();
        if (left <= 0)
            break;
        ch->port->setUsbWriteTimeout(clampToInt(left));
        r = ch->port->write(in + done, int(std::min<DWORD>(size - done, kTransferChunk)));
        if (r <= 0)
            break;
        done += DWORD(r);
    }
    // libftdi sends its control requests with the same time-out.
    ch->port->setUsbWriteTimeout(kUsbControlTimeoutMs);
    if (written)
        *written = done;
    if (r < 0) {
        ch->lastError = errorOf(r);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Line settings

bool Backend::applyLine(Channel &ch, const FTDCB &dcb)
{
    if (!runnable(dcb)) {
        ch.lastError = kErrorInvalidParameter;
        return false;
    }
    Port &port = *ch.port;

    // CBUS bit-bang leaves the UART alone, but libftdi multiplies the rate by
    // 4 while any bit mode is on: set the true rate with its flag down.
    const bool bitbang = port.bitbangFlag();
    port.setBitbangFlag(false);
    int r = port.setBaudrate(int(dcb.BaudRate));
    port.setBitbangFlag(bitbang);

    if (r >= 0)
        r = port.setLineProperty(dcb.ByteSize, dcb.StopBits, dcb.Parity);
    if (r >= 0)
        r = port.disableFlowControl();
    if (r >= 0)
        r = port.setDtrRts(dcb.fDtrControl == 1, dcb.fRtsControl == 1);
    if (r < 0) {
        ch.lastError = errorOf(r);
        return false;
    }
    return true;
}

BOOL Backend::getCommState(FT_HANDLE h, FTDCB *dcb)
{
    Channel *ch = findWithArgument(h, dcb);
    if (!ch)
        return 0;
    // The chip cannot be asked: this is what was last written.
    *dcb = ch->dcb;
    return 1;
}

BOOL Backend::setCommState(FT_HANDLE h, const FTDCB *dcb)
{
    Channel *ch = findWithArgument(h, dcb);
    if (!ch)
        return 0;
    if (!applyLine(*ch, *dcb))
        return 0;
    ch->dcb = *dcb;
    ch->dcb.DCBlength = sizeof(FTDCB);
    return 1;
}

BOOL Backend::getCommTimeouts(FT_HANDLE h, FTTIMEOUTS *timeouts)
{
    Channel *ch = findWithArgument(h, timeouts);
    if (!ch)
        return 0;
    *timeouts = ch->timeouts;
    return 1;
}

BOOL Backend::setCommTimeouts(FT_HANDLE h, const FTTIMEOUTS *timeouts)
{
    Channel *ch = findWithArgument(h, timeouts);
    if (!ch)
        return 0;
    ch->timeouts = *timeouts;
    return 1;
}

// libftdi sizes its own buffers; the queue sizes are accepted as they come.
BOOL Backend::setupComm(FT_HANDLE h, DWORD, DWORD)
{
    return find(h) ? 1 : 0;
}

// No events are delivered; the mask is only kept.
BOOL Backend::setCommMask(FT_HANDLE h, DWORD mask)
{
    Channel *ch = find(h);
    if (!ch)
        return 0;
    ch->eventMask = mask;
    return 1;
}

// ---------------------------------------------------------------------------
// The rest

BOOL Backend::purgeComm(FT_HANDLE h, DWORD mask)
{
    Channel *ch = find(h);
    if (!ch)
        return 0;
    // Reads and writes are synchronous: there is nothing pending to abort.
    const bool rx = mask & FT_PURGE_RXCLEAR;
    const bool tx = mask & FT_PURGE_TXCLEAR;
    if (!rx && !tx)
        return 1;
    const int r = ch->port->flush(rx, tx);
    if (r < 0) {
        ch->lastError = errorOf(r);
        return 0;
    }
    return 1;
}

FT_STATUS Backend::purge(FT_HANDLE h, DWORD mask)
{
    Channel *ch = find(h);
    if (!ch)
        return FT_INVALID_HANDLE;
    const bool rx = mask & FT_PURGE_RX;
    const bool tx = mask & FT_PURGE_TX;
    if (!rx && !tx)
        return FT_OK;
    const int r = ch->port->flush(rx, tx);
    if (r < 0) {
        ch->lastError = errorOf(r);
        return FT_IO_ERROR;
    }
    return FT_OK;
}

BOOL Backend::escapeCommFunction(FT_HANDLE h, DWORD func)
{
    Channel *ch = find(h);
    if (!ch)
        return 0;
    int r;
    switch (func) {
    case FT_SETDTR: r = ch->port->setDtr(true); break;
    case FT_CLRDTR: r = ch->port->setDtr(false); break;
    case FT_SETRTS: r = ch->port->setRts(true); break;
    case FT_CLRRTS: r = ch->port->setRts(false); break;
    default: r = kPortRefused; break; // XON/XOFF and break are not offered
    }
    if (r < 0) {
        ch->lastError = errorOf(r);
        return 0;
    }
    return 1;
}

// The chip's error and queue counts are not read; a clean state is reported.
BOOL Backend::clearCommError(FT_HANDLE h, DWORD *errors, FTCOMSTAT *status)
{
    if (errors)
        *errors = 0;
    if (status)
        std::memset(status, 0, sizeof *status);
    return find(h) ? 1 : 0;
}

DWORD Backend::getLastError(FT_HANDLE h)
{
    Channel *ch = find(h);
    return ch ? ch->lastError : kErrorInvalidHandle;
}

FT_STATUS Backend::setBitMode(FT_HANDLE h, UCHAR mask, UCHAR mode)
{
    Channel *ch = find(h);
    if (!ch)
        return FT_INVALID_HANDLE;
    // CBUS bit-bang (the control lines) and off are the modes this tool uses.
    if (mode != FT_BITMODE_RESET && mode != FT_BITMODE_CBUS_BITBANG)
        return FT_INVALID_PARAMETER;
    const int r = ch->port->setBitmode(mask, mode);
    if (r < 0) {
        ch->lastError = errorOf(r);
        return FT_IO_ERROR;
    }
    return FT_OK;
}

} // namespace kx40::ftdi
