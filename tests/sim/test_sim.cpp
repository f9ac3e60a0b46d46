// The simulated bench itself: what the D2XX calls see of converters, the
// reset wiring, plugging, and the two clocks.

#include "bench_fixture.h"
#include "d2xx.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
    bench.failGetDeviceList = false;

    // An empty list needs no array; a full one does.
    bench.reset();
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(FT_GetDeviceInfoList(nullptr, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    bench.addUnit("KX4A0001");
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(FT_GetDeviceInfoList(nullptr, &got), FT_INVALID_PARAMETER);
}

// Each converter sits in a USB port: the next free one by default, or the one
// it is plugged into, which moves it.  LocId packs it and survives a replug.
TEST_F(SimTest, ConvertersHavePortsAndMoveWhenPluggedElsewhere)
{
    bench.addUnit("KX4A0001");
    bench.addUnit("KX4A0002");
    bench.addUnit("KX4A0003", "KX40", {}, "2-1.3");
    EXPECT_EQ(bench.find("KX4A0001")->port(), "1-1.1");
    EXPECT_EQ(bench.find("KX4A0002")->port(), "1-1.2");
    EXPECT_THROW(bench.addUnit("KX4A0004", "KX40", {}, "2-1.3"), std::invalid_argument); // taken
    EXPECT_THROW(bench.addUnit("KX4A0004", "KX40", {}, "2-1."), std::invalid_argument);

    const auto locIds = [] {
        DWORD n = 0;
        EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n);
        EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &n), FT_OK);
        std::vector<std::pair<std::string, DWORD>> ids;
        for (const auto &node : nodes)
            ids.emplace_back(node.SerialNumber, node.LocId);
        return ids;
    };
    using Ids = std::vector<std::pair<std::string, DWORD>>;
    EXPECT_EQ(locIds(), (Ids{{"KX4A0001", 0x111}, {"KX4A0002", 0x112}, {"KX4A0003", 0x213}}));

    const uint8_t address = bench.find("KX4A0001")->usbAddress();
    bench.unplug("KX4A0001");
    ASSERT_TRUE(bench.plug("KX4A0001"));
    EXPECT_NE(bench.find("KX4A0001")->usbAddress(), address);
    bench.unplug("KX4A0002");
    EXPECT_FALSE(bench.plug("KX4A0002", "2-1.3")); // taken: stays out
    EXPECT_FALSE(bench.find("KX4A0002")->plugged());
    EXPECT_FALSE(bench.plug("KX4A0002", "1-1.x"));
    ASSERT_TRUE(bench.plug("KX4A0002", "1-4.2.20")); // beyond a hex digit: no LocId
    EXPECT_EQ(bench.find("KX4A0002")->port(), "1-4.2.20");
    EXPECT_EQ(locIds(), (Ids{{"KX4A0001", 0x111}, {"KX4A0002", 0}, {"KX4A0003", 0x213}}));
}

TEST(SimPort, ParsesTheSysfsNameOfAPort)
{
    const struct {
        const char *text;
        bool ok;
        uint8_t bus;
        std::vector<uint8_t> path;
    } cases[] = {
        {"2-1.3", true, 2, {1, 3}},
        {"1-4", true, 1, {4}},
        {"255-1.2.3.4.5.6.7", true, 255, {1, 2, 3, 4, 5, 6, 7}},
        {"1-1.2.3.4.5.6.7.8", false, 0, {}},
        {"1", false, 0, {}},
        {"1-", false, 0, {}},
        {"1-0", false, 0, {}},
        {"01-1", false, 0, {}},
        {"1-256", false, 0, {}},
        {"1.1-2", false, 0, {}},
        {"1-1-2", false, 0, {}},
        {"1-1.", false, 0, {}},
        {"", false, 0, {}},
        {" 1-1", false, 0, {}},
    };
    for (const auto &c : cases) {
        uint8_t bus = 0;
        std::vector<uint8_t> path;
        EXPECT_EQ(parseUsbPort(c.text, bus, path), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bus, c.bus) << c.text;
            EXPECT_EQ(path, c.path) << c.text;
        }
    }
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
    DWORD n = 99;
    ASSERT_TRUE(FT_W32_WriteFile(h, "x", 1, &n, nullptr));
    bench.unplug("KX4A0001");

    char buf[4];
    EXPECT_FALSE(FT_W32_WriteFile(h, "U", 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(bench.transcript.calls("FT_W32_WriteFile").back().data, ""); // nothing went out
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(FT_W32_ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_NE(FT_SetBitMode(h, 0, 0), FT_OK);
    FTDCB d{};
    FTDCB set{};
    set.BaudRate = 9600;
    set.ByteSize = 8;
    EXPECT_FALSE(FT_W32_SetCommState(h, &set));
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_DEVICE_NOT_CONNECTED);
    // The settings last written are the handle's own: no chip is asked.
    EXPECT_TRUE(FT_W32_GetCommState(h, &d));
    EXPECT_EQ(d.BaudRate, 38400u);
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

TEST_F(SimTest, LastErrorTellsAGoneConverterFromAFailedTransfer)
{
    bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    setFraming(h, kFraming8E1);
    Converter &c = *bench.find("KX4A0001");
    DWORD n = 0;
    char buf[2];

    c.faults = {{ConverterFaultKind::FailWrite}};
    EXPECT_FALSE(FT_W32_WriteFile(h, "ab", 2, &n, nullptr));
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_IO_DEVICE);
    c.faults = {{ConverterFaultKind::FailRead}};
    EXPECT_FALSE(FT_W32_ReadFile(h, buf, 2, &n, nullptr));
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_IO_DEVICE);
    c.faults = {{ConverterFaultKind::UnplugOnWrite, 0, 1, 1}};
    EXPECT_FALSE(FT_W32_WriteFile(h, "ab", 2, &n, nullptr));
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(bench.transcript.calls("FT_W32_WriteFile").back().data, "a"); // what went out
    EXPECT_EQ(FT_W32_GetLastError(FT_W32_INVALID_HANDLE), FT_ERROR_INVALID_HANDLE);
}

