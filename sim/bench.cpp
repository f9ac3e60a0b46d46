// The bench of simulated converters: clock, transcript and the converters'
// receive side.

#include "sim.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>

namespace kx40::sim {

// ---------------------------------------------------------------------------
// Transcript

void Transcript::keep(size_t newest)
{
    // The limit is stored first so that every later add honours it. Trimming keeps the newest:
    // with 10 events, keep(3) erases the first 7.
    limit_ = newest;
    if (events.size() > limit_)
        events.erase(events.begin(), events.end() - std::ptrdiff_t(limit_));
}

void Transcript::add(Event e)
{
    // A limit of 0 records nothing.
    if (limit_ == 0)
        return;
    if (events.size() < limit_) {
        events.push_back(std::move(e));
        return;
    }
    // When full, every event moves one slot toward the front, the oldest is overwritten and e goes
    // last, so the size stays at the limit.
    std::move(events.begin() + 1, events.end(), events.begin());
    events.back() = std::move(e);
}

std::vector<Event> Transcript::calls(const std::string &name) const
{
    std::vector<Event> out;
    // Matches keep their recorded order.
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [&](const Event &e) { return e.call == name; });
    return out;
}

size_t Transcript::count(const std::string &name) const
{
    return size_t(std::count_if(events.begin(), events.end(),
                                [&](const Event &e) { return e.call == name; }));
}

std::string Transcript::written() const
{
    std::string out;
    for (const Event &e : events)
        if (e.call == "FT_W32_WriteFile")
            out += e.data;
    return out;
}

std::string Transcript::read() const
{
    std::string out;
    for (const Event &e : events)
        if (e.call == "FT_W32_ReadFile")
            out += e.data;
    return out;
}

std::vector<std::pair<uint8_t, uint8_t>> Transcript::bitModes() const
{
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const Event &e : events)
        if (e.call == "FT_SetBitMode" && e.result == 0)
            out.emplace_back(uint8_t(e.args.at(0)), uint8_t(e.args.at(1)));
    return out;
}

std::vector<std::string> Transcript::callNames() const
{
    std::vector<std::string> out;
    for (const Event &e : events)
        out.push_back(e.call);
    return out;
}

// ---------------------------------------------------------------------------
// Converter

void Converter::fromUnit(uint8_t c, int64_t at, const Framing &sender)
{
    // The byte is dropped when the converter is unplugged or not open.
    if (!plugged_ || !open_)
        return; // nobody reads the chip: the character is gone
    // The byte is queued with its arrival time and the sender's framing, and the host-side commit
    // decides later whether the UART accepts it.
    inFlight_.push_back({c, at, sender});
}

void Converter::cancelAfter(int64_t t)
{
    // Bytes due after t are removed, and those at or before t stay.
    inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                   [t](const RxByte &b) { return b.at > t; }),
                    inFlight_.end());
}

void Converter::unplugNow()
{
    Bench::instance().unplug(serial);
}

int64_t Converter::charTimeNs(uint32_t baud) const
{
    return Bench::instance().charTimeNs(baud);
}

ConverterFault *Converter::strike(ConverterFaultKind kind)
{
    // The faults are tried in list order, and the first one whose hit window covers this call is
    // returned.
    for (ConverterFault &f : faults) {
        // A PartialWrite query also matches ZeroWrite, FailWrite and UnplugOnWrite, so a single
        // strike in the write path covers all four.
        const bool writeKind = kind == ConverterFaultKind::PartialWrite;
        const bool matches =
            f.kind == kind ||
            (writeKind && (f.kind == ConverterFaultKind::ZeroWrite ||
                           f.kind == ConverterFaultKind::FailWrite ||
                           f.kind == ConverterFaultKind::UnplugOnWrite));
        if (!matches)
            continue;
        // hits grows on every matching fault that is examined, whether it fires or not. With skip
        // 2 and times 1, hits 0 and 1 pass, hit 2 fires and later hits pass. A negative times
        // fires on every hit from skip onward.
        const int hit = f.hits++;
        if (hit >= f.skip && (f.times < 0 || hit < f.skip + f.times))
            return &f;
    }
    return nullptr;
}

// The FTDI checksum over words 0..62, kept in word 63.
uint16_t Converter::eepromChecksum(const ConverterEeprom &e)
{
    // XOR each word into the sum, then rotate left by one. The last word is left out because it
    // holds the result.
    uint16_t sum = 0xAAAA;
    for (size_t i = 0; i + 1 < e.size(); ++i) {
        sum ^= e[i];
        sum = uint16_t(sum << 1 | sum >> 15);
    }
    return sum;
}

