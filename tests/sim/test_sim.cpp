// The simulated bench itself: what the D2XX calls see of converters, the
// reset wiring, plugging, and the two clocks.

#include "bench_fixture.h"
#include "d2xx.h"

#include <chrono>
#include <cstring>

using namespace kx40::sim;

namespace {

class SimTest : public BenchTest {
protected:
    FT_HANDLE open(const char *serial)
    {
        return FT_W32_CreateFile(serial, FT_GENERIC_READ | FT_GENERIC_WRITE, 0, nullptr,
                                 FT_OPEN_EXISTING, FT_FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER,
                                 nullptr);
    }

    void setFraming(FT_HANDLE h, const Framing &f)
    {
        FTDCB d{};
        ASSERT_TRUE(FT_W32_GetCommState(h, &d));
        d.BaudRate = f.baud;
        d.ByteSize = f.byteSize;
        d.Parity = f.parity;
        d.StopBits = f.stopBits;
        ASSERT_TRUE(FT_W32_SetCommState(h, &d));
        FTTIMEOUTS t{0, 0, 100, 0, 100};
        ASSERT_TRUE(FT_W32_SetCommTimeouts(h, &t));
    }

    std::string exchange(FT_HANDLE h, const std::string &out, DWORD want)
    {
        DWORD n = 0;
        EXPECT_TRUE(FT_W32_WriteFile(h, out.data(), DWORD(out.size()), &n, nullptr));
        std::string in(want, '\0');
        FT_W32_ReadFile(h, in.data(), want, &n, nullptr);
        in.resize(n);
        return in;
    }
};

TEST_F(SimTest, DeviceListIsASnapshotOfWhatIsPlugged)
{
    bench.addUnit("KX4A0001");
    bench.addConverter(0x04036001, "FOREIGN1", "USB Serial Converter");
    bench.addUnit("A-SERIAL-LONGER-THAN-FIFTEEN");
    FT_HANDLE h = open("KX4A0001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);

    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 3u);
    bench.unplug("FOREIGN1"); // after the snapshot: still in it
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    DWORD got = 0;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes.data(), &got), FT_OK);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(nodes[0].ID, kKx40Id);
    EXPECT_STREQ(nodes[0].SerialNumber, "KX4A0001");
    EXPECT_EQ(nodes[0].Flags & 1u, 1u); // open
    EXPECT_EQ(nodes[1].ID, 0x04036001u);
    EXPECT_STREQ(nodes[1].Description, "USB Serial Converter");
    EXPECT_EQ(std::strlen(nodes[2].SerialNumber), 15u); // cut, and still terminated

    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 2u);

    bench.failCreateDeviceList = true;
    EXPECT_NE(FT_CreateDeviceInfoList(&count), FT_OK);
    bench.failCreateDeviceList = false;
    bench.failGetDeviceList = true;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_NE(FT_GetDeviceInfoList(nodes.data(), &got), FT_OK);
    EXPECT_EQ(got, 0u);
}

