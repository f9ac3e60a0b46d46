// The simulated bench as the transport under our one D2XX implementation:
// each converter presented as libftdi presents a chip (line settings, CBUS
// bit mode, reads that return only what has arrived, a transmit FIFO, the
// latency timer), and the bench's clock.

#include "ftdi_seam.h"
#include "sim.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kx40::sim {

using ftdi::kPortFailed;
using ftdi::kPortGone;

struct ChipOps {
    static Bench &bench() { return Bench::instance(); }

    // The host's UART judges every character that has arrived by `t` with
    // the framing in force: one sent with another framing is lost.
    static void commit(Converter &c, int64_t t)
    {
        while (!c.inFlight_.empty() && c.inFlight_.front().at <= t) {
            const RxByte b = c.inFlight_.front();
            c.inFlight_.pop_front();
            if (b.framing == c.framing_)
                c.rx_.push_back(b);
        }
    }

    static int64_t latencyNs(const Converter &c)
    {
        const int forced = bench().latencyTimer();
        return int64_t(forced >= 0 ? unsigned(forced) : c.latencyMs_) * kNsPerMs;
    }

    static bool isEvent(const Converter &c, const RxByte &b)
    {
        return c.eventCharOn_ && b.c == c.eventChar_;
    }

    // The chip sends what it holds once a packet is full or its latency
    // timer has run out since the oldest character came in; and at once up
    // to an event character.
    static size_t releasable(const Converter &c, int64_t now)
    {
        if (c.rx_.empty())
            return 0;
        if (c.rx_.size() >= Converter::kRxPacket || now >= c.rx_.front().at + latencyNs(c))
            return c.rx_.size();
        for (size_t i = c.rx_.size(); i-- > 0;)
            if (isEvent(c, c.rx_[i]))
                return i + 1;
        return 0;
    }

    // When the next character can be handed over, if any is on its way.
    static int64_t nextDue(const Converter &c, int64_t now)
    {
        if (releasable(c, now))
            return now;
        int64_t due = c.rx_.empty() ? INT64_MAX : c.rx_.front().at + latencyNs(c);
        for (const RxByte &b : c.inFlight_) {
            if (b.at >= due)
                break;
            if (!(b.framing == c.framing_))
                continue;
            if (c.rx_.empty() && due == INT64_MAX)
                due = b.at + latencyNs(c);
            if (isEvent(c, b))
                due = std::min(due, b.at);
        }
        return due;
    }

    // The effect of CBUS bit-bang at the pins: only pins the converter's
    // EEPROM makes I/O follow it.
    static uint8_t atPins(const Converter &c, uint8_t mask)
    {
        const uint16_t functions = c.eeprom[0x0A];
        for (int line = 0; line < 4; ++line)
            if (((functions >> (4 * line)) & 0xF) != kCbusIo)
                mask &= uint8_t(~(0x11u << line));
        return mask;
    }
};

class SimPort final : public ftdi::Port {
public:
    SimPort(Converter &c, uint64_t generation, uint64_t attach)
        : m_c(c), m_generation(generation), m_attach(attach)
    {
    }

    ~SimPort() override
    {
        std::lock_guard lock(ChipOps::bench().mutex());
        if (Converter *c = live()) {
            c->open_ = false;
            c->inFlight_.clear();
            c->rx_.clear();
        }
    }

    void beginCall(const char *name) override
    {
        std::lock_guard lock(ChipOps::bench().mutex());
        const std::string call = name;
        if (call == "FT_W32_WriteFile" && ChipOps::bench().generation() == m_generation)
            m_c.wireOut_.clear(); // also when it has gone: nothing of this call went out
        Converter *c = live();
        if (!c)
            return;
        if (call == "FT_W32_WriteFile") {
            const ConverterFault *f = c->strike(ConverterFaultKind::PartialWrite);
            m_write = f ? *f : ConverterFault{ConverterFaultKind::PartialWrite, 0, 0, ~0u};
            m_writeFault = f != nullptr;
        } else if (call == "FT_W32_ReadFile") {
            m_failRead = c->strike(ConverterFaultKind::FailRead) != nullptr;
        } else if (call == "FT_W32_SetCommState") {
            m_refuseLine = c->strike(ConverterFaultKind::RefuseLineSetting) != nullptr;
        } else if (call == "FT_SetBitMode") {
            m_failBitMode = c->strike(ConverterFaultKind::FailBitMode) != nullptr;
        }
    }

