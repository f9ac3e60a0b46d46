#include "unit_wire.h"

namespace kx40::sim {

void UnitWire::attach(Converter &c)
{
    c.open_ = true;
}

void UnitWire::hostChar(Converter &c, uint8_t ch, int64_t atNs, const Framing &framing)
{
    if (c.unit && c.plugged_)
        c.unit->receive(ch, atNs, framing);
}

void UnitWire::lines(Converter &c, bool bitbang, uint8_t mask, int64_t nowNs)
{
    c.bitbang_ = bitbang;
    c.cbusMask_ = bitbang ? mask : 0;
    if (c.unit)
        c.unit->onLines(bitbang, c.cbusMask_, nowNs);
}

std::vector<RxByte> UnitWire::output(Converter &c, int64_t untilNs)
{
    std::vector<RxByte> out;
    while (!c.inFlight_.empty() && c.inFlight_.front().at <= untilNs) {
        out.push_back(c.inFlight_.front());
        c.inFlight_.pop_front();
    }
    return out;
}

} // namespace kx40::sim
