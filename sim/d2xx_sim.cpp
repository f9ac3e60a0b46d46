// Our D2XX API on the simulated bench.

#include "d2xx.h"
#include "d2xx_defaults.h"
#include "sim.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace kx40::sim {

namespace {
constexpr DWORD kErrorInvalidHandle = 6;    // the Win32 codes GetLastError reports
constexpr DWORD kErrorDeviceGone = 1167;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorIo = 1117;
} // namespace

// A Handle is made for each successful open and is keyed by its own address. The generation and
// attach values recorded at open let a reset or a replug invalidate it. The line settings,
// time-outs and last error belong to the handle, not to the converter.
struct Handle {
    Converter *conv = nullptr;
    uint64_t generation = 0;
    uint64_t attach = 0;
    FTDCB dcb{};
    FTTIMEOUTS timeouts{};
    DWORD lastError = 0;
};

// Everything that needs the converters' insides.
struct HandleOps {
    // The FT_HANDLE given to callers is the address of the Handle this map owns.
    static std::map<FT_HANDLE, std::unique_ptr<Handle>> &handles()
    {
        static std::map<FT_HANDLE, std::unique_ptr<Handle>> map;
        return map;
    }

    // createDeviceInfoList fills the snapshot and getDeviceInfoList copies it out, so the second
    // reports the list as of the last call to the first.
    static std::vector<FT_DEVICE_LIST_INFO_NODE> &snapshot()
    {
        static std::vector<FT_DEVICE_LIST_INFO_NODE> list;
        return list;
    }

    static Bench &bench() { return Bench::instance(); }

    // A known handle exists and belongs to the current bench, whether its converter is plugged or
    // not.
    static Handle *known(FT_HANDLE h)
    {
        auto it = handles().find(h);
        if (it == handles().end() || it->second->generation != bench().generation())
            return nullptr;
        return it->second.get();
    }

    // A handle whose converter is still attached; sets the last error otherwise.
    static Handle *live(FT_HANDLE h)
    {
        Handle *hd = known(h);
        if (!hd)
            return nullptr;
        // A different attach count means the converter was replugged after the open, even if it is
        // plugged now.
        if (!hd->conv->plugged_ || hd->conv->attach_ != hd->attach) {
            hd->lastError = kErrorDeviceGone;
            return nullptr;
        }
        return hd;
    }

    static void call(const char *name, const Converter *c, std::vector<int64_t> args,
                     int64_t result, std::string data = {})
    {
        Event e;
        // Events with no converter are recorded with an empty serial.
        e.serial = c ? c->serial : std::string();
        e.call = name;
        e.args = std::move(args);
        e.data = std::move(data);
        e.result = result;
        bench().record(std::move(e));
    }

    static void call(const char *name, FT_HANDLE h, std::vector<int64_t> args, int64_t result,
                     std::string data = {})
    {
        // A stale or unknown handle is still logged, with an empty serial.
        Handle *hd = known(h);
        call(name, hd ? hd->conv : nullptr, std::move(args), result, std::move(data));
    }

    // The host's UART judges every character that has arrived by `t` with
    // the framing in force: one sent with another framing is lost.
    static void commit(Converter &c, int64_t t)
    {
        // Bytes due by t are popped from the front, and the loop stops at the first byte due after
        // t.
        while (!c.inFlight_.empty() && c.inFlight_.front().at <= t) {
            const RxByte b = c.inFlight_.front();
            c.inFlight_.pop_front();
            // A byte sent with any other framing is discarded without a trace.
            if (b.framing == c.framing_)
                c.rx_.push_back(b.c);
        }
    }

    static void purgeRx(Converter &c)
    {
        // Committing first means bytes that have already arrived are purged too, while bytes still
        // in flight survive.
        commit(c, bench().nowNs());
        c.rx_.clear();
    }

    static Framing framingOf(const FTDCB &d)
    {
        return Framing{d.BaudRate, d.ByteSize, d.Parity, d.StopBits};
    }

    static FTDCB freshDcb() { return d2xxFreshDcb(); }

    // ---- device list