ConverterEeprom Converter::defaultEeprom(uint32_t id, const std::string &serial)
{
    ConverterEeprom e{};
    e[0x00] = 0x0000;
    // The id splits into a high half and a low half: 0x04036001 gives 0x0403 and 0x6001.
    e[0x01] = uint16_t(id >> 16);  // vendor
    e[0x02] = uint16_t(id);        // product
    e[0x03] = 0x0600;              // bcdDevice: FT232R
    e[0x04] = 0x2DA0;              // bus powered, 90 mA
    e[0x05] = 0x0000;
    // CBUS0 to CBUS3 take one nibble each in word 0x0A, and CBUS4 takes the low nibble of word
    // 0x0B, the layout setCbusFunction writes.
    e[0x0A] = uint16_t(kCbusIo | kCbusIo << 4 | kCbusIo << 8 | kCbusPwren << 12);
    e[0x0B] = kCbusSleep;
    // The serial number's string descriptor, where the chip keeps its strings.
    e[0x09] = uint16_t(0x18 | (2 + 2 * std::min<size_t>(serial.size(), 15)) << 8);
    // The low byte is the descriptor length and the high byte is 3, the USB string-descriptor
    // type.
    e[0x0C] = uint16_t(0x0300 | (2 + 2 * std::min<size_t>(serial.size(), 15)));
    // Each character takes the low byte of one word. The 0x3F bound keeps the checksum word out of
    // reach.
    for (size_t i = 0; i < serial.size() && i < 15 && 0x0D + i < 0x3F; ++i)
        e[0x0D + i] = uint8_t(serial[i]);
    // The checksum comes last, after every other word is final.
    e[0x3F] = eepromChecksum(e);
    return e;
}

void Converter::setCbusFunction(int line, uint8_t function)
{
    // The EEPROM is changed under the bench mutex, the same lock addUnit holds while it fills a
    // unit in.
    std::lock_guard lock(Bench::instance().mutex());
    if (line < 0 || line > 4)
        return;
    const size_t word = line < 4 ? 0x0A : 0x0B;
    const int shift = line < 4 ? 4 * line : 0;
    eeprom[word] = uint16_t((eeprom[word] & ~(0xF << shift)) | (function & 0xF) << shift);
    eeprom[0x3F] = eepromChecksum(eeprom);
}

// ---------------------------------------------------------------------------
// Bench

namespace {

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

Bench &Bench::instance()
{
    // Never destroyed: the converter library's handles may outlive any
    // static destructor order.
    static Bench *bench = new Bench;
    return *bench;
}

void Bench::reset()
{
    std::lock_guard lock(mutex_);
    // Handles in the simulated driver carry the generation they were opened under, so bumping it
    // makes each of them stale.
    ++generation_; // first: ports of the old bench see it before their converter goes
    converters_.clear();
    transcript.clear();
    // A reset also lifts any limit set with keepTranscript.
    transcript.keep(Transcript::kKeepAll);
    failCreateDeviceList = false;
    failGetDeviceList = false;
    // The bench restarts on the virtual clock at time 0, with line timing on and no latency
    // override.
    clock_ = Clock::Virtual;
    lineTiming_ = true;
    latencyOverride_ = 0;
    virtualNow_ = 0;
}

void Bench::attachUsb(Converter &c)
{
    // Bus and address as a host hands them out, fresh at every attach.
    const uint32_t n = usbAttaches_++;
    // Attach 0 gives bus 1 address 1, attach 126 gives bus 1 address 127, and attach 127 gives bus
    // 2 address 1. Addresses stay in 1 to 127 and buses in 1 to 255.
    c.bus_ = uint8_t(1 + (n / 127) % 255);
    c.address_ = uint8_t(1 + n % 127);
    ++c.attach_;
}

bool parseUsbPort(const std::string &text, uint8_t &bus, std::vector<uint8_t> &path)
{
    constexpr size_t kMostPorts = 7; // tiers below the root hub
    // A number 1..255 written without leading zeros, then the separator.
    std::vector<uint8_t> numbers;
    for (size_t at = 0;;) {
        size_t end = at;
        // A number takes at most three digits, so a fourth digit is then read as a wrong separator
        // and fails.
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) && end - at < 3)
            ++end;
        // An empty number, a leading zero or a value above 255 is rejected.
        if (end == at || text[at] == '0' || std::stoi(text.substr(at, end - at)) > 255)
            return false;
        numbers.push_back(uint8_t(std::stoi(text.substr(at, end - at))));
        if (end == text.size())
            break;
        // The first separator must be '-' and the rest must be '.'. With the bus and 7 ports
        // already read, any further separator fails, so "1-2.3" gives bus 1 and path {2, 3}.
        if (text[end] != (numbers.size() == 1 ? '-' : '.') || numbers.size() > kMostPorts)
            return false;
        at = end + 1;
    }
    // A bus with no port after it, such as "1", is not a port.
    if (numbers.size() < 2)
        return false;
    bus = numbers[0];
    path.assign(numbers.begin() + 1, numbers.end());
    return true;
}