    int setBaudrate(int baud) override
    {
        std::lock_guard lock(ChipOps::bench().mutex());
        Converter *c = live();
        if (!c)
            return kPortGone;
        if (std::exchange(m_refuseLine, false))
            return kPortFailed;
        ChipOps::commit(*c, ChipOps::bench().nowNs()); // what came so far met the old framing
        // libftdi multiplies the rate by 4 while its bit-bang flag is up.
        c->framing_.baud = uint32_t(m_bitbangFlag ? baud * 4 : baud);
        return 0;
    }
    bool bitbangFlag() const override { return m_bitbangFlag; }
    void setBitbangFlag(bool on) override { m_bitbangFlag = on; }
    int setLineProperty(int bits, int stopBits, int parity) override
    {
        return withChip([&](Converter &c) {
            ChipOps::commit(c, ChipOps::bench().nowNs());
            c.framing_.byteSize = uint8_t(bits);
            c.framing_.stopBits = uint8_t(stopBits);
            c.framing_.parity = uint8_t(parity);
            return 0;
        });
    }
    int disableFlowControl() override { return withChip([](Converter &) { return 0; }); }
    int setDtrRts(bool dtr, bool rts) override
    {
        return withChip([&](Converter &c) {
            c.dtr_ = dtr;
            c.rts_ = rts;
            return 0;
        });
    }
    int setDtr(bool on) override
    {
        return withChip([&](Converter &c) {
            c.dtr_ = on;
            return 0;
        });
    }
    int setRts(bool on) override
    {
        return withChip([&](Converter &c) {
            c.rts_ = on;
            return 0;
        });
    }
    int setLatencyTimer(uint8_t ms) override
    {
        return withChip([&](Converter &c) {
            c.latencyMs_ = ms;
            return 0;
        });
    }
    int setEventChar(uint8_t ch, bool on) override
    {
        return withChip([&](Converter &c) {
            c.eventChar_ = ch;
            c.eventCharOn_ = on;
            return 0;
        });
    }
    int setBitmode(uint8_t mask, uint8_t mode) override
    {
        std::lock_guard lock(ChipOps::bench().mutex());
        Converter *c = live();
        if (!c)
            return kPortGone;
        if (std::exchange(m_failBitMode, false))
            return kPortFailed;
        m_bitbangFlag = mode != 0; // as libftdi does, also for CBUS
        c->bitbang_ = mode == 0x20;
        c->cbusMask_ = c->bitbang_ ? mask : 0;
        if (c->unit)
            c->unit->cbusChanged(c->bitbang_, ChipOps::atPins(*c, c->cbusMask_),
                                 ChipOps::bench().nowNs());
        return 0;
    }
    int flush(bool rx, bool) override
    {
        // Characters already sent towards the unit are on the wire.
        return withChip([&](Converter &c) {
            if (rx) {
                ChipOps::commit(c, ChipOps::bench().nowNs());
                c.rx_.clear();
            }
            return 0;
        });
    }

    int read(uint8_t *buf, int size) override
    {
        std::lock_guard lock(ChipOps::bench().mutex());
        Converter *c = live();
        if (!c)
            return kPortGone;
        if (std::exchange(m_failRead, false))
            return kPortFailed;
        const int64_t now = ChipOps::bench().nowNs();
        ChipOps::commit(*c, now);
        const size_t n = std::min(ChipOps::releasable(*c, now), size_t(size));
        for (size_t i = 0; i < n; ++i)
            buf[i] = c->rx_[i].c;
        c->rx_.erase(c->rx_.begin(), c->rx_.begin() + long(n));
        return int(n);
    }