    static FT_STATUS createDeviceInfoList(DWORD *num)
    {
        if (!num)
            return FT_INVALID_PARAMETER;
        // A failure set by a test is logged and no snapshot is built.
        if (bench().failCreateDeviceList) {
            call("FT_CreateDeviceInfoList", static_cast<Converter *>(nullptr), {}, FT_OTHER_ERROR);
            return FT_OTHER_ERROR;
        }
        auto &list = snapshot();
        list.clear();
        // loc grows for every converter, including unplugged ones, so a LocId follows the bench
        // position: 0x12 for the first and 0x13 for the second.
        DWORD loc = 0x11;
        for (const auto &c : bench().converters()) {
            ++loc;
            if (!c->plugged_)
                continue;
            FT_DEVICE_LIST_INFO_NODE node{};
            node.Flags = c->open_ ? 1u : 0u; // bit 0: opened
            node.Type = 5;                   // FT232R
            node.ID = c->id;
            node.LocId = loc;
            // Copying size - 1 into a zero-initialised node keeps a terminating NUL, and longer
            // strings are cut.
            std::strncpy(node.SerialNumber, c->serial.c_str(), sizeof node.SerialNumber - 1);
            std::strncpy(node.Description, c->description.c_str(), sizeof node.Description - 1);
            list.push_back(node);
        }
        *num = DWORD(list.size());
        call("FT_CreateDeviceInfoList", static_cast<Converter *>(nullptr), {int64_t(*num)}, FT_OK);
        return FT_OK;
    }