TEST_F(SimTest, ConverterEepromReadsInFt232rLayout)
{
    bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    const ConverterEeprom &e = bench.find("KX4A0001")->eeprom;
    EXPECT_EQ(Converter::eepromChecksum(e), e[0x3F]);

    struct Case {
        DWORD word;
        FT_STATUS status;
        WORD value;
    };
    const Case cases[] = {
        {0x01, FT_OK, 0x0403},              // vendor
        {0x02, FT_OK, 0x8B2D},              // product
        {FT_EE_CBUS_WORD, FT_OK, 0x1AAA},   // CBUS0..2 I/O, CBUS3 PWREN#
        {0x0B, FT_OK, kCbusSleep},          // CBUS4
        {0x3F, FT_OK, e[0x3F]},             // checksum, the last word
        {0x40, FT_INVALID_PARAMETER, 0},
        {0xFFFFFFFF, FT_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        WORD v = 0x5A5A;
        EXPECT_EQ(FT_ReadEE(h, c.word, &v), c.status);
        if (c.status == FT_OK)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_EQ(v, 0x5A5A);
    }
    EXPECT_EQ(FT_ReadEE(h, 0, nullptr), FT_INVALID_PARAMETER);
    WORD v = 0;
    EXPECT_EQ(FT_ReadEE(FT_W32_INVALID_HANDLE, 0, &v), FT_INVALID_HANDLE);
    bench.unplug("KX4A0001");
    EXPECT_EQ(FT_ReadEE(h, 0, &v), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_DEVICE_NOT_CONNECTED);
}

// Bit-bang reaches only pins the converter's EEPROM makes I/O: a unit whose
// converter was programmed otherwise never resets into its bootloader.
TEST_F(SimTest, CbusPinsThatAreNotIoIgnoreBitBang)
{
    for (int line = 0; line <= 3; ++line) {
        SCOPED_TRACE(line);
        bench.reset();
        Unit &u = bench.addUnit("KX4A0001");
        Converter &c = *bench.find("KX4A0001");
        if (line < 3)
            c.setCbusFunction(line, kCbusPwren);
        EXPECT_EQ(Converter::eepromChecksum(c.eeprom), c.eeprom[0x3F]);
        FT_HANDLE h = open("KX4A0001");
        WORD w = 0;
        ASSERT_EQ(FT_ReadEE(h, FT_EE_CBUS_WORD, &w), FT_OK);
        EXPECT_EQ(w, c.eeprom[FT_EE_CBUS_WORD]);
        setFraming(h, kFraming8N2);
        ASSERT_EQ(FT_SetBitMode(h, 0x22, 0x20), FT_OK); // accepted all the same
        ASSERT_EQ(FT_SetBitMode(h, 0x60, 0x20), FT_OK);
        bench.sleepMs(u.bootMs);
        // Line 0 is not part of the reset wiring (line 3 stays PWREN# throughout).
        const bool resets = line == 0 || line == 3;
        EXPECT_EQ(u.state(), resets ? UnitState::Bootloader : UnitState::Application);
        EXPECT_EQ(exchange(h, "U", 1), resets ? "U" : "");
        FT_W32_CloseHandle(h);
    }
}

TEST_F(SimTest, AConverterThisUserMayNotOpenIsListedWithItsSerial)
{
    bench.addUnit("KX4A0001");
    bench.addUnit("KX4A0002");
    bench.find("KX4A0002")->noPermission = true;

    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 2u);
    FT_DEVICE_LIST_INFO_NODE nodes[2];
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &count), FT_OK);
    EXPECT_EQ(nodes[0].Flags, 0u);
    EXPECT_EQ(nodes[1].Flags, FT_FLAGS_NO_PERMISSION);
    EXPECT_EQ(nodes[1].ID, kKx40Id);
    EXPECT_STREQ(nodes[1].SerialNumber, "KX4A0002");
    EXPECT_EQ(open("KX4A0002"), FT_W32_INVALID_HANDLE);
    EXPECT_NE(open("KX4A0001"), FT_W32_INVALID_HANDLE);
}