TEST_F(SimTest, OpenIsBySerialAndExclusive)
{
    bench.addUnit("KX4A0001");
    EXPECT_EQ(open("KX4A0002"), FT_W32_INVALID_HANDLE);
    EXPECT_EQ(open(""), FT_W32_INVALID_HANDLE);
    FT_HANDLE h = open("KX4A0001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);
    EXPECT_EQ(open("KX4A0001"), FT_W32_INVALID_HANDLE);

    FTDCB d{};
    ASSERT_TRUE(FT_W32_GetCommState(h, &d));
    EXPECT_EQ(d.BaudRate, 9600u); // a fresh handle: 9600 8N1
    EXPECT_EQ(d.Parity, 0);
    EXPECT_EQ(d.StopBits, 0);

    ASSERT_TRUE(FT_W32_CloseHandle(h));
    EXPECT_FALSE(FT_W32_CloseHandle(h)); // a handle is closed once
    EXPECT_NE(open("KX4A0001"), FT_W32_INVALID_HANDLE);
}

TEST_F(SimTest, ResetWiringChoosesBootloaderOrApplication)
{
    Unit &u = bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    struct Step {
        uint8_t mask, mode;
        UnitState state;
    };
    const std::vector<Step> steps{
        {0x22, 0x20, UnitState::Reset},       // line 1 high holds reset
        {0x62, 0x20, UnitState::Reset},
        {0x60, 0x20, UnitState::Bootloader},  // let go with line 2 low
        {0x00, 0x00, UnitState::Bootloader},  // lines back to normal: keeps running
        {0x22, 0x20, UnitState::Reset},
        {0x20, 0x20, UnitState::Application}, // let go with line 2 free
        {0x22, 0x20, UnitState::Reset},
        {0x00, 0x00, UnitState::Application}, // bit-bang off lets reset go too
    };
    for (const Step &s : steps) {
        ASSERT_EQ(FT_SetBitMode(h, s.mask, s.mode), FT_OK);
        EXPECT_EQ(u.state(), s.state) << std::hex << int(s.mask);
    }
    EXPECT_EQ(FT_SetBitMode(h, 0xFF, 0x01), FT_INVALID_PARAMETER); // CBUS only
}

TEST_F(SimTest, BootloaderListensOnlyOnceStartedAndEchoesWhatItHears)
{
    Unit &u = bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    setFraming(h, kFraming8N2);
    FT_SetBitMode(h, 0x22, 0x20);
    FT_SetBitMode(h, 0x60, 0x20);
    EXPECT_EQ(exchange(h, "U", 1), ""); // too early: still starting
    bench.sleepMs(u.bootMs);
    EXPECT_EQ(exchange(h, "U", 1), "U");
    EXPECT_EQ(exchange(h, "xyz", 3), "xyz"); // between records: echoed, ignored
    EXPECT_EQ(exchange(h, ":020000050000F9", 20), ":020000050000F958.\r\n");
    EXPECT_EQ(exchange(h, ":020000050000F8", 18), ":020000050000F8X\r\n"); // bad checksum
}

TEST_F(SimTest, UnpluggedConvertersFailEveryCallUntilReopened)
{
    Unit &u = bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    setFraming(h, kFraming8E1);
    bench.unplug("KX4A0001");

    DWORD n = 99;
    char buf[4];
    EXPECT_FALSE(FT_W32_WriteFile(h, "U", 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(FT_W32_ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_NE(FT_SetBitMode(h, 0, 0), FT_OK);
    FTDCB d{};
    EXPECT_FALSE(FT_W32_GetCommState(h, &d));
    DWORD count = 0;
    FT_CreateDeviceInfoList(&count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(open("KX4A0001"), FT_W32_INVALID_HANDLE);

    const int starts = u.applicationStarts;
    bench.plug("KX4A0001");
    EXPECT_EQ(u.state(), UnitState::Application);
    EXPECT_EQ(u.applicationStarts, starts + 1);
    EXPECT_FALSE(FT_W32_WriteFile(h, "U", 1, &n, nullptr)); // the old handle stays dead
    EXPECT_TRUE(FT_W32_CloseHandle(h));
    EXPECT_NE(open("KX4A0001"), FT_W32_INVALID_HANDLE);
}

TEST_F(SimTest, UnplugInTheMiddleOfARecord)
{
    Unit &u = bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    setFraming(h, kFraming8N2);
    FT_SetBitMode(h, 0x22, 0x20);
    FT_SetBitMode(h, 0x60, 0x20);
    bench.sleepMs(20);
    ASSERT_EQ(exchange(h, "U", 1), "U");
    u.faults = {{UnitFaultKind::Unplug, 0x07}};
    DWORD n = 0;
    const std::string rec = ":01000507427B";
    EXPECT_FALSE(FT_W32_WriteFile(h, rec.data(), DWORD(rec.size()), &n, nullptr));
    EXPECT_FALSE(bench.find("KX4A0001")->plugged());
    EXPECT_EQ(u.eepromWrites, 0);
    EXPECT_EQ(bench.transcript.calls("FT_W32_WriteFile").back().data, rec.substr(0, 9));
}

TEST_F(SimTest, StaleHandlesFromAnEarlierBenchFailCleanly)
{
    bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    bench.reset();
    bench.addUnit("KX4A0001");
    DWORD n = 0;
    EXPECT_FALSE(FT_W32_WriteFile(h, "U", 1, &n, nullptr));
    EXPECT_NE(FT_Purge(h, 3), FT_OK);
    EXPECT_NE(open("KX4A0001"), FT_W32_INVALID_HANDLE);
    EXPECT_FALSE(FT_W32_ReadFile(reinterpret_cast<FT_HANDLE>(0x1234), &n, 1, &n, nullptr));
}

TEST_F(SimTest, RealClockKeepsLineTiming)
{
    bench.setClock(Bench::Clock::Real);
    Unit &u = bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    setFraming(h, kFraming8N2);
    FT_SetBitMode(h, 0x22, 0x20);
    FT_SetBitMode(h, 0x60, 0x20);
    bench.sleepMs(u.bootMs);
    ASSERT_EQ(exchange(h, "U", 1), "U");

    // A 21-character record and its 21-character echo overlap on the wire:
    // about 22 character times (6.3 ms), not 42, and well under the time-out.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(h, ":050000040000000F02E6", 21), ":050000040000000F02E6");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 6.0);
    EXPECT_LT(ms, 60.0);
}

} // namespace
