#pragma once

// What the serial line and the unit allow, counted from the simulated bench's
// transcript: the floor under any tool's time for the same exchanges.
//
// Each exchange is one host write and the reads that follow it.  The unit
// echoes every character as it arrives, so on a full-duplex line the echo
// overlaps the send and only its last character adds; the device's own time
// (programming, erasing) starts with that last character and the reply
// follows both.  Per exchange:
//
//     sent x T  +  max(T, device time)  +  reply x T        T = 11 bits / 38400 baud
//
// plus the host waits the protocol itself prescribes (the reset pattern, the
// pause after the start-application record).

#include "sim.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kx40::bench {

// Host waits fixed by the bootloader protocol, ms.
constexpr double kResetPatternMs = 5 + 10 + 5 + 5 + 30;
constexpr double kStartApplicationMs = 100;

struct LineBound {
    double charMs = 0;      // one character at 38400 baud, 11 bits
    size_t exchanges = 0;   // host writes, each awaiting its echo and reply
    size_t sent = 0;        // characters the host sent
    size_t echoed = 0;      // of the characters received, the echo
    size_t replied = 0;     // of the characters received, the replies
    size_t criticalChars = 0; // characters on the critical path
    double lineMs = 0;      // critical-path line time
    double deviceMs = 0;    // device time beyond the last echo character
    size_t resetPatterns = 0;
    size_t applicationStarts = 0;
    double waitsMs = 0;     // protocol-prescribed host waits
    bool complete = true;   // every exchange got at least its echo back
    double boundMs() const { return lineMs + deviceMs + waitsMs; }
    // The same with `periods` converter latency periods per exchange (a paper
    // figure: a real converter holds a short reply until its latency timer
    // runs out; the host reads the echo and the reply apart, so the echo's
    // tail may be held as well).
    double withLatencyMs(double periodMs, int periods = 1) const
    {
        return boundMs() + double(exchanges) * periods * periodMs;
    }
};

// Counts the transcript's events from index `from` on, with the device times
// modelled by `unit`.
LineBound countLine(const sim::Transcript &transcript, const sim::Unit &unit, size_t from = 0);

// Plain lines describing the bound, each starting with `indent`.
std::string describe(const LineBound &b, const std::string &indent);

double median(std::vector<double> v);

} // namespace kx40::bench