// The chip holds a short reply until its latency timer runs out: the open
// sets it to 2 ms; a packet's worth goes at once.
TEST_F(SimTest, LatencyTimerHoldsShortReplies)
{
    struct Case {
        int timer;
        double expectMs; // from the "U" leaving until the echo is read
    };
    const double charMs = 11.0 / 38400 * 1000;
    for (const Case c : {Case{0, 2 * charMs}, Case{Bench::kLatencyAsSet, 2 * charMs + 2.0},
                         Case{10, 2 * charMs + 10.0}}) {
        SCOPED_TRACE(c.timer);
        bench.reset();
        bench.setLatencyTimer(c.timer);
        Unit &u = bench.addUnit("KX4A0001");
        FT_HANDLE h = open("KX4A0001");
        EXPECT_EQ(bench.find("KX4A0001")->latencyTimerMs(), 2u);
        setFraming(h, kFraming8N2);
        FT_SetBitMode(h, 0x22, 0x20);
        FT_SetBitMode(h, 0x60, 0x20);
        bench.sleepMs(u.bootMs);
        const double t0 = bench.nowMs();
        EXPECT_EQ(exchange(h, "U", 1), "U");
        EXPECT_NEAR(bench.nowMs() - t0, c.expectMs, 0.01);
    }
}

// The open makes LF, the end of every bootloader reply, the chip's event
// character: a whole exchange (record, echo, reply) reaches the host as its
// last LF arrives, as soon as with no latency timer at all.  A replug powers
// the chip up without it.
TEST_F(SimTest, EventCharacterSendsAReplyAsItsLineEndArrives)
{
    const std::string record = ":050000040000000E02E7"; // 15 bytes from 0: a 39-character reply
    const size_t want = record.size() + 39;               // under one 62-byte packet
    double took[2] = {};
    std::string got[2];
    const int timers[2] = {0, Bench::kLatencyAsSet};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(timers[i]);
        bench.reset();
        bench.setLatencyTimer(timers[i]);
        Unit &u = bench.addUnit("KX4A0001");
        EXPECT_EQ(bench.find("KX4A0001")->eventChar(), -1);
        FT_HANDLE h = open("KX4A0001");
        EXPECT_EQ(bench.find("KX4A0001")->eventChar(), 0x0A);
        setFraming(h, kFraming8N2);
        FT_SetBitMode(h, 0x22, 0x20);
        FT_SetBitMode(h, 0x60, 0x20);
        bench.sleepMs(u.bootMs);
        ASSERT_EQ(exchange(h, "U", 1), "U");
        bench.sleepMs(5); // the chip's timer has long run out
        const double t0 = bench.nowMs();
        got[i] = exchange(h, record, DWORD(want));
        took[i] = bench.nowMs() - t0;
        FT_W32_CloseHandle(h);
    }
    ASSERT_EQ(got[1].size(), want);
    EXPECT_EQ(got[1].substr(0, record.size() + 7), record + "\r\n0000=");
    EXPECT_EQ(got[1].substr(want - 2), "\r\n");
    EXPECT_EQ(got[1], got[0]);
    EXPECT_NEAR(took[1], took[0], 0.001);

    bench.unplug("KX4A0001");
    ASSERT_TRUE(bench.plug("KX4A0001"));
    EXPECT_EQ(bench.find("KX4A0001")->eventChar(), -1);
}