    int write(const uint8_t *buf, int size) override
    {
        Bench &bench = ChipOps::bench();
        std::unique_lock lock(bench.mutex());
        if (!live())
            return kPortGone;
        int take = size;
        bool unplug = false;
        if (m_writeFault) {
            m_writeFault = false; // once per call
            switch (m_write.kind) {
            case ConverterFaultKind::PartialWrite: take = int(std::min<uint32_t>(m_write.bytes, uint32_t(size))); break;
            case ConverterFaultKind::ZeroWrite: return 0;
            case ConverterFaultKind::FailWrite: return kPortFailed;
            case ConverterFaultKind::UnplugOnWrite:
                take = int(std::min<uint32_t>(m_write.bytes, uint32_t(size)));
                unplug = true;
                break;
            default: break;
            }
        }
        const int64_t timeout = bench.nowNs() + int64_t(m_writeTimeoutMs) * kNsPerMs;
        for (int i = 0; i < take; ++i) {
            Converter *c = live();
            if (!c)
                return kPortGone; // pulled out while the bytes went
            const int64_t ct = c->charTimeNs(c->framing_.baud);
            int64_t now = bench.nowNs();
            // The transmit FIFO is full: the transfer waits for the line, as
            // long as its USB time-out lets it.  libftdi then reports a
            // failure and loses the count of what went.
            const int64_t room = c->hostTxFree_ - int64_t(Converter::kTxFifo) * ct;
            if (ct > 0 && room > now) {
                lock.unlock();
                if (room > timeout) {
                    bench.waitUntil(timeout);
                    return kPortFailed;
                }
                bench.waitUntil(room);
                lock.lock();
                c = live();
                if (!c)
                    return kPortGone;
                now = bench.nowNs();
            }
            c->hostTxFree_ = std::max(now, c->hostTxFree_) + ct;
            c->wireOut_ += char(buf[i]);
            if (c->unit)
                c->unit->hostByte(buf[i], c->hostTxFree_, c->framing_);
        }
        if (!live())
            return kPortGone;
        if (unplug) {
            bench.unplug(m_c.serial);
            return kPortGone;
        }
        return take;
    }

    void setUsbReadTimeout(int) override {}
    void setUsbWriteTimeout(int ms) override { m_writeTimeoutMs = ms; }

    int readEeprom(int word) override
    {
        return withChip([&](Converter &c) {
            return word >= 0 && size_t(word) < c.eeprom.size() ? int(c.eeprom[size_t(word)])
                                                               : kPortFailed;
        });
    }

    // The bench knows when the unit's characters arrive: the read sleeps
    // until the next one can be handed over, or to its deadline.
    void waitForData(int64_t, int64_t leftNs) override
    {
        Bench &bench = ChipOps::bench();
        int64_t until;
        {
            std::lock_guard lock(bench.mutex());
            const int64_t now = bench.nowNs();
            until = now + leftNs;
            if (Converter *c = live())
                until = std::min(until, std::max(now, ChipOps::nextDue(*c, now)));
        }
        bench.waitUntil(until);
    }

private:
    // The converter, while this port's attach lasts (under the bench lock).
    Converter *live() const
    {
        if (ChipOps::bench().generation() != m_generation)
            return nullptr;
        if (!m_c.plugged_ || m_c.attach_ != m_attach)
            return nullptr;
        return &m_c;
    }

    template <typename F>
    int withChip(F &&f)
    {
        std::lock_guard lock(ChipOps::bench().mutex());
        Converter *c = live();
        return c ? f(*c) : kPortGone;
    }

    Converter &m_c; // only touched after live() said it is there
    const uint64_t m_generation;
    const uint64_t m_attach;
    bool m_bitbangFlag = false;
    int m_writeTimeoutMs = 1000;
    bool m_failRead = false;
    bool m_refuseLine = false;
    bool m_failBitMode = false;
    bool m_writeFault = false;
    ConverterFault m_write{ConverterFaultKind::PartialWrite};
};

