#include "d2xx.h"
#include "usb_emu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kx40;

namespace {

constexpr DWORD kOpenFlags = FT_FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;

std::vector<FT_DEVICE_LIST_INFO_NODE> list()
{
    DWORD n = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n);
    DWORD got = 0;
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &got), FT_OK);
    nodes.resize(got);
    return nodes;
}

TEST(UsbSmoke, ListsAndOpens)
{
    usbemu::Bus bus;
    usbemu::Chip &a = bus.add({.serial = "KX4U0001"});
    (void)a;
    auto nodes = list();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_STREQ(nodes[0].SerialNumber, "KX4U0001");
    FT_HANDLE h = FT_W32_CreateFile("KX4U0001", 0xC0000000, 0, nullptr, 3, kOpenFlags, nullptr);
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);
    DWORD w = 0;
    EXPECT_TRUE(FT_W32_WriteFile(h, "U", 1, &w, nullptr));
    EXPECT_EQ(a.hostSent(), "U");
    char buf[4];
    DWORD r = 0;
    FTTIMEOUTS to{0, 0, 20, 0, 100};
    FT_W32_SetCommTimeouts(h, &to);
    EXPECT_TRUE(FT_W32_ReadFile(h, buf, 1, &r, nullptr));
    EXPECT_EQ(r, 0u);
    EXPECT_TRUE(FT_W32_CloseHandle(h));
}

} // namespace