bool Bench::portTaken(const std::string &port, const Converter *besides) const
{
    // Only plugged converters hold a port, and besides is left out so that a converter is not
    // blocked by its own port.
    return std::any_of(converters_.begin(), converters_.end(), [&](const auto &c) {
        return c.get() != besides && c->plugged_ && c->port_ == port;
    });
}

Converter &Bench::addConverter(uint32_t id, const std::string &serial,
                               const std::string &description, const std::string &port)
{
    // addUnit calls in here with mutex_ already held by the same thread.
    std::lock_guard lock(mutex_);
    auto c = std::make_unique<Converter>();
    c->id = id;
    c->serial = serial;
    c->description = description;
    c->eeprom = Converter::defaultEeprom(id, serial);
    c->port_ = port;
    // Without a port, the search starts at the index equal to the converter count, with 15 ports
    // per hub: index 0 is 1-1.1, index 14 is 1-1.15 and index 15 is 1-2.1. It goes on until it
    // finds a free one.
    for (size_t i = converters_.size(); c->port_.empty(); ++i) {
        const std::string next = "1-" + std::to_string(1 + i / 15) + "." + std::to_string(1 + i % 15);
        if (!portTaken(next, nullptr))
            c->port_ = next;
    }
    // A malformed or taken port throws, before the converter joins the bench.
    if (!parseUsbPort(c->port_, c->portBus_, c->portPath_))
        throw std::invalid_argument("not a USB port: " + c->port_);
    if (portTaken(c->port_, nullptr))
        throw std::invalid_argument("USB port " + c->port_ + " is taken");
    // The bus, address and attach count are set before the converter becomes visible in
    // converters_.
    attachUsb(*c);
    converters_.push_back(std::move(c));
    return *converters_.back();
}

Unit &Bench::addUnit(const std::string &serial, const std::string &description)
{
    return addUnit(serial, description, {});
}

Unit &Bench::addUnit(const std::string &serial, const std::string &description,
                     const std::vector<uint8_t> &eeprom, const std::string &port)
{
    // One step under the lock: a thread listing the bench meets the unit
    // only with its EEPROM already in place.
    std::lock_guard lock(mutex_);
    Converter &c = addConverter(kKx40Id, serial, description, port);
    c.unit = std::make_unique<Unit>();
    // The EEPROM is filled before attach and power-on, so the unit powers up with its contents in
    // place.
    c.unit->fillEeprom(eeprom);
    c.unit->attach(&c);
    c.unit->powerOn(nowNs());
    return *c.unit;
}

Converter *Bench::find(const std::string &serial)
{
    std::lock_guard lock(mutex_);
    for (auto &c : converters_)
        if (c->serial == serial)
            return c.get();
    return nullptr;
}

Unit &Bench::unit(const std::string &serial)
{
    // find takes the lock itself, so the unit reference is returned after the lock is released.
    Converter *c = find(serial);
    if (!c || !c->unit)
        throw std::out_of_range("no simulated unit " + serial);
    // An unknown serial throws, and so does a converter without a unit.
    return *c->unit;
}

void Bench::unplug(const std::string &serial)
{
    std::lock_guard lock(mutex_);
    if (Converter *c = find(serial)) {
        // open_ is left as it is, and live() refuses the handle through plugged_ instead. Bytes in
        // flight and bytes received are discarded.
        c->plugged_ = false;
        c->inFlight_.clear();
        c->rx_.clear();
    }
}

