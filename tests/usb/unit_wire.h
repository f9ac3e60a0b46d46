#pragma once

// The one place that drives a simulated unit from outside the bench's FT_
// functions: characters from the host with their framing and time, the CBUS
// lines, and what the unit sends back.  A change in the simulator's insides
// touches this file only.

#include "sim.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kx40::sim {

struct UnitWire {
    // Wires a converter's unit to the emulated chip: what the unit sends is
    // kept until the chip takes it.
    static void attach(Converter &c);
    static void hostChar(Converter &c, uint8_t ch, int64_t atNs, const Framing &framing);
    static void lines(Converter &c, bool bitbang, uint8_t mask, int64_t nowNs);
    // What the unit sent that has reached the chip's pin by `untilNs`.
    static std::vector<RxByte> output(Converter &c, int64_t untilNs);
    // When the first of the unit's characters still on their way for which
    // `pick` says yes reaches the chip's pin (INT64_MAX: none does).  `pick`
    // sees them in order.
    static int64_t firstArrival(Converter &c, const std::function<bool(const RxByte &)> &pick);
    // The unit pulled its converter out (a fault on demand).
    static bool pulled(const Converter &c) { return !c.plugged(); }
};

} // namespace kx40::sim
