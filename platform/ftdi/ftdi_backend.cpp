#include "ftdi_backend.h"

#include "d2xx_defaults.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace kx40::ftdi {

namespace {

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

// Which attached device: an open handle is known by it.
DWORD deviceOf(const DeviceInfo &d)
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
// kept in the DCB but have no effect, and so is EvtChar: the chip's event
// character is the library's own, set at open.
bool runnable(const FTDCB &d)
{
    return d.BaudRate > 0 && d.BaudRate <= DWORD(INT_MAX) &&
           (d.ByteSize == 7 || d.ByteSize == 8) && d.Parity <= 4 && d.StopBits <= 2 &&
           !d.fOutxCtsFlow && !d.fOutxDsrFlow && !d.fOutX && !d.fInX &&
           d.fDtrControl <= 1 && d.fRtsControl <= 1; // disabled or enabled, no handshake
}

std::vector<int64_t> dcbArgs(const FTDCB &d)
{
    return {d.BaudRate, d.ByteSize,    d.Parity,      d.StopBits,     d.fBinary,
            d.fParity,  d.fDtrControl, d.fRtsControl, d.fOutX,        d.fInX,
            d.fOutxCtsFlow, d.fOutxDsrFlow, d.DCBlength};
}

// The whole block as raw bytes, for a transcript that shows every field.
std::string dcbBytes(const FTDCB &d)
{
    return std::string(reinterpret_cast<const char *>(&d), sizeof d);
}

std::vector<int64_t> timeoutArgs(const FTTIMEOUTS &t)
{
    return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
            t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

std::string bytes(const void *p, DWORD n)
{
    return n ? std::string(static_cast<const char *>(p), n) : std::string();
}

} // namespace

Backend::Backend(Usb &usb, CallLog *log) : m_usb(usb), m_log(log) {}

Backend::~Backend() = default;

FTDCB Backend::freshDcb()
{
    return d2xxFreshDcb();
}

Backend::ChannelPtr Backend::find(FT_HANDLE h)
{
    std::lock_guard lock(m_mapMutex);
    auto it = m_channels.find(reinterpret_cast<uintptr_t>(h));
    return it == m_channels.end() ? nullptr : it->second;
}

DWORD packLocation(const UsbPort &port)
{
    constexpr size_t kLevels = 8; // hex digits in a DWORD: the bus and seven ports
    if (port.path.empty() || port.path.size() >= kLevels || port.bus == 0 || port.bus > 0xF)
        return 0;
    DWORD packed = port.bus;
    for (uint8_t p : port.path) {
        if (p == 0 || p > 0xF)
            return 0;
        packed = packed << 4 | p;
    }
    return packed;
}

bool Backend::openedHere(DWORD device)
{
    std::lock_guard lock(m_mapMutex);
    return std::any_of(m_channels.begin(), m_channels.end(),
                       [&](const auto &entry) { return entry.second->device == device; });
}

void Backend::log(const char *name, const Channel *ch, std::vector<int64_t> args,
                  int64_t result, std::string data)
{
    if (!m_log)
        return;
    Call c;
    c.name = name;
    if (ch)
        c.serial = ch->serial;
    c.args = std::move(args);
    c.data = std::move(data);
    c.result = result;
    m_log->record(std::move(c));
}

// ---------------------------------------------------------------------------
// Device list

FT_STATUS Backend::createDeviceInfoList(DWORD *count)
{
    if (!count)
        return FT_INVALID_PARAMETER;
    if (m_usb.refusesList(false)) {
        log("FT_CreateDeviceInfoList", nullptr, {}, FT_OTHER_ERROR);
        return FT_OTHER_ERROR;
    }
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes;
    // No USB at all (libusb cannot start, e.g. no /dev/bus/usb): no converters.
    if (std::unique_ptr<Session> session = m_usb.scan()) {
        for (size_t i = 0; i < session->count(); ++i) {
            const DeviceInfo d = session->info(i);
            if (d.vendor != kFtdiVendor)
                continue;
            FT_DEVICE_LIST_INFO_NODE node{};
            node.ID = DWORD(d.vendor) << 16 | d.product;
            node.Type = chipType(d.bcdDevice);
            node.LocId = packLocation(d.port);
            {
                std::lock_guard lock(m_mapMutex);
                for (const auto &[id, ch] : m_channels) {
                    if (ch->device == deviceOf(d)) {
                        node.Flags |= FT_FLAGS_OPENED;
                        node.ftHandle = reinterpret_cast<FT_HANDLE>(id);
                    }
                }
            }
            // A converter held elsewhere is listed all the same, with empty
            // strings; one this user may not open says so, with what the
            // system tells of it.
            std::string description, serial;
            const Strings s = session->readStrings(i, description, serial);
            if (s == Strings::NoAccess)
                node.Flags |= FT_FLAGS_NO_PERMISSION;
            if (s != Strings::Failed) {
                copyField(node.SerialNumber, serial);
                copyField(node.Description, description);
            }
            nodes.push_back(node);
        }
    }
    const DWORD n = DWORD(nodes.size());
    {
        std::lock_guard lock(m_listMutex);
        m_snapshot = std::move(nodes);
    }
    *count = n;
    log("FT_CreateDeviceInfoList", nullptr, {int64_t(n)}, FT_OK);
    return FT_OK;
}

FT_STATUS Backend::getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *dest, DWORD *count)
{
    if (!count)
        return FT_INVALID_PARAMETER;
    if (m_usb.refusesList(true)) {
        *count = 0;
        log("FT_GetDeviceInfoList", nullptr, {}, FT_OTHER_ERROR);
        return FT_OTHER_ERROR;
    }
    DWORD n;
    {
        std::lock_guard lock(m_listMutex);
        // An empty snapshot needs no array.
        if (!dest && !m_snapshot.empty())
            return FT_INVALID_PARAMETER;
        std::copy(m_snapshot.begin(), m_snapshot.end(), dest);
        n = DWORD(m_snapshot.size());
    }
    *count = n;
    log("FT_GetDeviceInfoList", nullptr, {int64_t(n)}, FT_OK);
    return FT_OK;
}

