// Update over USB: the full 64 KB update through the shipped libftdi1 library,
// the real libftdi1 and libusb, on the emulated USB bus: an FT232R model with
// its latency timer, the line at 38400 baud and the simulated unit with its
// modelled erase and programming times behind it.  Prints the wall time, the
// line's bound (counted as in the Update section) and their ratio; then the
// same with the chip's event character set to the replies' last character.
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
#include <stdexcept>
#include <string>
#include <vector>

using namespace kx40;

namespace {

constexpr int kRuns = 3;
constexpr double kTargetRatio = 1.03;
constexpr uint8_t kLineFeed = 0x0A; // every reply of the bootloader ends CR LF
const char kSerial[] = "KX4U0001";


struct Series {
    std::vector<double> walls, bounds, ratios;
};

// Three updates on one open link, as the main window leaves it open.
bool runSeries(const char *name, bool eventChar, const std::vector<uint8_t> &file,
               const std::vector<uint8_t> &expected, Series &out)
{
    usbemu::Bus bus({.lineTiming = true, .latencyTimer = true});
    usbemu::Chip &chip = bus.add({.serial = kSerial});
    sim::Unit &unit = *chip.unit();
    CUnitSession session;
    if (!session.open(kSerial)) {
        std::printf("  %s: can't open %s on the emulated bus\n", name, kSerial);
        return false;
    }
    if (eventChar)
        chip.setEventChar(true, kLineFeed);

    for (int run = 1; run <= kRuns; ++run) {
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
        const bench::LineBound b = bench::countLine(transcript, unit);
        const bool good = ok && std::equal(expected.begin(), expected.end(), unit.flash.begin()) &&
                          unit.bsb == 0 && unit.bljb == 0 &&
                          unit.state() == sim::UnitState::Application && b.complete &&
                          chip.lostCharacters() == 0;
        if (!good) {
            std::printf("  %s, run %d: the update did not succeed: %s\n", name, run,
                        why.empty() ? "wrong flash, fuses or line" : why.c_str());
            return false;
        }
        out.walls.push_back(wall);
        out.bounds.push_back(b.boundMs());
        out.ratios.push_back(wall / b.boundMs());
        std::printf("  %s, run %d: wall %.0f ms, bound %.0f ms, wall / bound %.4f; the %zu replies'"
                    " ends waited %.0f ms in all in the chip\n",
                    name, run, wall, b.boundMs(), wall / b.boundMs(), replies, heldMs);
        if (run == kRuns && !eventChar)
            std::printf("  bound of one update, from the chip's transcript:\n%s",
                        bench::describe(b, "    ").c_str());
    }
    session.close();
    return true;
}

void summary(const char *name, const Series &s)
{
    const double ratio = bench::median(s.ratios);
    std::printf("  %s: wall (median of %d) %.0f ms; bound %.0f ms; wall / bound %.4f (target <="
                " %.2f): %s\n",
                name, kRuns, bench::median(s.walls), bench::median(s.bounds), ratio, kTargetRatio,
                ratio <= kTargetRatio ? "met" : "MISSED");
}

} // namespace

int main()
{
    std::vector<uint8_t> expected, file;
    std::string why;
    if (!kx40::testdata::fullFirmware(expected, file, why)) {
        std::printf("usb update: can't build the update file: %s\n", why.c_str());
        return 1;
    }
    std::printf("Update over USB: full 64 KB flash update (4 segments x 0x%zX bytes + headers,"
                " %zu-byte file)\n  through kx40-d2xx-ftdi, libftdi1 and libusb on an emulated"
                " FT232R (umockdev), real clock,\n  38400 baud, chip latency timer as the library"
                " sets it (2 ms), simulated unit with its device times\n",
                kxu::kCodeAreaSize, file.size());
    Series plain, event;
    try {
        if (!runSeries("latency timer 2 ms", false, file, expected, plain) ||
            !runSeries("event character LF", true, file, expected, event))
            return 1;
    } catch (const std::exception &e) {
        std::printf("usb update: %s\n", e.what());
        return 1;
    }
    summary("latency timer 2 ms", plain);
    summary("with the event character (LF) on the chip", event);
    return 0;
}
