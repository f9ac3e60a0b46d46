/*
 * Joins each emulated converter to its simulated unit. Host characters and CBUS changes are passed
 * straight to the unit, while bytes the unit sends wait per converter in a ChipLine with their
 * arrival time and framing. The chip model drains them by time with output, or asks firstArrival
 * for the earliest matching one. A converter's queue exists only once attach has run; g_mutex
 * guards the map of lines.
 */
#include "unit_wire.h"

#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace kx40::sim {

namespace {

// The line between a unit and the emulated chip: what the unit sends waits
// here, with its time and framing, until the chip's pin has it.
class ChipLine final : public UnitLine {
public:
    explicit ChipLine(Converter &c) : m_conv(c) {}

    void fromUnit(uint8_t c, int64_t atNs, const Framing &framing) override
    {
        // Bytes sent while the converter is unplugged are dropped, not queued.
        if (m_conv.plugged())
            m_out.push_back({c, atNs, framing});
    }
    void cancelAfter(int64_t atNs) override
    {
        // Pops only from the back, stopping at the first byte at or before atNs.
        while (!m_out.empty() && m_out.back().at > atNs)
            m_out.pop_back();
    }
    void unplugNow() override { Bench::instance().unplug(m_conv.serial); }
    int64_t charTimeNs(uint32_t baud) const override { return Bench::instance().charTimeNs(baud); }

    std::deque<RxByte> m_out;

private:
    Converter &m_conv;
};

std::mutex g_mutex;
std::map<const Converter *, std::unique_ptr<ChipLine>> g_lines;

ChipLine *lineOf(const Converter &c)
{
    const auto it = g_lines.find(&c);
    return it == g_lines.end() ? nullptr : it->second.get();
}

} // namespace

void UnitWire::attach(Converter &c)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto line = std::make_unique<ChipLine>(c);
    if (c.unit)
        c.unit->attach(line.get());
    // Replacing the entry destroys the old line and any bytes still queued in it.
    g_lines[&c] = std::move(line); // a converter at a reused address starts afresh
}

void UnitWire::hostChar(Converter &c, uint8_t ch, int64_t atNs, const Framing &framing)
{
    if (c.unit && c.plugged())
        c.unit->hostByte(ch, atNs, framing);
}

void UnitWire::lines(Converter &c, bool bitbang, uint8_t mask, int64_t nowNs)
{
    // With bit-bang off the unit is told mask 0, whatever mask was given.
    if (c.unit)
        c.unit->cbusChanged(bitbang, bitbang ? mask : 0, nowNs);
}

std::vector<RxByte> UnitWire::output(Converter &c, int64_t untilNs)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<RxByte> out;
    if (ChipLine *line = lineOf(c)) {
        // Takes bytes in queue order up to the first later one: at 5, 9 and 12 with untilNs 10, it
        // returns 5 and 9.
        while (!line->m_out.empty() && line->m_out.front().at <= untilNs) {
            out.push_back(line->m_out.front());
            line->m_out.pop_front();
        }
    }
    return out;
}

int64_t UnitWire::firstArrival(Converter &c, const std::function<bool(const RxByte &)> &pick)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (ChipLine *line = lineOf(c))
        for (const RxByte &b : line->m_out)
            if (pick(b))
                return b.at;
    // No line or no matching byte: nothing is due.
    return INT64_MAX;
}

} // namespace kx40::sim