    static FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *dest, DWORD *num)
    {
        if (!dest || !num)
            return FT_INVALID_PARAMETER;
        // The failure clears the caller's count.
        if (bench().failGetDeviceList) {
            *num = 0;
            call("FT_GetDeviceInfoList", static_cast<Converter *>(nullptr), {}, FT_OTHER_ERROR);
            return FT_OTHER_ERROR;
        }
        const auto &list = snapshot();
        // dest must hold as many nodes as the last snapshot. The incoming count is not read.
        std::copy(list.begin(), list.end(), dest);
        *num = DWORD(list.size());
        call("FT_GetDeviceInfoList", static_cast<Converter *>(nullptr), {int64_t(*num)}, FT_OK);
        return FT_OK;
    }

    // ---- open and close

    static FT_HANDLE createFile(const char *name, DWORD access, DWORD share, DWORD create,
                                DWORD flags)
    {
        // A null name becomes an empty key, which the check below always fails.
        const std::string key = name ? name : "";
        Converter *found = nullptr;
        for (const auto &c : bench().converters()) {
            if (!c->plugged_)
                continue;
            // FT_OPEN_BY_SERIAL_NUMBER matches the serial, and flag bit 2u matches the
            // description. The first plugged converter that matches wins.
            if (((flags & FT_OPEN_BY_SERIAL_NUMBER) && c->serial == key) ||
                ((flags & 2u) && c->description == key)) {
                found = c.get();
                break;
            }
        }
        const std::vector<int64_t> args{access, share, create, flags};
        // The open fails when no plugged converter matches, when it is already open, which allows
        // one handle per converter, or when the key is empty. The failure is logged with result
        // -1.
        if (!found || found->open_ || key.empty()) {
            call("FT_W32_CreateFile", found, args, -1, key);
            return FT_W32_INVALID_HANDLE;
        }
        auto hd = std::make_unique<Handle>();
        hd->conv = found;
        hd->generation = bench().generation();
        hd->attach = found->attach_;
        hd->dcb = freshDcb();
        FT_HANDLE h = hd.get();
        handles()[h] = std::move(hd);
        found->open_ = true;
        // A new open starts from the fresh line settings and drops every pending byte.
        found->framing_ = framingOf(freshDcb());
        found->inFlight_.clear();
        found->rx_.clear();
        // The result is the handle, so a test can make calls of its own on it.
        call("FT_W32_CreateFile", found, args, int64_t(reinterpret_cast<intptr_t>(h)), key);
        return h;
    }

    static BOOL closeHandle(FT_HANDLE h)
    {
        // A stale handle still closes and frees its entry, but it changes the converter only if it
        // is from this bench and this attach.
        auto it = handles().find(h);
        if (it == handles().end()) {
            call("FT_W32_CloseHandle", static_cast<Converter *>(nullptr), {}, 0);
            return 0;
        }
        Handle *hd = it->second.get();
        const bool current = hd->generation == bench().generation();
        Converter *c = current ? hd->conv : nullptr;
        if (c && c->attach_ == hd->attach) {
            c->open_ = false;
            c->inFlight_.clear();
            c->rx_.clear();
        }
        call("FT_W32_CloseHandle", c, {}, 1);
        // Erasing frees the Handle, and any later call with the same pointer is refused as
        // unknown.
        handles().erase(it);
        return 1;
    }

    // ---- data

    static BOOL writeFile(FT_HANDLE h, const void *buf, DWORD n, DWORD *written)
    {
        if (written)
            *written = 0;
        Handle *hd = live(h);
        // A null buffer fails only when n is nonzero. A zero-length write with no buffer goes
        // through.
        if (!hd || (!buf && n)) {
            call("FT_W32_WriteFile", h, {int64_t(n), 0}, 0);
            return 0;
        }
        Converter &c = *hd->conv;
        DWORD take = n;
        bool ok = true;
        bool unplug = false;
        // A single strike covers all four write faults, and the switch below tells them apart.
        if (const ConverterFault *f = c.strike(ConverterFaultKind::PartialWrite)) {
            switch (f->kind) {
            // A partial write reports success with fewer bytes than asked for.
            case ConverterFaultKind::PartialWrite: take = std::min(f->bytes, n); break;
            case ConverterFaultKind::ZeroWrite: take = 0; break;
            case ConverterFaultKind::FailWrite: take = 0; ok = false; break;
            case ConverterFaultKind::UnplugOnWrite:
                take = std::min(f->bytes, n);
                unplug = true;
                break;
            default: break;
            }
        }
        const auto *bytes = static_cast<const uint8_t *>(buf);
        // The character time comes from the converter's current baud rate.
        const int64_t ct = bench().charTimeNs(c.framing_.baud);
        const int64_t now = bench().nowNs();
        DWORD sent = 0;
        // plugged_ is checked for each byte because the unit's receive path may pull the converter
        // out mid-write.
        for (; sent < take && c.plugged_; ++sent) {
            // Each byte finishes one character time after the previous byte or after now,
            // whichever is later. At 9600 baud from an idle line at time 0, three bytes land at
            // 1145833, 2291666 and 3437499 ns.
            c.hostTxFree_ = std::max(now, c.hostTxFree_) + ct;
            if (c.unit)
                c.unit->receive(bytes[sent], c.hostTxFree_, c.framing_);
        }
        if (!c.plugged_) // pulled out while the bytes went
            ok = false;
        if (unplug) {
            bench().unplug(c.serial);
            ok = false;
        }
        if (!ok)
            hd->lastError = c.plugged_ ? kErrorIo : kErrorDeviceGone;
        // On failure the caller is told 0 bytes, even though the bytes that went were already
        // delivered to the unit.
        if (written)
            *written = ok ? sent : 0;
        // The logged data is the bytes that actually went, even when the call failed.
        call("FT_W32_WriteFile", &c, {int64_t(n), int64_t(ok ? sent : 0)}, ok,
             std::string(reinterpret_cast<const char *>(bytes), sent));
        return ok;
    }

    static BOOL readFile(FT_HANDLE h, void *buf, DWORD n, DWORD *got)
    {
        if (got)
            *got = 0;
        Handle *hd = live(h);
        if (!hd || (!buf && n)) {
            call("FT_W32_ReadFile", h, {int64_t(n)}, 0);
            return 0;
        }
        Converter &c = *hd->conv;
        // A FailRead fault fails the read before any byte is taken.
        if (c.strike(ConverterFaultKind::FailRead)) {
            hd->lastError = kErrorIo;
            call("FT_W32_ReadFile", &c, {int64_t(n)}, 0);
            return 0;
        }

        // Wait for the n-th character or the total time-out, whichever comes first.
        const FTTIMEOUTS &to = hd->timeouts;
        const bool untimed = to.ReadIntervalTimeout == 0 && to.ReadTotalTimeoutMultiplier == 0 &&
                             to.ReadTotalTimeoutConstant == 0;
        const int64_t now = bench().nowNs();
        commit(c, now);
        // With enough bytes already received, until stays at now and no time passes.
        int64_t until = now;
        if (c.rx_.size() < n) {
            // Total time in ms is the constant plus the multiplier times n. A constant of 100 and
            // a multiplier of 2 for n = 10 give 120 ms.
            const int64_t total = int64_t(to.ReadTotalTimeoutConstant) +
                                  int64_t(to.ReadTotalTimeoutMultiplier) * n;
            // Without time-outs a real read would wait for ever; here it waits
            // for what the unit has sent, so a test can never hang.
            const int64_t deadline =
                untimed ? (c.inFlight_.empty() ? now : c.inFlight_.back().at)
                        : now + total * kNsPerMs;
            until = deadline;
            size_t have = c.rx_.size();
            // Only bytes whose framing matches count toward n. The read ends at the arrival of the
            // n-th such byte, or at the deadline if fewer come by then.
            for (const RxByte &b : c.inFlight_) {
                if (b.at > deadline)
                    break;
                if (b.framing == c.framing_ && ++have == n) {
                    until = b.at;
                    break;
                }
            }
        }
        // The virtual clock jumps straight to until, while the real clock sleeps.
        bench().waitUntil(until);
        if (!c.plugged_) { // pulled out while waiting (real clock only)
            hd->lastError = kErrorDeviceGone;
            call("FT_W32_ReadFile", &c, {int64_t(n)}, 0);
            return 0;
        }
        commit(c, until);
        // A time-out can leave fewer than n bytes, or none. The read still succeeds with the
        // shorter count.
        const DWORD take = DWORD(std::min<size_t>(n, c.rx_.size()));
        auto *out = static_cast<uint8_t *>(buf);
        std::copy(c.rx_.begin(), c.rx_.begin() + take, out);
        c.rx_.erase(c.rx_.begin(), c.rx_.begin() + take);
        if (got)
            *got = take;
        call("FT_W32_ReadFile", &c, {int64_t(n), int64_t(take)}, 1,
             std::string(reinterpret_cast<const char *>(out), take));
        return 1;
    }

    // ---- line settings

    static std::vector<int64_t> dcbArgs(const FTDCB &d)
    {
        // The transcript holds these fields in this fixed order.
        return {d.BaudRate,    d.ByteSize,     d.Parity,      d.StopBits,
                d.fBinary,     d.fParity,      d.fDtrControl, d.fRtsControl,
                d.fOutX,       d.fInX,         d.fOutxCtsFlow, d.fOutxDsrFlow,
                d.DCBlength};
    }

    // The whole block as raw bytes, for tests that look at every field.
    static std::string dcbBytes(const FTDCB &d)
    {
        // The whole block is copied, padding included.
        return std::string(reinterpret_cast<const char *>(&d), sizeof d);
    }

    static BOOL getCommState(FT_HANDLE h, FTDCB *d)
    {
        Handle *hd = live(h);
        if (!hd || !d) {
            call("FT_W32_GetCommState", h, {}, 0);
            return 0;
        }
        *d = hd->dcb;
        call("FT_W32_GetCommState", hd->conv, dcbArgs(*d), 1, dcbBytes(*d));
        return 1;
    }

    static BOOL setCommState(FT_HANDLE h, FTDCB *d)
    {
        Handle *hd = live(h);
        if (!hd || !d) {
            call("FT_W32_SetCommState", h, {}, 0);
            return 0;
        }
        Converter &c = *hd->conv;
        // Accepted ranges: 5 to 8 data bits, parity 0 to 4, stop bits 0 to 2 and a nonzero baud
        // rate.
        const bool valid = d->ByteSize >= 5 && d->ByteSize <= 8 && d->Parity <= 4 &&
                           d->StopBits <= 2 && d->BaudRate > 0;
        // An invalid block short-circuits before strike, so it does not use up a fault hit.
        if (!valid || c.strike(ConverterFaultKind::RefuseLineSetting)) {
            hd->lastError = valid ? kErrorIo : kErrorInvalidParameter;
            call("FT_W32_SetCommState", &c, dcbArgs(*d), 0, dcbBytes(*d));
            return 0;
        }
        // Committing first makes bytes that already arrived keep the old framing's verdict.
        commit(c, bench().nowNs()); // what arrived so far was received with the old framing
        hd->dcb = *d;
        c.framing_ = framingOf(*d);
        call("FT_W32_SetCommState", &c, dcbArgs(*d), 1, dcbBytes(*d));
        return 1;
    }

    static std::vector<int64_t> timeoutArgs(const FTTIMEOUTS &t)
    {
        return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    }

    static BOOL getCommTimeouts(FT_HANDLE h, FTTIMEOUTS *t)
    {
        Handle *hd = live(h);
        if (!hd || !t) {
            call("FT_W32_GetCommTimeouts", h, {}, 0);
            return 0;
        }
        *t = hd->timeouts;
        call("FT_W32_GetCommTimeouts", hd->conv, timeoutArgs(*t), 1);
        return 1;
    }

    static BOOL setCommTimeouts(FT_HANDLE h, FTTIMEOUTS *t)
    {
        Handle *hd = live(h);
        if (!hd || !t) {
            call("FT_W32_SetCommTimeouts", h, {}, 0);
            return 0;
        }
        // The time-outs are stored without checks, and only readFile acts on the read fields.
        hd->timeouts = *t;
        call("FT_W32_SetCommTimeouts", hd->conv, timeoutArgs(*t), 1);
        return 1;
    }

    // ---- the rest

    static BOOL simple(const char *name, FT_HANDLE h, std::vector<int64_t> args)
    {
        // This only checks the handle and logs the call. It has no effect on the converter.
        Handle *hd = live(h);
        call(name, h, std::move(args), hd ? 1 : 0);
        return hd ? 1 : 0;
    }

    static BOOL purgeComm(FT_HANDLE h, DWORD mask)
    {
        Handle *hd = live(h);
        // Only the receive bits purge. Any other mask is accepted and does nothing.
        if (hd && (mask & (FT_PURGE_RXABORT | FT_PURGE_RXCLEAR)))
            purgeRx(*hd->conv);
        call("FT_W32_PurgeComm", h, {mask}, hd ? 1 : 0);
        return hd ? 1 : 0;
    }

    static FT_STATUS purge(FT_HANDLE h, DWORD mask)
    {
        Handle *hd = live(h);
        if (hd && (mask & FT_PURGE_RX))
            purgeRx(*hd->conv);
        const FT_STATUS st = hd ? FT_OK : FT_INVALID_HANDLE;
        call("FT_Purge", h, {mask}, st);
        return st;
    }

    static BOOL escape(FT_HANDLE h, DWORD func)
    {
        Handle *hd = live(h);
        // Any function from FT_SETRTS to FT_CLRDTR succeeds, but only the DTR functions change
        // state. RTS requests leave rts_ as it was.
        const bool known = func >= FT_SETRTS && func <= FT_CLRDTR;
        if (hd && known) {
            if (func == FT_SETDTR)
                hd->conv->dtr_ = true;
            else if (func == FT_CLRDTR)
                hd->conv->dtr_ = false;
        }
        const BOOL ok = hd && known;
        call("FT_W32_EscapeCommFunction", h, {func}, ok);
        return ok;
    }

    static BOOL clearCommError(FT_HANDLE h, DWORD *errors, FTCOMSTAT *stat)
    {
        Handle *hd = live(h);
        if (errors)
            *errors = 0;
        if (stat) {
            std::memset(stat, 0, sizeof *stat);
            if (hd) {
                // cbInQue counts the bytes committed by now. The error flags are always 0.
                commit(*hd->conv, bench().nowNs());
                stat->cbInQue = DWORD(hd->conv->rx_.size());
            }
        }
        call("FT_W32_ClearCommError", h, {stat ? 1 : 0}, hd ? 1 : 0);
        return hd ? 1 : 0;
    }

    static DWORD getLastError(FT_HANDLE h)
    {
        // This uses known rather than live, so the kErrorDeviceGone that live stored can still be
        // read after an unplug.
        Handle *hd = known(h);
        const DWORD e = hd ? hd->lastError : kErrorInvalidHandle;
        call("FT_W32_GetLastError", h, {}, e);
        return e;
    }

    static FT_STATUS setBitMode(FT_HANDLE h, UCHAR mask, UCHAR mode)
    {
        Handle *hd = live(h);
        FT_STATUS st = FT_OK;
        if (!hd)
            st = FT_INVALID_HANDLE;
        else if (mode != FT_BITMODE_RESET && mode != FT_BITMODE_CBUS_BITBANG)
            st = FT_INVALID_PARAMETER; // this converter offers CBUS bit-bang only
        else if (hd->conv->strike(ConverterFaultKind::FailBitMode))
            st = FT_IO_ERROR;
        if (st == FT_OK) {
            Converter &c = *hd->conv;
            c.bitbang_ = mode == FT_BITMODE_CBUS_BITBANG;
            // Leaving bit-bang clears the mask.
            c.cbusMask_ = c.bitbang_ ? mask : 0;
            if (c.unit)
                c.unit->onLines(c.bitbang_, c.cbusMask_, bench().nowNs());
        }
        call("FT_SetBitMode", h, {mask, mode}, st);
        return st;
    }
};

} // namespace kx40::sim

