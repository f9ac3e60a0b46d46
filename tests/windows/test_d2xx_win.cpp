// The Windows converter library without the vendor's driver (as on a machine
// where Windows Update has not installed it yet, and under Wine): every call
// fails cleanly, the listing says the driver is missing, and the programs
// name what to install.

#include "UnitList.h"
#include "d2xx.h"

#include <gtest/gtest.h>

TEST(D2xxWinWithoutDriver, EveryCallFailsAndNothingCrashes)
{
    DWORD count = 99;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_DRIVER_MISSING);
    EXPECT_EQ(count, 0u);
    FT_DEVICE_LIST_INFO_NODE node{};
    DWORD got = 1;
    EXPECT_EQ(FT_GetDeviceInfoList(&node, &got), FT_DRIVER_MISSING);

    const FT_HANDLE h = FT_W32_CreateFile("KX4A0001", FT_GENERIC_READ | FT_GENERIC_WRITE, 0, nullptr,
                                          FT_OPEN_EXISTING, FT_FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER,
                                          nullptr);
    EXPECT_EQ(h, FT_W32_INVALID_HANDLE);
    char buffer[4];
    DWORD n = 7;
    EXPECT_FALSE(FT_W32_ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u);
    n = 7;
    EXPECT_FALSE(FT_W32_WriteFile(h, "U", 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    FTDCB dcb{};
    FTTIMEOUTS timeouts{};
    FTCOMSTAT stat{};
    DWORD errors = 0;
    EXPECT_FALSE(FT_W32_GetCommState(h, &dcb));
    EXPECT_FALSE(FT_W32_SetCommState(h, &dcb));
    EXPECT_FALSE(FT_W32_GetCommTimeouts(h, &timeouts));
    EXPECT_FALSE(FT_W32_SetCommTimeouts(h, &timeouts));
    EXPECT_FALSE(FT_W32_SetupComm(h, 4096, 4096));
    EXPECT_FALSE(FT_W32_SetCommMask(h, FT_EV_RXCHAR));
    EXPECT_FALSE(FT_W32_PurgeComm(h, FT_PURGE_RXCLEAR));
    EXPECT_FALSE(FT_W32_EscapeCommFunction(h, FT_SETRTS));
    EXPECT_FALSE(FT_W32_ClearCommError(h, &errors, &stat));
    EXPECT_FALSE(FT_W32_CloseHandle(h));
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_INVALID_HANDLE);
    WORD word = 0;
    EXPECT_NE(FT_ReadEE(h, FT_EE_CBUS_WORD, &word), FT_OK);
    EXPECT_NE(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OK);
    EXPECT_NE(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
}

TEST(D2xxWinWithoutDriver, TheListingNamesTheMissingDriver)
{
    std::vector<UnitListEntry> units;
    ListFault fault = ListFault::None;
    EXPECT_FALSE(listUnits(units, &fault)) << "a failed listing is never \"none attached\"";
    EXPECT_EQ(fault, ListFault::NoDriver);
    EXPECT_TRUE(units.empty());
    const std::string text = noDriverText();
    EXPECT_NE(text.find("driver is not installed"), std::string::npos) << text;
    EXPECT_NE(text.find("Windows Update"), std::string::npos) << text;
}
