// Update over USB: the full 64 KB update through the shipped libftdi1 library,
// the real libftdi1 and libusb, on the emulated USB bus: an FT232R model with
// its latency timer, the line at 38400 baud and the simulated unit with its
// modelled erase and programming times behind it.  Prints the wall time, the
// line's bound (counted as in the Update section) and their ratio: first the
// median ratio of the library as shipped (2 ms latency timer and LF as the
// chip's event character), then the same with the latency timer alone.
//
// Runs with libumockdev-preload.so.0 preloaded (make bench does that).

#include "IspLoader.h"
#include "KxuPack.h"
#include "full_firmware.h"
#include "LineBound.h"
#include "SerialLink.h"
#include "UnitSession.h"
#include "usb_emu.h"
#include "usb_update.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kx40;

namespace {

constexpr int kRuns = 3;
constexpr double kTargetRatio = 1.01;
constexpr uint8_t kLineFeed = 0x0A; // every reply of the bootloader ends CR LF
const char kSerial[] = "KX4U0001";

struct Series {
    const char *name;
    bool eventChar; // the chip keeps the event character the library set
    std::vector<double> walls, bounds, ratios;
    double median() const { return bench::median(ratios); }
};

// One update on the open link, as the main window leaves it open; its line
// for the report goes to `log`.
bool runOnce(CUnitSession &session, usbemu::Chip &chip, Series &s, int run,
             const std::vector<uint8_t> &file, const std::vector<uint8_t> &expected,
             std::string &log, bench::LineBound &bound)
{
    sim::Unit &unit = *chip.unit();
    std::fill(unit.flash.begin(), unit.flash.end(), uint8_t(0x11)); // the old firmware
    unit.bsb = unit.bljb = 0xFF;
    chip.clearEvents();

    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = usbemu::runUpdate(session, file, why);
    const auto t1 = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double, std::milli>(t1 - t0).count();

    const std::vector<usbemu::ChipEvent> events = chip.events();
    const sim::Transcript transcript = usbemu::transcriptOf(events);
    // How long the ends of the replies (they end in LF) waited in the chip
    // for the host: the latency timer's hold plus the host's own turnaround.
    double heldMs = 0;
    size_t replies = 0;
    for (const usbemu::ChipEvent &e : events) {
        if (e.kind == usbemu::ChipEvent::BulkIn && !e.data.empty() &&
            uint8_t(e.data.back()) == kLineFeed) {
            heldMs += double(e.heldNs) / 1e6;
            ++replies;
        }
    }
    bound = bench::countLine(transcript, unit);
    const bool good = ok && std::equal(expected.begin(), expected.end(), unit.flash.begin()) &&
                      unit.bsb == 0 && unit.bljb == 0 &&
                      unit.state() == sim::UnitState::Application && bound.complete &&
                      chip.lostCharacters() == 0;
    if (!good) {
        std::printf("Update over USB: %s, run %d: the update did not succeed: %s\n", s.name, run,
                    why.empty() ? "wrong flash, fuses or line" : why.c_str());
        return false;
    }
    s.walls.push_back(wall);
    s.bounds.push_back(bound.boundMs());
    s.ratios.push_back(wall / bound.boundMs());
    char line[320];
    std::snprintf(line, sizeof line,
                  "  %s, run %d: wall %.0f ms, bound %.0f ms, wall / bound %.4f; the %zu replies'"
                  " ends waited %.0f ms in all in the chip\n",
                  s.name, run, wall, bound.boundMs(), wall / bound.boundMs(), replies, heldMs);
    log.append(line);
    return true;
}

// The system's 1-minute load average: the host's turnaround is real time on
// a shared machine, so the figures are read next to it.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

std::string summary(const Series &s)
{
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s: wall (median of %d) %.0f ms; bound %.0f ms; wall / bound %.4f", s.name,
                  kRuns, bench::median(s.walls), bench::median(s.bounds), s.median());
    return line;
}

} // namespace

int main()
{
    std::vector<uint8_t> expected, file;
    std::string why;
    if (!kx40::testdata::fullFirmware(expected, file, why)) {
        std::printf("Update over USB: can't build the update file: %s\n", why.c_str());
        return 1;
    }
    // Both series on one bus and one open link, their runs taking turns, so
    // that what else the machine does falls on both alike.  The library as
    // shipped sets the event character at open; the other series turns it
    // off on the chip for its runs and leaves the 2 ms timer alone.
    Series shipped{"library as shipped (latency timer 2 ms, event character LF)", true, {}, {}, {}};
    Series plain{"latency timer 2 ms alone (no event character)", false, {}, {}, {}};
    std::string log;
    bench::LineBound bound;
    const std::string loadBefore = loadAverage();
    try {
        usbemu::Bus bus({.lineTiming = true, .latencyTimer = true});
        usbemu::Chip &chip = bus.add({.serial = kSerial});
        CUnitSession session;
        if (!session.open(kSerial)) {
            std::printf("Update over USB: can't open %s on the emulated bus\n", kSerial);
            return 1;
        }
        const int set = chip.eventChar();
        if (set != kLineFeed) {
            std::printf("Update over USB: the library set the event character %d, not LF\n", set);
            return 1;
        }
        for (int run = 1; run <= kRuns; ++run) {
            for (Series *s : {&shipped, &plain}) {
                chip.setEventChar(s->eventChar, uint8_t(set));
                if (!runOnce(session, chip, *s, run, file, expected, log, bound))
                    return 1;
            }
        }
        session.close();
    } catch (const std::exception &e) {
        std::printf("Update over USB: %s\n", e.what());
        return 1;
    }
    const double ratio = shipped.median();
    std::printf("Update over USB: wall / bound %.4f (median of %d, %s; target <= %.2f): %s\n",
                ratio, kRuns, shipped.name, kTargetRatio, ratio <= kTargetRatio ? "met" : "MISSED");
    std::printf("  full 64 KB flash update (4 segments x 0x%zX bytes + headers, %zu-byte file)\n"
                "  through kx40-d2xx-ftdi, libftdi1 and libusb on an emulated FT232R (umockdev),"
                " real clock,\n  38400 baud, simulated unit with its device times; load average"
                " %s before, %s after\n",
                kxu::kCodeAreaSize, file.size(), loadBefore.c_str(), loadAverage().c_str());
    std::printf("  %s\n  %s\n", summary(shipped).c_str(), summary(plain).c_str());
    std::printf("%s  bound of one update, from the chip's transcript:\n%s", log.c_str(),
                bench::describe(bound, "    ").c_str());
    return 0;
}
