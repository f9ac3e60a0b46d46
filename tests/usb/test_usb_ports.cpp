// Where a converter is plugged in, as the shipped kx40-d2xx-ftdi library reads
// it through the real libusb from sysfs: converters behind hubs on the
// emulated bus, their LocId and the "location" `kx40 list --json` shows.

#include "d2xx.h"
#include "usb_emu.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kx40;
using usbemu::Bus;
using usbemu::Chip;

namespace {

constexpr DWORD kOpenFlags = FT_FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;

// Serial number -> LocId, from a fresh device list.
std::map<std::string, DWORD> locIds()
{
    DWORD n = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n);
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &n), FT_OK);
    std::map<std::string, DWORD> out;
    for (DWORD i = 0; i < n; ++i)
        out[nodes[i].SerialNumber] = nodes[i].LocId;
    return out;
}

FT_HANDLE openSerial(const char *serial)
{
    return FT_W32_CreateFile(serial, FT_GENERIC_READ | FT_GENERIC_WRITE, 0, nullptr,
                             FT_OPEN_EXISTING, kOpenFlags, nullptr);
}

struct Placed {
    const char *serial;
    const char *port; // as the test plugs it in; "" the bus's next free port
    const char *location; // as sysfs names it
    DWORD locId;
};

// Behind one hub, two in a row, a root hub's own port, the default place,
// and one whose port number does not fit a digit (no LocId, but listed).
const Placed kPlaced[] = {
    {"KX4U0001", "1-1.4", "1-1.4", 0x114},
    {"KX4U0002", "2-1.3.2", "2-1.3.2", 0x2132},
    {"KX4U0003", "3-2", "3-2", 0x32},
    {"KX4U0004", "", "1-1.1", 0x111},
    {"KX4U0005", "1-1.3.1.2.4.7.5", "1-1.3.1.2.4.7.5", 0x11312475},
    {"KX4U0006", "4-1.16", "", 0},
};

void plugAll(Bus &bus)
{
    for (const Placed &p : kPlaced)
        bus.add({.serial = p.serial, .withUnit = false, .port = p.port});
}

} // namespace

// libusb finds each converter's parent hubs up to the root hub in sysfs, and
// so the port path the library packs, one hex digit a level, bus first.
TEST(UsbPorts, LocIdIsThePortPathFromSysfs)
{
    Bus bus;
    plugAll(bus);
    const auto ids = locIds();
    ASSERT_EQ(ids.size(), std::size(kPlaced)); // the hubs are not converters
    for (const Placed &p : kPlaced) {
        SCOPED_TRACE(p.serial);
        ASSERT_EQ(ids.count(p.serial), 1u);
        EXPECT_EQ(ids.at(p.serial), p.locId) << std::hex << ids.at(p.serial);
    }
    // A port a converter or a hub takes is refused.
    for (const char *taken : {"1-1.4", "1-1", "2-1.3", "1-1.4.1", "1-x"})
        EXPECT_THROW(bus.add({.serial = "KX4U0009", .withUnit = false, .port = taken}),
                     std::invalid_argument)
            << taken;
}

// Pulled out and plugged into the same port, a converter comes back at
// another USB address with the same LocId; the handle of its first attach
// stays dead, a new open works.
TEST(UsbPorts, AReplugKeepsTheLocIdAndTakesANewAddress)
{
    Bus bus;
    Chip &conv = bus.add({.serial = "KX4U0001", .port = "1-1.4"});
    Chip &other = bus.add({.serial = "KX4U0002", .port = "1-1.2"});
    FT_HANDLE h = openSerial("KX4U0001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);
    const int before = conv.address();
    EXPECT_EQ(locIds().at("KX4U0001"), 0x114u);

    bus.unplug(conv);
    EXPECT_EQ(locIds().count("KX4U0001"), 0u);
    bus.replug(conv);
    EXPECT_NE(conv.address(), before);
    EXPECT_GT(conv.address(), other.address()); // the kernel counts attaches up
    const auto ids = locIds();
    EXPECT_EQ(ids.at("KX4U0001"), 0x114u);
    EXPECT_EQ(ids.at("KX4U0002"), 0x112u);
    EXPECT_EQ(conv.eventChar(), -1); // powered up afresh

    DWORD n = 0;
    EXPECT_FALSE(FT_W32_WriteFile(h, "U", 1, &n, nullptr));
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(FT_W32_CloseHandle(h));
    FT_HANDLE again = openSerial("KX4U0001");
    ASSERT_NE(again, FT_W32_INVALID_HANDLE);
    EXPECT_EQ(conv.eventChar(), 0x0A);
    EXPECT_TRUE(FT_W32_WriteFile(again, "U", 1, &n, nullptr));
    EXPECT_EQ(conv.hostSent(), "U");
    EXPECT_TRUE(FT_W32_CloseHandle(again));
}

// The program itself on the emulated bus: `kx40 list --json` names each
// converter's port, null where it cannot be packed.
TEST(UsbPorts, KxListShowsTheLocation)
{
    Bus bus;
    plugAll(bus);
    // The child inherits the preload and the test bed's place from this process.
    FILE *p = popen(KX40_CLI " list --json </dev/null", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, got);
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    const auto units = nlohmann::json::parse(out);
    ASSERT_EQ(units.size(), std::size(kPlaced)) << out;
    std::map<std::string, nlohmann::json> bySerial;
    for (const auto &u : units)
        bySerial[u["serial"].get<std::string>()] = u["location"];
    for (const Placed &p : kPlaced) {
        SCOPED_TRACE(p.serial);
        ASSERT_EQ(bySerial.count(p.serial), 1u) << out;
        if (*p.location)
            EXPECT_EQ(bySerial[p.serial], std::string(p.location));
        else
            EXPECT_TRUE(bySerial[p.serial].is_null());
    }
}