// The chip buffers 128 characters towards the unit: a longer write returns
// once the rest fits, and the line runs on behind it.
TEST_F(SimTest, TransmitFifoHoldsWhatTheLineHasNotSent)
{
    bench.addConverter(0x04036001, "FOREIGN1", "USB Serial Converter");
    FT_HANDLE h = open("FOREIGN1");
    setFraming(h, kFraming8N2);
    const double charMs = 11.0 / 38400 * 1000;
    const std::string data(300, 'x');
    DWORD n = 0;
    double t0 = bench.nowMs();
    ASSERT_TRUE(FT_W32_WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr));
    EXPECT_EQ(n, 300u);
    // 128 in the FIFO and one in the shift register when the call returns
    EXPECT_NEAR(bench.nowMs() - t0, (300 - 129) * charMs, 0.01);
    t0 = bench.nowMs();
    ASSERT_TRUE(FT_W32_WriteFile(h, "y", 1, &n, nullptr)); // the FIFO is still full
    EXPECT_NEAR(bench.nowMs() - t0, charMs, 0.01);

    // More than the write time-out lets the line take: the transfer fails
    // when the time is up, and what went out stays out.
    bench.sleepMs(200);
    const std::string more(600, 'z');
    t0 = bench.nowMs();
    EXPECT_FALSE(FT_W32_WriteFile(h, more.data(), DWORD(more.size()), &n, nullptr));
    EXPECT_EQ(FT_W32_GetLastError(h), FT_ERROR_IO_DEVICE);
    EXPECT_NEAR(bench.nowMs() - t0, 100.0, 0.01);
    const size_t went = bench.transcript.calls("FT_W32_WriteFile").back().data.size();
    EXPECT_EQ(went, size_t(100.0 / charMs) + 129);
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

// A program that runs for a shift bounds the transcript: the newest events
// stay, in order, and their count never passes the bound.
TEST_F(SimTest, TranscriptBoundKeepsOnlyTheNewestEvents)
{
    bench.setLineTiming(false);
    bench.addUnit("KX4A0001");
    FT_HANDLE h = open("KX4A0001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);
    bench.transcript.clear();
    auto write = [&](int i) {
        const std::string data = std::to_string(i);
        DWORD n = 0;
        EXPECT_TRUE(FT_W32_WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr));
    };
    auto kept = [&] {
        std::vector<std::string> data;
        for (const Event &e : bench.transcript.events) {
            EXPECT_EQ(e.call, "FT_W32_WriteFile");
            data.push_back(e.data);
        }
        return data;
    };
    auto numbers = [](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i)
            out.push_back(std::to_string(i));
        return out;
    };

    // By default every event is kept.
    for (int i = 0; i < 50; ++i)
        write(i);
    EXPECT_EQ(kept(), numbers(0, 50));

    // A bound drops the oldest at once, then one for every new event.
    bench.keepTranscript(8);
    EXPECT_EQ(bench.transcript.kept(), 8u);
    EXPECT_EQ(kept(), numbers(42, 50));
    size_t most = 0;
    for (int i = 50; i < 2000; ++i) {
        write(i);
        most = std::max(most, bench.transcript.events.size());
    }
    EXPECT_EQ(most, 8u);
    EXPECT_EQ(kept(), numbers(1992, 2000));
    EXPECT_EQ(bench.transcript.written(), "19921993199419951996199719981999");

    // Off: nothing more is recorded, and the calls go on as before.
    bench.keepTranscript(0);
    EXPECT_TRUE(bench.transcript.events.empty());
    for (int i = 2000; i < 2100; ++i)
        write(i);
    EXPECT_TRUE(bench.transcript.events.empty());
    EXPECT_EQ(bench.find("KX4A0001")->wireOut(), "2099");
    EXPECT_TRUE(FT_W32_CloseHandle(h));

    // A fresh bench keeps everything again.
    bench.reset();
    EXPECT_EQ(bench.transcript.kept(), Transcript::kKeepAll);
}

// A unit added with its EEPROM has it from the moment it can be listed.
TEST_F(SimTest, AUnitAddedWithItsEepromHoldsItFromTheStart)
{
    const Unit &u = bench.addUnit("KX4A0001", "KX40", {0x48, 0x00, 0x12});
    EXPECT_EQ(u.eeprom[0], 0x48);
    EXPECT_EQ(u.eeprom[1], 0x00);
    EXPECT_EQ(u.eeprom[2], 0x12);
    EXPECT_EQ(u.eeprom[3], 0xFF);
    EXPECT_EQ(u.state(), UnitState::Application);
}

// ---------------------------------------------------------------------------
// Several units at once, one thread each, through the FT_ functions.