// ---------------------------------------------------------------------------
// Open and close

FT_HANDLE Backend::createFile(const char *name, DWORD flags, DWORD access, DWORD share,
                              DWORD create)
{
    const std::string key = name ? name : "";
    const std::vector<int64_t> args{access, share, create, flags};
    std::string seen; // a converter of that name was there
    auto fail = [&] {
        if (m_log) {
            Call c;
            c.name = "FT_W32_CreateFile";
            c.serial = seen;
            c.args = args;
            c.data = key;
            c.result = -1;
            m_log->record(std::move(c));
        }
        return FT_W32_INVALID_HANDLE;
    };
    if (key.empty() || !(flags & FT_OPEN_BY_SERIAL_NUMBER))
        return fail();
    std::unique_ptr<Session> session = m_usb.scan();
    if (!session)
        return fail();

    for (size_t i = 0; i < session->count(); ++i) {
        const DeviceInfo d = session->info(i);
        if (d.vendor != kFtdiVendor)
            continue;
        std::string description, serial;
        // One this user may not open is passed over, as one whose strings failed.
        if (session->readStrings(i, description, serial) != Strings::Read || serial != key)
            continue;
        seen = serial;
        const DWORD device = deviceOf(d);
        if (openedHere(device)) // one handle per converter
            continue;
        std::unique_ptr<Port> port = session->open(i);
        if (!port)
            continue; // held by another program; a namesake may be free

        auto ch = std::make_shared<Channel>();
        ch->port = std::move(port);
        ch->serial = serial;
        ch->device = device;
        ch->dcb = freshDcb();
        ch->port->setUsbReadTimeout(kUsbReadTimeoutMs);
        ch->port->setUsbWriteTimeout(kUsbControlTimeoutMs);
        // Short replies must not wait 16 ms in the chip, a whole reply not
        // even the 2 ms; and the line starts as the fresh handle reports it.
        // A converter that refuses any of these is closed again (by dropping
        // the channel).  Nothing later changes the event character: the
        // DCB's EvtChar does not reach the chip.
        if (ch->port->setLatencyTimer(kLatencyTimerMs) < 0 ||
            ch->port->setEventChar(kEventChar, true) < 0 || !applyLine(*ch, ch->dcb))
            return fail();

        uintptr_t id;
        {
            std::lock_guard lock(m_mapMutex);
            id = m_nextHandle++;
            m_channels.emplace(id, ch);
        }
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(id);
        // The result is the handle, so a test can make calls of its own on it.
        log("FT_W32_CreateFile", ch.get(), args, int64_t(id), key);
        return h;
    }
    return fail();
}