namespace {
struct Seen {
    Converter *c;
    uint64_t attach;
    ftdi::DeviceInfo info;
};
} // namespace

class SimSession final : public ftdi::Session {
public:
    SimSession()
    {
        Bench &bench = ChipOps::bench();
        std::lock_guard lock(bench.mutex());
        m_generation = bench.generation();
        for (const auto &c : bench.converters()) {
            if (!c->plugged())
                continue;
            ftdi::DeviceInfo d;
            d.vendor = uint16_t(c->id >> 16);
            d.product = uint16_t(c->id);
            d.bcdDevice = 0x0600; // FT232R
            d.bus = c->bus_;
            d.address = c->address_;
            d.port.bus = c->portBus_;
            d.port.path = c->portPath_;
            m_seen.push_back({c.get(), c->attach_, d});
        }
    }

    size_t count() const override { return m_seen.size(); }
    ftdi::DeviceInfo info(size_t i) const override { return m_seen.at(i).info; }

    ftdi::Strings readStrings(size_t i, std::string &description, std::string &serial) override
    {
        std::lock_guard lock(ChipOps::bench().mutex());
        Converter *c = live(i);
        if (!c)
            return ftdi::Strings::Failed;
        // What sysfs shows of a converter the user may not open: the same strings.
        description = c->description;
        serial = c->serial;
        return c->noPermission ? ftdi::Strings::NoAccess : ftdi::Strings::Read;
    }

    std::unique_ptr<ftdi::Port> open(size_t i) override
    {
        std::lock_guard lock(ChipOps::bench().mutex());
        Converter *c = live(i);
        if (!c || c->noPermission || c->open_)
            return nullptr;
        c->open_ = true;
        c->inFlight_.clear();
        c->rx_.clear();
        auto port = std::make_unique<SimPort>(*c, m_generation, m_seen[i].attach);
        m_seen.clear();
        return port;
    }

private:
    Converter *live(size_t i) const
    {
        if (i >= m_seen.size() || ChipOps::bench().generation() != m_generation)
            return nullptr;
        Converter *c = m_seen[i].c;
        return c->plugged_ && c->attach_ == m_seen[i].attach ? c : nullptr;
    }

    uint64_t m_generation = 0;
    std::vector<Seen> m_seen;
};

namespace {

class SimUsb final : public ftdi::Usb {
public:
    std::unique_ptr<ftdi::Session> scan() override { return std::make_unique<SimSession>(); }
    int64_t nowNs() override { return ChipOps::bench().nowNs(); }
    void sleepNs(int64_t ns) override
    {
        Bench &bench = ChipOps::bench();
        bench.waitUntil(bench.nowNs() + ns);
    }
    bool refusesList(bool fetch) override
    {
        const Bench &bench = ChipOps::bench();
        return fetch ? bench.failGetDeviceList.load() : bench.failCreateDeviceList.load();
    }
};

class SimLog final : public ftdi::CallLog {
public:
    void record(ftdi::Call call) override
    {
        Bench &bench = ChipOps::bench();
        std::lock_guard lock(bench.mutex());
        Event e;
        e.serial = std::move(call.serial);
        e.call = call.name;
        e.args = std::move(call.args);
        e.result = call.result;
        e.data = std::move(call.data);
        // What went on the wire, also when the write then failed and the
        // caller was told nothing of it.
        if (e.call == "FT_W32_WriteFile" && e.result == 0 && !e.serial.empty())
            if (const Converter *c = bench.find(e.serial))
                e.data = c->wireOut();
        bench.record(std::move(e));
    }
};

} // namespace
} // namespace kx40::sim

namespace kx40::ftdi {

Transport transport()
{
    static sim::SimUsb usb;
    static sim::SimLog log;
    return {usb, &log};
}

} // namespace kx40::ftdi
