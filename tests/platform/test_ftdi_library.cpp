// The built kx40-d2xx-ftdi library on this machine's real USB (or none):
// the list holds exactly the vendor's converters the system sees, opening a
// serial no converter has fails cleanly, and nothing crashes without USB.

#include "d2xx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Opening goes by serial number, so the string passed to FT_W32_CreateFile is taken as a
// converter's serial, not as a path.
constexpr DWORD kOpenFlags = FT_FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;

// The vendor's converters as sysfs shows them; none where there is no USB.
size_t convertersSeenBySystem()
{
    namespace fs = std::filesystem;
    // The error code stops a missing /sys/bus/usb/devices from throwing; the loop then runs zero
    // times and the count stays 0.
    std::error_code ec;
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
        std::ifstream vendor(entry.path() / "idVendor");
        std::string id;
        // An entry with no readable idVendor fails the read and is skipped, so only entries whose
        // vendor id reads 0403 are counted.
        if (vendor >> id && id == "0403")
            ++n;
    }
    return n;
}

TEST(FtdiLibrary, ListsExactlyTheConvertersOnTheBus)
{
    const size_t expected = convertersSeenBySystem();
    // The second round checks that another FT_CreateDeviceInfoList rebuilds the count instead of
    // adding to the first, e.g. 2 converters must give 2 both times, not 4.
    for (int round = 0; round < 2; ++round) { // a second look starts afresh
        // Seeding with 99 makes a call that leaves n unwritten fail the comparison, unless exactly
        // 99 converters are present.
        DWORD n = 99;
        ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        EXPECT_EQ(n, expected);

        // The one spare node past n, prefilled with 0xAB, shows whether the library wrote more
        // nodes than it counted.
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n + 1);
        std::memset(nodes.data(), 0xAB, nodes.size() * sizeof nodes[0]);
        DWORD got = 99;
        ASSERT_EQ(FT_GetDeviceInfoList(nodes.data(), &got), FT_OK);
        ASSERT_EQ(got, n);
        for (DWORD i = 0; i < got; ++i) {
            // The vendor id sits in the upper 16 bits of ID.
            EXPECT_EQ(nodes[i].ID >> 16, 0x0403u);
            // The 0xAB fill holds no zero byte, so a NUL inside each string buffer shows the
            // library terminated it within bounds.
            EXPECT_NE(std::memchr(nodes[i].SerialNumber, 0, sizeof nodes[i].SerialNumber), nullptr);
            EXPECT_NE(std::memchr(nodes[i].Description, 0, sizeof nodes[i].Description), nullptr);
        }
        EXPECT_EQ(reinterpret_cast<const unsigned char *>(&nodes[n])[0], 0xAB);
    }
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
}

TEST(FtdiLibrary, OpeningASerialNoConverterHasFailsCleanly)
{
    for (const char *serial : {"KX40NOSUCH", "", "ABCDEF"}) {
        SCOPED_TRACE(serial);
        FT_HANDLE h = FT_W32_CreateFile(serial, FT_GENERIC_READ | FT_GENERIC_WRITE, 0, nullptr,
                                        FT_OPEN_EXISTING, kOpenFlags, nullptr);
        EXPECT_EQ(h, FT_W32_INVALID_HANDLE);
    }
    EXPECT_EQ(FT_W32_CreateFile(nullptr, 0, 0, nullptr, FT_OPEN_EXISTING, kOpenFlags, nullptr),
              FT_W32_INVALID_HANDLE);
}

TEST(FtdiLibrary, EveryCallOnTheInvalidHandleFails)
{
    FT_HANDLE h = FT_W32_INVALID_HANDLE;
    unsigned char buf[4] = {};
    // 77 seeds both n and errors, so the later checks see that a failing call sets them to 0.
    DWORD n = 77;
    FTDCB dcb{};
    dcb.DCBlength = sizeof dcb;
    FTTIMEOUTS t{};
    DWORD errors = 77;

    EXPECT_FALSE(FT_W32_ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(FT_W32_WriteFile(h, buf, 4, &n, nullptr));
    EXPECT_FALSE(FT_W32_GetCommState(h, &dcb));
    EXPECT_FALSE(FT_W32_SetCommState(h, &dcb));
    EXPECT_FALSE(FT_W32_GetCommTimeouts(h, &t));
    EXPECT_FALSE(FT_W32_SetCommTimeouts(h, &t));
    EXPECT_FALSE(FT_W32_SetupComm(h, 4096, 4096));
    EXPECT_FALSE(FT_W32_SetCommMask(h, 1));
    EXPECT_FALSE(FT_W32_PurgeComm(h, 15));
    EXPECT_FALSE(FT_W32_EscapeCommFunction(h, FT_CLRDTR));
    EXPECT_FALSE(FT_W32_ClearCommError(h, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
    // After the failed calls the handle must report a nonzero last error.
    EXPECT_NE(FT_W32_GetLastError(h), 0u);
    EXPECT_NE(FT_SetBitMode(h, 0, 0), FT_OK);
    EXPECT_NE(FT_Purge(h, 3), FT_OK);
    EXPECT_FALSE(FT_W32_CloseHandle(h));
}

} // namespace