using kx40::sim::HandleOps;

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(DWORD *lpdwNumDevs)
{
    return HandleOps::createDeviceInfoList(lpdwNumDevs);
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, DWORD *lpdwNumDevs)
{
    return HandleOps::getDeviceInfoList(pDest, lpdwNumDevs);
}

// The security attributes and the template handle are ignored.
FT_HANDLE FT_W32_CreateFile(const char *lpszName, DWORD dwAccess, DWORD dwShareMode, void *,
                            DWORD dwCreate, DWORD dwAttrsAndFlags, FT_HANDLE)
{
    return HandleOps::createFile(lpszName, dwAccess, dwShareMode, dwCreate, dwAttrsAndFlags);
}

BOOL FT_W32_CloseHandle(FT_HANDLE ftHandle)
{
    return HandleOps::closeHandle(ftHandle);
}

// The overlapped argument is ignored, so every read completes within the call.
BOOL FT_W32_ReadFile(FT_HANDLE ftHandle, void *lpBuffer, DWORD nBufferSize,
                     DWORD *lpBytesReturned, void *)
{
    return HandleOps::readFile(ftHandle, lpBuffer, nBufferSize, lpBytesReturned);
}

// The overlapped argument is ignored here as well.
BOOL FT_W32_WriteFile(FT_HANDLE ftHandle, const void *lpBuffer, DWORD nBufferSize,
                      DWORD *lpBytesWritten, void *)
{
    return HandleOps::writeFile(ftHandle, lpBuffer, nBufferSize, lpBytesWritten);
}

