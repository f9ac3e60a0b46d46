// The bench of simulated converters: clock, transcript and the converters'
// receive side.

#include "sim.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kx40::sim {

// ---------------------------------------------------------------------------
// Transcript

std::vector<Event> Transcript::calls(const std::string &name) const
{
    std::vector<Event> out;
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

void Converter::deliver(uint8_t c, int64_t at, const Framing &sender)
{
    if (!plugged_ || !open_)
        return; // nobody reads the chip: the character is gone
    inFlight_.push_back({c, at, sender});
}

void Converter::cancelAfter(int64_t t)
{
    inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                   [t](const RxByte &b) { return b.at > t; }),
                    inFlight_.end());
}

ConverterFault *Converter::strike(ConverterFaultKind kind)
{
    for (ConverterFault &f : faults) {
        const bool writeKind = kind == ConverterFaultKind::PartialWrite;
        const bool matches =
            f.kind == kind ||
            (writeKind && (f.kind == ConverterFaultKind::ZeroWrite ||
                           f.kind == ConverterFaultKind::FailWrite ||
                           f.kind == ConverterFaultKind::UnplugOnWrite));
        if (!matches)
            continue;
        const int hit = f.hits++;
        if (hit >= f.skip && (f.times < 0 || hit < f.skip + f.times))
            return &f;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Bench

Bench &Bench::instance()
{
    static Bench bench;
    return bench;
}

void Bench::reset()
{
    converters_.clear();
    transcript.clear();
    ++generation_;
    failCreateDeviceList = false;
    failGetDeviceList = false;
    clock_ = Clock::Virtual;
    lineTiming_ = true;
    virtualNow_ = 0;
}

Converter &Bench::addConverter(uint32_t id, const std::string &serial,
                               const std::string &description)
{
    auto c = std::make_unique<Converter>();
    c->id = id;
    c->serial = serial;
    c->description = description;
    converters_.push_back(std::move(c));
    return *converters_.back();
}

Unit &Bench::addUnit(const std::string &serial, const std::string &description)
{
    Converter &c = addConverter(kKx40Id, serial, description);
    c.unit = std::make_unique<Unit>();
    c.unit->conv_ = &c;
    c.unit->powerOn(nowNs());
    return *c.unit;
}

Converter *Bench::find(const std::string &serial)
{
    for (auto &c : converters_)
        if (c->serial == serial)
            return c.get();
    return nullptr;
}

Unit &Bench::unit(const std::string &serial)
{
    Converter *c = find(serial);
    if (!c || !c->unit)
        throw std::out_of_range("no simulated unit " + serial);
    return *c->unit;
}

void Bench::unplug(const std::string &serial)
{
    if (Converter *c = find(serial)) {
        c->plugged_ = false;
        c->inFlight_.clear();
        c->rx_.clear();
    }
}

void Bench::plug(const std::string &serial)
{
    Converter *c = find(serial);
    if (!c || c->plugged_)
        return;
    // A fresh USB attach: the chip starts with bit-bang off and no open handle
    // (the host's old handle stays dead); the unit powers up into its application.
    c->plugged_ = true;
    ++c->attach_;
    c->open_ = false;
    c->bitbang_ = false;
    c->cbusMask_ = 0;
    c->dtr_ = false;
    if (c->unit)
        c->unit->powerOn(nowNs());
}

void Bench::clearFaults()
{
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
    if (clock == clock_)
        return;
    const int64_t now = nowNs();
    clock_ = clock;
    if (clock == Clock::Real) {
        const int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
        realEpoch_ = steady - now; // time goes on from where it stood
    } else {
        virtualNow_ = now;
    }
}

void Bench::setLineTiming(bool on)
{
    lineTiming_ = on;
}

int64_t Bench::nowNs() const
{
    if (clock_ == Clock::Virtual)
        return virtualNow_;
    const int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    return steady - realEpoch_;
}

void Bench::waitUntil(int64_t t)
{
    if (clock_ == Clock::Virtual) {
        virtualNow_ = std::max(virtualNow_, t);
        return;
    }
    const int64_t now = nowNs();
    if (t > now)
        std::this_thread::sleep_for(std::chrono::nanoseconds(t - now));
}

void Bench::sleepMs(unsigned ms)
{
    waitUntil(nowNs() + int64_t(ms) * kNsPerMs);
}

int64_t Bench::charTimeNs(uint32_t baud) const
{
    if (!lineTiming_ || baud == 0)
        return 0;
    return int64_t(11) * 1000000000 / baud; // start, 8 data, parity or second stop, stop
}

void Bench::record(Event e)
{
    e.timeNs = nowNs();
    transcript.events.push_back(std::move(e));
}

// ---------------------------------------------------------------------------
// Demo bench

void buildDemoBench(Bench &bench)
{
    // PGN mode, all DIP switches ON, firmware 4.8.
    Unit &pgn = bench.addUnit("KX4A0001", "KX40");
    pgn.fillEeprom({0x48, 0x00, 0x00, 0x00, 0x01, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3});
    std::fill(pgn.flash.begin(), pgn.flash.begin() + 0x3000, uint8_t(0x00));

    // HWT mode; its DIP switches impose settings.
    Unit &hwt = bench.addUnit("KX4A0002", "KX40");
    hwt.fillEeprom({0x47, 0x00, 0x00, 0x35, 0x00, 13, 0, 1, 22, 31, 41, 51, 21, 31, 48, 1});
    std::fill(hwt.flash.begin(), hwt.flash.begin() + 0x3000, uint8_t(0x00));

    // Erased EEPROM and no firmware.
    bench.addUnit("KX4A0003", "KX40");

    // Same vendor, another product: not a KX40.
    bench.addConverter(0x04036001, "FT5XK2QJ", "USB Serial Converter");
}

} // namespace kx40::sim
