// Lists the converters the D2XX library sees, which of them are KX40 units,
// and reads each unit's configuration image through its bootloader.
// Stands in for the main window until it exists.

#include "IspLoader.h"
#include "SerialLink.h"
#include "d2xx.h"

#ifdef KX40_SIM
#include "sim.h"
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Units are told apart from other converters only by this ID in the D2XX list; the serial numbers
// of the matching nodes are what showImage opens.
constexpr DWORD kKx40Id = 0x04038B2D;

// Opens one unit by serial number, enters its bootloader, reads the first 16 configuration bytes,
// prints them as hex pairs and then prints the time from just before entering to after leaving.
void showImage(const char *serial)
{
    CSerialLink link;
    CIspLoader loader;
    if (!link.open(serial)) {
        std::printf("  %s: Can't open KX40 unit!\n", serial);
        return;
    }
    loader.setLink(&link);
    const auto t0 = std::chrono::steady_clock::now();
    uint8_t image[16] = {};
    if (!loader.enterBootloader()) {
        std::printf("  %s: the bootloader does not answer\n", serial);
    } else if (!loader.readIspData(image, 0, sizeof image)) {
        std::printf("  %s: Can't read configuration:\n    %s\n", serial, loader.lastError().c_str());
    } else {
        std::string hex;
        for (uint8_t b : image) {
            // Four bytes hold two hex digits, the trailing space and the terminator, e.g. 0x0A
            // becomes "0A ".
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X ", b);
            hex += pair;
        }
        std::printf("  %s: %s\n", serial, hex.c_str());
    }
    // Leaving is asked only while the loader reports a connection, so a failed enter or read that
    // dropped it gets no leave request.
    if (loader.isConnected())
        loader.leaveBootloader();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // An empty field padded to the serial's length lines the timing up under the hex, e.g. an
    // 8-character serial gives 8 spaces after the two-space indent.
    std::printf("  %*s  (%.0f ms in the bootloader)\n", int(std::char_traits<char>::length(serial)), "", ms);
    // The loader closes the link when it goes.
}

} // namespace

int main()
{
#ifdef KX40_SIM
    auto &bench = kx40::sim::Bench::instance();
    bench.setClock(kx40::sim::Bench::Clock::Real);
    kx40::sim::buildDemoBench(bench);
    std::printf("KX40 Config: simulated demo bench (real time, 38400 baud)\n\n");
#endif
    DWORD count = 0;
    // A failed count ends with the same message as an empty list, but with exit status 1.
    if (FT_CreateDeviceInfoList(&count) != FT_OK) {
        std::printf("No KX40 unit found!\n");
        return 1;
    }
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    // A failed fetch drops the count to zero, so the table has no rows and the run ends with "No
    // KX40 unit found!"; resize also trims the vector when the fetch reports fewer nodes than were
    // counted.
    if (count && FT_GetDeviceInfoList(nodes.data(), &count) != FT_OK)
        count = 0;
    nodes.resize(count);

    std::printf("%-12s %-18s %-28s %s\n", "ID", "Serial number", "Description", "KX40");
    std::vector<std::string> units;
    for (const auto &n : nodes) {
        std::printf("0x%08X   %-18s %-28s %s\n", n.ID, n.SerialNumber, n.Description,
                    n.ID == kKx40Id ? "yes" : "no");
        if (n.ID == kKx40Id)
            units.emplace_back(n.SerialNumber);
    }
    if (units.empty()) {
        std::printf("No KX40 unit found!\n");
        return 0;
    }
    std::printf("\nConfiguration images (EEPROM 0x0000-0x000F):\n");
    for (const std::string &serial : units)
        showImage(serial.c_str());
    return 0;
}