BOOL Backend::closeHandle(FT_HANDLE h)
{
    ChannelPtr ch;
    {
        std::lock_guard lock(m_mapMutex);
        auto it = m_channels.find(reinterpret_cast<uintptr_t>(h));
        if (it != m_channels.end()) {
            ch = std::move(it->second);
            m_channels.erase(it);
        }
    }
    if (!ch) {
        log("FT_W32_CloseHandle", nullptr, {}, 0);
        return 0;
    }
    // Dropping the channel closes the converter (once a call still under way
    // on it has ended); bit mode and lines stay as they are.
    {
        std::lock_guard lock(ch->mutex);
        ch->port.reset();
    }
    log("FT_W32_CloseHandle", ch.get(), {}, 1);
    return 1;
}

// ---------------------------------------------------------------------------
// Data

BOOL Backend::readFile(FT_HANDLE h, void *buf, DWORD size, DWORD *got)
{
    if (got)
        *got = 0;
    ChannelPtr ch = find(h);
    if (!ch || (!buf && size)) {
        if (ch)
            ch->lastError = kErrorInvalidParameter;
        log("FT_W32_ReadFile", ch.get(), {int64_t(size)}, 0);
        return 0;
    }
    std::lock_guard lock(ch->mutex);
    if (!ch->port) { // closed while this call waited for it
        log("FT_W32_ReadFile", nullptr, {int64_t(size)}, 0);
        return 0;
    }
    ch->port->beginCall("FT_W32_ReadFile");
    auto *out = static_cast<uint8_t *>(buf);

    // libftdi hands over what has arrived and never waits for a count, so the
    // total time-out is a deadline around repeated polls.  Without a total
    // time-out a read returns what is there rather than wait without bound.
    // The interval time-out is not supported.
    const FTTIMEOUTS &to = ch->timeouts;
    const int64_t deadline = m_usb.nowNs() +
        totalTimeout(to.ReadTotalTimeoutConstant, to.ReadTotalTimeoutMultiplier, size) * kNsPerMs;
    DWORD done = 0;
    while (done < size) {
        const int64_t pollStart = m_usb.nowNs();
        const int r = ch->port->read(out + done, int(std::min<DWORD>(size - done, kTransferChunk)));
        if (r < 0) {
            ch->lastError = errorOf(r);
            if (got)
                *got = done; // these bytes are in the buffer all the same
            log("FT_W32_ReadFile", ch.get(), {int64_t(size)}, 0, bytes(out, done));
            return 0;
        }
        done += DWORD(r);
        // Short only after a poll that began at the deadline or later: a
        // thread that lost time between two polls (to other threads, or to
        // another thread's wait on the bench's virtual clock) still gets
        // what arrived before its deadline.
        if (done == size || pollStart >= deadline)
            break;
        const int64_t now = m_usb.nowNs();
        // The chip answers a poll within its latency timer; one that came back
        // empty at once must not turn the wait into a busy loop.
        if (r == 0 && now < deadline && now - pollStart < kPollIntervalNs)
            ch->port->waitForData(std::min(kPollIntervalNs - (now - pollStart), deadline - now),
                                  deadline - now);
    }
    if (got)
        *got = done;
    log("FT_W32_ReadFile", ch.get(), {int64_t(size), int64_t(done)}, 1, bytes(out, done));
    return 1;
}

BOOL Backend::writeFile(FT_HANDLE h, const void *buf, DWORD size, DWORD *written)
{
    if (written)
        *written = 0;
    ChannelPtr ch = find(h);
    if (!ch || (!buf && size)) {
        if (ch)
            ch->lastError = kErrorInvalidParameter;
        log("FT_W32_WriteFile", ch.get(), {int64_t(size), 0}, 0);
        return 0;
    }
    std::lock_guard lock(ch->mutex);
    if (!ch->port) {
        log("FT_W32_WriteFile", nullptr, {int64_t(size), 0}, 0);
        return 0;
    }
    ch->port->beginCall("FT_W32_WriteFile");
    const auto *in = static_cast<const uint8_t *>(buf);

    // Each USB transfer may take what is left of the write time-out; a write
    // that runs out of it between transfers returns short, as a timed-out
    // write does, and so does one whose chip takes no more for now.  libftdi
    // loses the count of a transfer that fails, so that one is a failure.
    const FTTIMEOUTS &to = ch->timeouts;
    int64_t budget = totalTimeout(to.WriteTotalTimeoutConstant, to.WriteTotalTimeoutMultiplier, size);
    if (budget == 0)
        budget = kUnboundedWriteMs;
    const int64_t deadline = m_usb.nowNs() + budget * kNsPerMs;
    DWORD done = 0;
    int r = 0;
    while (done < size) {
        const int64_t left = deadline - m_usb.nowNs();
        if (left <= 0)
            break;
        ch->port->setUsbWriteTimeout(clampToInt((left + kNsPerMs - 1) / kNsPerMs));
        const int want = int(std::min<DWORD>(size - done, kTransferChunk));
        r = ch->port->write(in + done, want);
        if (r > 0)
            done += DWORD(r);
        if (r < want)
            break;
    }
    // libftdi sends its control requests with the same time-out.
    ch->port->setUsbWriteTimeout(kUsbControlTimeoutMs);
    if (written)
        *written = done;
    const BOOL ok = r >= 0;
    if (!ok)
        ch->lastError = errorOf(r);
    log("FT_W32_WriteFile", ch.get(), {int64_t(size), int64_t(done)}, ok, bytes(in, done));
    return ok;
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
    ChannelPtr ch = find(h);
    if (!ch || !dcb) {
        if (ch)
            ch->lastError = kErrorInvalidParameter;
        log("FT_W32_GetCommState", ch.get(), {}, 0);
        return 0;
    }
    std::lock_guard lock(ch->mutex);
    // The chip cannot be asked: this is what was last written.
    *dcb = ch->dcb;
    log("FT_W32_GetCommState", ch.get(), dcbArgs(*dcb), 1, dcbBytes(*dcb));
    return 1;
}