BOOL FT_W32_GetCommState(FT_HANDLE ftHandle, FTDCB *lpftDcb)
{
    return HandleOps::getCommState(ftHandle, lpftDcb);
}

BOOL FT_W32_SetCommState(FT_HANDLE ftHandle, FTDCB *lpftDcb)
{
    return HandleOps::setCommState(ftHandle, lpftDcb);
}

BOOL FT_W32_GetCommTimeouts(FT_HANDLE ftHandle, FTTIMEOUTS *pTimeouts)
{
    return HandleOps::getCommTimeouts(ftHandle, pTimeouts);
}

BOOL FT_W32_SetCommTimeouts(FT_HANDLE ftHandle, FTTIMEOUTS *pTimeouts)
{
    return HandleOps::setCommTimeouts(ftHandle, pTimeouts);
}

// The buffer sizes are only logged.
BOOL FT_W32_SetupComm(FT_HANDLE ftHandle, DWORD dwReadBufferSize, DWORD dwWriteBufferSize)
{
    return HandleOps::simple("FT_W32_SetupComm", ftHandle, {dwReadBufferSize, dwWriteBufferSize});
}

BOOL FT_W32_SetCommMask(FT_HANDLE ftHandle, DWORD dwMask)
{
    return HandleOps::simple("FT_W32_SetCommMask", ftHandle, {dwMask});
}

BOOL FT_W32_PurgeComm(FT_HANDLE ftHandle, DWORD dwMask)
{
    return HandleOps::purgeComm(ftHandle, dwMask);
}

BOOL FT_W32_EscapeCommFunction(FT_HANDLE ftHandle, DWORD dwFunc)
{
    return HandleOps::escape(ftHandle, dwFunc);
}

BOOL FT_W32_ClearCommError(FT_HANDLE ftHandle, DWORD *lpdwErrors, FTCOMSTAT *lpftComstat)
{
    return HandleOps::clearCommError(ftHandle, lpdwErrors, lpftComstat);
}

DWORD FT_W32_GetLastError(FT_HANDLE ftHandle)
{
    return HandleOps::getLastError(ftHandle);
}

FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable)
{
    return HandleOps::setBitMode(ftHandle, ucMask, ucEnable);
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD dwMask)
{
    return HandleOps::purge(ftHandle, dwMask);
}

} // extern "C"