bool Bench::plug(const std::string &serial, const std::string &port)
{
    std::lock_guard lock(mutex_);
    Converter *c = find(serial);
    // A converter that is already plugged succeeds only when no port is given or the port is its
    // own. An unknown serial fails.
    if (!c || c->plugged_)
        return c != nullptr && (port.empty() || port == c->port_);
    const std::string to = port.empty() ? c->port_ : port;
    uint8_t bus = 0;
    std::vector<uint8_t> path;
    // A bad port, or one held by another plugged converter, leaves the converter unplugged.
    if (!parseUsbPort(to, bus, path) || portTaken(to, c))
        return false;
    c->port_ = to;
    c->portBus_ = bus;
    c->portPath_ = path;
    // A fresh USB attach: the chip starts with bit-bang off, its power-up
    // latency timer, no event character and no open handle (the host's old handle stays dead);
    // the unit powers up into its application.
    c->plugged_ = true;
    // The new attach count is what makes handles opened before the unplug fail in live().
    attachUsb(*c);
    c->open_ = false;
    c->bitbang_ = false;
    c->cbusMask_ = 0;
    c->dtr_ = false;
    c->rts_ = false;
    c->latencyMs_ = 16;
    c->eventCharOn_ = false;
    if (c->unit)
        c->unit->powerOn(nowNs());
    return true;
}

void Bench::clearFaults()
{
    std::lock_guard lock(mutex_);
    for (auto &c : converters_) {
        c->faults.clear();
        if (c->unit) {
            c->unit->faults.clear();
            c->unit->syncIgnored = 0;
            c->unit->outputFilter = nullptr;
        }
    }
}

void Bench::setClock(Clock clock)
{
    std::lock_guard lock(mutex_);
    if (clock == clock_)
        return;
    // now is read under the clock in force. Going to Real sets realEpoch_ so that nowNs continues
    // from it. Going to Virtual stores it in virtualNow_. Neither direction makes time jump.
    const int64_t now = nowNs();
    if (clock == Clock::Real)
        realEpoch_ = steadyNs() - now; // time goes on from where it stood
    else
        virtualNow_ = now;
    clock_ = clock;
}

void Bench::setLineTiming(bool on)
{
    // This is set without the bench mutex.
    lineTiming_ = on;
}

int64_t Bench::nowNs() const
{
    if (clock_ == Clock::Virtual)
        return virtualNow_;
    return steadyNs() - realEpoch_;
}

void Bench::waitUntil(int64_t t)
{
    if (clock_ == Clock::Virtual) {
        // Only forward: several threads each move it to their own deadline.
        int64_t now = virtualNow_.load();
        // On failure compare_exchange_weak reloads now, so the loop ends once virtualNow_ reaches
        // t, whether this thread or another moved it there.
        while (now < t && !virtualNow_.compare_exchange_weak(now, t)) {
        }
        return;
    }
    // Windows' sleeps may end a little before their time (the timer tick):
    // sleep again for what is left.
    for (int64_t now = nowNs(); now < t; now = nowNs())
        std::this_thread::sleep_for(std::chrono::nanoseconds(t - now));
}

void Bench::sleepMs(unsigned ms)
{
    // On the virtual clock this returns at once, with the clock moved ms forward.
    waitUntil(nowNs() + int64_t(ms) * kNsPerMs);
}

int64_t Bench::charTimeNs(uint32_t baud) const
{
    if (!lineTiming_ || baud == 0)
        return 0;
    // Eleven bits per character: at 9600 baud, 11000000000 / 9600 gives 1145833 ns, about 1.15 ms.
    return int64_t(11) * 1000000000 / baud; // start, 8 data, parity or second stop, stop
}

void Bench::record(Event e)
{
    std::lock_guard lock(mutex_);
    // The time stamp is taken under the lock, so events are stamped in the order they enter the
    // transcript.
    e.timeNs = nowNs();
    transcript.add(std::move(e));
}

void Bench::keepTranscript(size_t newest)
{
    std::lock_guard lock(mutex_);
    transcript.keep(newest);
}

// ---------------------------------------------------------------------------
// Demo bench

void buildDemoBench(Bench &bench)
{
    // PGN mode, all DIP switches ON, firmware 4.8.
    Unit &pgn = bench.addUnit("KX4A0001", "KX40",
                              {0x48, 0x00, 0x00, 0x00, 0x01, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3});
    // The unit's flash must be at least 0x3000 bytes for this fill.
    std::fill(pgn.flash.begin(), pgn.flash.begin() + 0x3000, uint8_t(0x00));

    // HWT mode; its DIP switches impose settings.
    Unit &hwt = bench.addUnit("KX4A0002", "KX40",
                              {0x47, 0x00, 0x00, 0x35, 0x00, 13, 0, 1, 22, 31, 41, 51, 21, 31, 48, 1});
    std::fill(hwt.flash.begin(), hwt.flash.begin() + 0x3000, uint8_t(0x00));

    // Erased EEPROM and no firmware.
    bench.addUnit("KX4A0003", "KX40");

    // Same vendor, another product: not a KX40.
    bench.addConverter(0x04036001, "FT5XK2QJ", "USB Serial Converter");
}

} // namespace kx40::sim