BOOL Backend::setCommState(FT_HANDLE h, const FTDCB *dcb)
{
    ChannelPtr ch = find(h);
    if (!ch || !dcb) {
        if (ch)
            ch->lastError = kErrorInvalidParameter;
        log("FT_W32_SetCommState", ch.get(), {}, 0);
        return 0;
    }
    std::lock_guard lock(ch->mutex);
    if (ch->port && runnable(*dcb))
        ch->port->beginCall("FT_W32_SetCommState");
    const bool ok = ch->port && applyLine(*ch, *dcb);
    if (ok) {
        ch->dcb = *dcb;
        ch->dcb.DCBlength = sizeof(FTDCB);
    }
    log("FT_W32_SetCommState", ch.get(), dcbArgs(*dcb), ok, dcbBytes(*dcb));
    return ok;
}

BOOL Backend::getCommTimeouts(FT_HANDLE h, FTTIMEOUTS *timeouts)
{
    ChannelPtr ch = find(h);
    if (!ch || !timeouts) {
        if (ch)
            ch->lastError = kErrorInvalidParameter;
        log("FT_W32_GetCommTimeouts", ch.get(), {}, 0);
        return 0;
    }
    std::lock_guard lock(ch->mutex);
    *timeouts = ch->timeouts;
    log("FT_W32_GetCommTimeouts", ch.get(), timeoutArgs(*timeouts), 1);
    return 1;
}

BOOL Backend::setCommTimeouts(FT_HANDLE h, const FTTIMEOUTS *timeouts)
{
    ChannelPtr ch = find(h);
    if (!ch || !timeouts) {
        if (ch)
            ch->lastError = kErrorInvalidParameter;
        log("FT_W32_SetCommTimeouts", ch.get(), {}, 0);
        return 0;
    }
    std::lock_guard lock(ch->mutex);
    ch->timeouts = *timeouts;
    log("FT_W32_SetCommTimeouts", ch.get(), timeoutArgs(*timeouts), 1);
    return 1;
}

// libftdi sizes its own buffers; the queue sizes are accepted as they come.
BOOL Backend::setupComm(FT_HANDLE h, DWORD rxSize, DWORD txSize)
{
    ChannelPtr ch = find(h);
    log("FT_W32_SetupComm", ch.get(), {rxSize, txSize}, ch ? 1 : 0);
    return ch ? 1 : 0;
}