// An EEPROM record: one byte at `address`.
std::string eepromRecord(unsigned address, uint8_t value)
{
    const unsigned sum = 0x01 + (address >> 8) + (address & 0xFF) + 0x07 + value;
    char rec[32];
    std::snprintf(rec, sizeof rec, ":01%04X07%02X%02X", address, value, (0x100 - sum) & 0xFF);
    return rec;
}

class ParallelTest : public SimTest, public ::testing::WithParamInterface<Bench::Clock> {
protected:
    static constexpr int kUnits = 4;
    static constexpr int kRecords = 5;

    static std::string serialOf(int i) { return "KX4P000" + std::to_string(i + 1); }
    static uint8_t valueOf(int unit, int k) { return uint8_t(0x10 * (unit + 1) + k); }

    // One unit's whole session: reset into the bootloader, "U", records.
    void session(int i)
    {
        FT_HANDLE h = open(serialOf(i).c_str());
        ASSERT_NE(h, FT_W32_INVALID_HANDLE);
        setFraming(h, kFraming8N2);
        ASSERT_EQ(FT_SetBitMode(h, 0x22, 0x20), FT_OK);
        ASSERT_EQ(FT_SetBitMode(h, 0x60, 0x20), FT_OK);
        bench.sleepMs(20);
        ASSERT_EQ(exchange(h, "U", 1), "U");
        for (int k = 0; k < kRecords; ++k) {
            const std::string rec = eepromRecord(unsigned(k), valueOf(i, k));
            EXPECT_EQ(exchange(h, rec, DWORD(rec.size() + 3)), rec + ".\r\n");
        }
        EXPECT_TRUE(FT_W32_CloseHandle(h));
    }

    double runAll(int units)
    {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < units; ++i)
            threads.emplace_back([this, i] { session(i); });
        // Meanwhile the bench changes and the list is read, from this thread.
        Converter &other = bench.addConverter(0x04036001, "FOREIGN1", "USB Serial Converter");
        (void)other;
        for (int round = 0; round < 20; ++round) {
            DWORD n = 0;
            EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
            std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n + 1);
            EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &n), FT_OK);
            if (round % 2)
                bench.plug("FOREIGN1");
            else
                bench.unplug("FOREIGN1");
            bench.addConverter(0x04036001, "FOREIGN" + std::to_string(round + 2), "Other");
        }
        for (std::thread &t : threads)
            t.join();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
            .count();
    }

    void checkUnits(int units)
    {
        for (int i = 0; i < units; ++i) {
            SCOPED_TRACE(serialOf(i));
            const Unit &u = bench.unit(serialOf(i));
            std::string wrote = "U", heard = "U";
            for (int k = 0; k < kRecords; ++k) {
                EXPECT_EQ(u.eeprom[size_t(k)], valueOf(i, k));
                const std::string rec = eepromRecord(unsigned(k), valueOf(i, k));
                wrote += rec;
                heard += rec + ".\r\n";
            }
            EXPECT_EQ(u.eeprom[kRecords], 0xFF);
            std::string written, read;
            for (const Event &e : bench.transcript.events) {
                if (e.serial != serialOf(i))
                    continue;
                if (e.call == "FT_W32_WriteFile")
                    written += e.data;
                else if (e.call == "FT_W32_ReadFile")
                    read += e.data;
            }
            EXPECT_EQ(written, wrote);
            EXPECT_EQ(read, heard);
        }
    }
};

TEST_P(ParallelTest, UnitsRunSideBySideEachOnItsOwnLine)
{
    bench.setClock(GetParam());
    for (int i = 0; i < kUnits; ++i)
        bench.addUnit(serialOf(i));
    if (GetParam() == Bench::Clock::Virtual) {
        runAll(kUnits);
        checkUnits(kUnits);
        return;
    }
    // In real time each thread waits on its own line: four units take about
    // as long as one, not four times as long.
    const double one = runAll(1);
    bench.transcript.clear();
    for (int i = 0; i < kUnits; ++i)
        bench.unit(serialOf(i)).eeprom.fill(0xFF);
    const double four = runAll(kUnits);
    checkUnits(kUnits);
    EXPECT_LT(four, 2.5 * one) << "one unit " << one << " ms, four " << four << " ms";
}

INSTANTIATE_TEST_SUITE_P(Clocks, ParallelTest,
                         ::testing::Values(Bench::Clock::Virtual, Bench::Clock::Real),
                         [](const auto &info) {
                             return info.param == Bench::Clock::Virtual ? "Virtual" : "Real";
                         });

} // namespace
