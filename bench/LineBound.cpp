/*
 * Turns a simulated transcript into a LineBound in two passes. The first pass opens an exchange
 * for each non-empty host write, credits every later read to the newest exchange and counts reset
 * patterns from bit-mode calls. The second pass splits each exchange's received characters into
 * echo and reply, adds device time through deviceMs and fixed protocol waits per reset pattern and
 * start-application record. describe turns the result into text, and median is a separate helper
 * for the benchmark programs.
 */
#include "LineBound.h"

#include <algorithm>
#include <cstdio>

namespace kx40::bench {
namespace {

constexpr uint32_t kBaud = 38400;
constexpr int kBitsPerChar = 11; // start, 8 data, parity or second stop, stop

// Reads two uppercase hex digits at `at` as one byte, e.g. "1F" gives 31; a short string,
// lowercase or any other character gives -1, which none of the caller's comparisons match.
int hexByte(const std::string &s, size_t at)
{
    if (at + 2 > s.size())
        return -1;
    int v = 0;
    for (size_t i = at; i < at + 2; ++i) {
        const char c = s[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// The unit's busy time after the record's last character, as the simulated
// unit models it.
double deviceMs(const std::string &record, const sim::Unit &unit)
{
    if (record.empty() || record[0] != ':')
        return 0;
    // Fields are read at fixed offsets after the colon: count at 1, type at 7, data bytes at 9 and
    // 11; a record too short for a field gets -1 there.
    const int count = hexByte(record, 1);
    const int type = hexByte(record, 7);
    const int first = hexByte(record, 9);
    const int second = hexByte(record, 11);
    switch (type) {
    case 0x00: return unit.flashBlockMs;
    // The time scales with the count, e.g. a count of 4 at 5 ms a byte gives 20 ms; a count of -1
    // gives 0 through max.
    case 0x07: return double(unit.eepromByteMs) * std::max(count, 0);
    case 0x03:
        if (count == 1 && first == 0x07)
            return unit.eraseMs;
        if (count == 3 && ((first == 0x06 && second == 0x00) || (first == 0x0A && second == 0x04)))
            return unit.fuseMs;
        return 0;
    default: return 0;
    }
}

// Only an exact match of the whole record counts; each one adds kStartApplicationMs to the waits.
bool isStartApplication(const std::string &record)
{
    return record == ":0400000303010000F5";
}

} // namespace

LineBound countLine(const sim::Transcript &transcript, const sim::Unit &unit, size_t from)
{
    LineBound b;
    // 11 bits × 1000 / 38400 ≈ 0.2865 ms per character.
    b.charMs = double(kBitsPerChar) * 1000.0 / kBaud;

    struct Exchange {
        std::string record;
        size_t received = 0;
    };
    std::vector<Exchange> exchanges;
    bool resetHeld = false;
    // Events before `from` are skipped, so a caller can count only what followed a known point in
    // the transcript.
    for (size_t i = from; i < transcript.events.size(); ++i) {
        const sim::Event &e = transcript.events[i];
        if (e.call == "FT_W32_WriteFile" && !e.data.empty()) {
            exchanges.push_back({e.data, 0});
        } else if (e.call == "FT_W32_ReadFile" && !exchanges.empty()) {
            exchanges.back().received += e.data.size();
        } else if (e.call == "FT_SetBitMode" && e.result == 0 && e.args.size() >= 2) {
            // Line 1 driven high holds the controller in reset: each time it
            // goes there a reset pattern begins.
            const bool held = e.args[1] == 0x20 && (e.args[0] & 0x22) == 0x22;
            // Counted only on the change into the held state: repeated held calls make one
            // pattern, and a failed call leaves the state as it was.
            if (held && !resetHeld)
                ++b.resetPatterns;
            resetHeld = held;
        }
    }

    double deviceTotal = 0;
    for (const Exchange &x : exchanges) {
        const size_t sent = x.record.size();
        // The first `sent` received characters are the echo and the rest the reply; e.g. 19 sent
        // and 25 received give echo 19, reply 6, while 12 received give echo 12, reply 0 and mark
        // the bound incomplete.
        const size_t echo = std::min(sent, x.received);
        const size_t reply = x.received - echo;
        if (x.received < sent)
            b.complete = false;
        b.sent += sent;
        b.echoed += echo;
        b.replied += reply;
        const double device = deviceMs(x.record, unit);
        // The last echo character and the device's work run side by side.
        if (device > b.charMs)
            deviceTotal += device;
        else
            ++b.criticalChars;
        // Together with the branch above this is max(T, device time) plus the full send and reply,
        // e.g. 19 sent and 6 replied with no device time give 26 characters.
        b.criticalChars += sent + reply;
        if (isStartApplication(x.record))
            ++b.applicationStarts;
    }
    b.exchanges = exchanges.size();
    // 26 characters × 0.2865 ms ≈ 7.45 ms.
    b.lineMs = double(b.criticalChars) * b.charMs;
    b.deviceMs = deviceTotal;
    // E.g. one reset pattern and one start give 55 + 100 = 155 ms.
    b.waitsMs = double(b.resetPatterns) * kResetPatternMs +
                double(b.applicationStarts) * kStartApplicationMs;
    return b;
}

std::string describe(const LineBound &b, const std::string &indent)
{
    // Each line is built in this 512-byte buffer; a line longer than 511 characters would be cut
    // short.
    char buf[512];
    std::string out;
    std::snprintf(buf, sizeof buf,
                  "%sline: %zu exchanges; %zu characters sent, %zu echoed, %zu in replies\n",
                  indent.c_str(), b.exchanges, b.sent, b.echoed, b.replied);
    out += buf;
    std::snprintf(buf, sizeof buf,
                  "%s      the echo overlaps the send: %zu characters on the critical path"
                  " x %.4f ms = %.2f ms\n",
                  indent.c_str(), b.criticalChars, b.charMs, b.lineMs);
    out += buf;
    // This line appears only when some exchange's device time was longer than one character.
    if (b.deviceMs > 0) {
        std::snprintf(buf, sizeof buf, "%sdevice: %.2f ms (modelled erase and programming times)\n",
                      indent.c_str(), b.deviceMs);
        out += buf;
    }
    std::snprintf(buf, sizeof buf,
                  "%swaits: %zu reset pattern(s) x %.0f ms + %zu start-application pause(s) x"
                  " %.0f ms = %.0f ms\n",
                  indent.c_str(), b.resetPatterns, kResetPatternMs, b.applicationStarts,
                  kStartApplicationMs, b.waitsMs);
    out += buf;
    std::snprintf(buf, sizeof buf, "%sbound: %.2f ms\n", indent.c_str(), b.boundMs());
    out += buf;
    return out;
}

// The vector is taken by value, so sorting leaves the caller's samples untouched; an even count
// averages the middle two, e.g. {3, 1, 4, 2} gives 2.5, and an empty vector gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace kx40::bench