// No events are delivered; the mask is only kept.
BOOL Backend::setCommMask(FT_HANDLE h, DWORD mask)
{
    ChannelPtr ch = find(h);
    if (ch) {
        std::lock_guard lock(ch->mutex);
        ch->eventMask = mask;
    }
    log("FT_W32_SetCommMask", ch.get(), {mask}, ch ? 1 : 0);
    return ch ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The rest

BOOL Backend::purgeComm(FT_HANDLE h, DWORD mask)
{
    ChannelPtr ch = find(h);
    BOOL ok = 0;
    if (ch) {
        std::lock_guard lock(ch->mutex);
        // Reads and writes are synchronous: there is nothing pending to abort.
        const bool rx = mask & FT_PURGE_RXCLEAR;
        const bool tx = mask & FT_PURGE_TXCLEAR;
        const int r = !ch->port ? kPortFailed : (rx || tx) ? ch->port->flush(rx, tx) : 0;
        if (r < 0)
            ch->lastError = errorOf(r);
        ok = r >= 0;
    }
    log("FT_W32_PurgeComm", ch.get(), {mask}, ok);
    return ok;
}

FT_STATUS Backend::purge(FT_HANDLE h, DWORD mask)
{
    ChannelPtr ch = find(h);
    FT_STATUS st = FT_INVALID_HANDLE;
    if (ch) {
        std::lock_guard lock(ch->mutex);
        const bool rx = mask & FT_PURGE_RX;
        const bool tx = mask & FT_PURGE_TX;
        const int r = !ch->port ? kPortFailed : (rx || tx) ? ch->port->flush(rx, tx) : 0;
        if (r < 0)
            ch->lastError = errorOf(r);
        st = r < 0 ? FT_IO_ERROR : FT_OK;
    }
    log("FT_Purge", ch.get(), {mask}, st);
    return st;
}

BOOL Backend::escapeCommFunction(FT_HANDLE h, DWORD func)
{
    ChannelPtr ch = find(h);
    BOOL ok = 0;
    if (ch) {
        std::lock_guard lock(ch->mutex);
        int r = kPortFailed;
        if (ch->port) {
            switch (func) {
            case FT_SETDTR: r = ch->port->setDtr(true); break;
            case FT_CLRDTR: r = ch->port->setDtr(false); break;
            case FT_SETRTS: r = ch->port->setRts(true); break;
            case FT_CLRRTS: r = ch->port->setRts(false); break;
            default: r = kPortRefused; break; // XON/XOFF and break are not offered
            }
        }
        if (r < 0)
            ch->lastError = errorOf(r);
        ok = r >= 0;
    }
    log("FT_W32_EscapeCommFunction", ch.get(), {func}, ok);
    return ok;
}

// The chip's error and queue counts are not read; a clean state is reported.
BOOL Backend::clearCommError(FT_HANDLE h, DWORD *errors, FTCOMSTAT *status)
{
    if (errors)
        *errors = 0;
    if (status)
        std::memset(status, 0, sizeof *status);
    ChannelPtr ch = find(h);
    log("FT_W32_ClearCommError", ch.get(), {status ? 1 : 0}, ch ? 1 : 0);
    return ch ? 1 : 0;
}

DWORD Backend::getLastError(FT_HANDLE h)
{
    ChannelPtr ch = find(h);
    const DWORD e = ch ? ch->lastError.load() : kErrorInvalidHandle;
    log("FT_W32_GetLastError", ch.get(), {}, e);
    return e;
}

FT_STATUS Backend::setBitMode(FT_HANDLE h, UCHAR mask, UCHAR mode)
{
    ChannelPtr ch = find(h);
    FT_STATUS st = FT_INVALID_HANDLE;
    if (ch) {
        std::lock_guard lock(ch->mutex);
        // CBUS bit-bang (the control lines) and off are the modes this tool uses.
        if (mode != FT_BITMODE_RESET && mode != FT_BITMODE_CBUS_BITBANG) {
            ch->lastError = kErrorInvalidParameter;
            st = FT_INVALID_PARAMETER;
        } else {
            if (ch->port)
                ch->port->beginCall("FT_SetBitMode");
            const int r = ch->port ? ch->port->setBitmode(mask, mode) : kPortFailed;
            if (r < 0)
                ch->lastError = errorOf(r);
            st = r < 0 ? FT_IO_ERROR : FT_OK;
        }
    }
    log("FT_SetBitMode", ch.get(), {mask, mode}, st);
    return st;
}

FT_STATUS Backend::readEE(FT_HANDLE h, DWORD wordOffset, WORD *value)
{
    ChannelPtr ch = find(h);
    FT_STATUS st = FT_INVALID_HANDLE;
    int word = -1;
    if (ch) {
        std::lock_guard lock(ch->mutex);
        if (!value || wordOffset >= kEepromWords) {
            ch->lastError = kErrorInvalidParameter;
            st = FT_INVALID_PARAMETER;
        } else {
            word = ch->port ? ch->port->readEeprom(int(wordOffset)) : kPortFailed;
            if (word < 0) {
                ch->lastError = errorOf(word);
                st = word == kPortGone ? FT_DEVICE_NOT_FOUND : FT_IO_ERROR;
            } else {
                *value = WORD(word);
                st = FT_OK;
            }
        }
    }
    log("FT_ReadEE", ch.get(), {int64_t(wordOffset), int64_t(word)}, st);
    return st;
}

} // namespace kx40::ftdi
