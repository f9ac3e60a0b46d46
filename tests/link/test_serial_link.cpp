// CSerialLink against the simulated converter: the exact calls, line
// settings and time-outs it leaves behind.

#include "SerialLink.h"
#include "UnitList.h"
#include "bench_fixture.h"

#include <chrono>
#include <cstring>

using namespace kx40::sim;

namespace {

const char kSerial[] = "KX4A0001";

class SerialLinkTest : public BenchTest {
protected:
    void SetUp() override
    {
        BenchTest::SetUp();
        bench.addUnit(kSerial);
    }

    // The handle the link got, taken from the transcript, for calls of our own.
    FT_HANDLE handle() const
    {
        const auto opens = bench.transcript.calls("FT_W32_CreateFile");
        return reinterpret_cast<FT_HANDLE>(intptr_t(opens.back().result));
    }

    FTDCB lastDcbWritten() const
    {
        const auto sets = bench.transcript.calls("FT_W32_SetCommState");
        FTDCB dcb;
        std::memcpy(&dcb, sets.back().data.data(), sizeof dcb);
        return dcb;
    }

    FTTIMEOUTS timeouts()
    {
        FTTIMEOUTS t{};
        EXPECT_TRUE(FT_W32_GetCommTimeouts(handle(), &t));
        return t;
    }

    // Resets the unit into its bootloader by the CBUS lines alone.
    void holdInBootloader(CSerialLink &link)
    {
        ASSERT_TRUE(link.setBitMode(0x22, 0x20)); // line 1 high: reset
        ASSERT_TRUE(link.setBitMode(0x60, 0x20)); // line 1 low, line 2 driven low
        ASSERT_TRUE(link.setBitMode(0x00, 0x00));
        bench.sleepMs(30);
        ASSERT_EQ(bench.unit(kSerial).state(), UnitState::Bootloader);
    }

    CSerialLink link;
};

TEST_F(SerialLinkTest, OpenRunsTheFixedSetUpAndLeaves8E1)
{
    ASSERT_TRUE(link.open(kSerial));
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(link.parity(), 1);

    const std::vector<std::string> expected{
        "FT_W32_CreateFile",   "FT_W32_SetCommMask",  "FT_W32_SetupComm",
        "FT_W32_PurgeComm",    "FT_W32_SetCommTimeouts", "FT_SetBitMode",
        "FT_Purge",            "FT_W32_GetCommState", "FT_W32_SetCommState",
        "FT_W32_EscapeCommFunction"};
    EXPECT_EQ(bench.transcript.callNames(), expected);

    const auto &ev = bench.transcript.events;
    EXPECT_EQ(ev[0].data, kSerial);
    EXPECT_EQ(ev[0].args, (std::vector<int64_t>{0xC0000000, 0, 3, 0x81}));
    EXPECT_EQ(ev[1].args, (std::vector<int64_t>{1}));
    EXPECT_EQ(ev[2].args, (std::vector<int64_t>{4096, 4096}));
    EXPECT_EQ(ev[3].args, (std::vector<int64_t>{15}));
    EXPECT_EQ(ev[4].args, (std::vector<int64_t>{0, 0, 100, 0, 100}));
    EXPECT_EQ(ev[5].args, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(ev[6].args, (std::vector<int64_t>{3}));
    EXPECT_EQ(ev[9].args, (std::vector<int64_t>{5}));

    const FTDCB dcb = lastDcbWritten();
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 38400u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, 2);
    EXPECT_EQ(dcb.StopBits, 0);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.fDtrControl, 1u);
    EXPECT_EQ(dcb.fRtsControl, 1u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_TRUE(bench.find(kSerial)->dtr());
}

TEST_F(SerialLinkTest, LineConfigurationChangesOnlyItsOwnFields)
{
    ASSERT_TRUE(link.open(kSerial));
    // Settings the device reports that the link must carry over unchanged
    // (handshakes the chip would have to run itself are refused, see below).
    FTDCB dcb{};
    ASSERT_TRUE(FT_W32_GetCommState(handle(), &dcb));
    dcb.fDsrSensitivity = 1;
    dcb.fAbortOnError = 1;
    dcb.fErrorChar = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.XonLim = 77;
    dcb.XoffChar = 0x42;
    ASSERT_TRUE(FT_W32_SetCommState(handle(), &dcb));

    int previous = -1;
    ASSERT_TRUE(link.setParity(&previous, 0));
    EXPECT_EQ(previous, 1);
    const FTDCB n2 = lastDcbWritten();
    EXPECT_EQ(n2.BaudRate, 38400u);
    EXPECT_EQ(n2.ByteSize, 8);
    EXPECT_EQ(n2.Parity, 0);
    EXPECT_EQ(n2.StopBits, 2);
    EXPECT_EQ(n2.fParity, 0u);
    EXPECT_EQ(n2.fOutX, 0u);
    EXPECT_EQ(n2.fInX, 0u);
    EXPECT_EQ(n2.fDsrSensitivity, 1u);
    EXPECT_EQ(n2.fTXContinueOnXoff, 1u);
    EXPECT_EQ(n2.fAbortOnError, 1u);
    EXPECT_EQ(n2.fErrorChar, 1u);
    EXPECT_EQ(n2.XonLim, 77);
    EXPECT_EQ(n2.XoffChar, 0x42);
    EXPECT_EQ(bench.find(kSerial)->framing(), kFraming8N2);

    ASSERT_TRUE(link.setParity(nullptr, previous));
    EXPECT_EQ(bench.find(kSerial)->framing(), kFraming8E1);
    EXPECT_EQ(link.parity(), 1);
}

TEST_F(SerialLinkTest, ADeviceReportingAHandshakeCannotBeConfigured)
{
    ASSERT_TRUE(link.open(kSerial));
    FTDCB dcb{};
    ASSERT_TRUE(FT_W32_GetCommState(handle(), &dcb));
    dcb.fOutxCtsFlow = 1;
    EXPECT_FALSE(FT_W32_SetCommState(handle(), &dcb));
    EXPECT_EQ(FT_W32_GetLastError(handle()), FT_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(link.setParity(nullptr, 0)); // the refused block was never kept
}

TEST_F(SerialLinkTest, ParityFlagFollowsARefusedRequest)
{
    ASSERT_TRUE(link.open(kSerial));
    bench.find(kSerial)->faults.push_back({ConverterFaultKind::RefuseLineSetting});
    EXPECT_FALSE(link.setParity(nullptr, 0));
    EXPECT_EQ(link.parity(), 0);
    EXPECT_EQ(bench.find(kSerial)->framing(), kFraming8E1); // the chip kept its settings
}

TEST_F(SerialLinkTest, ReadTimeoutIsABracketThatKeepsTheOtherValues)
{
    ASSERT_TRUE(link.open(kSerial));
    EXPECT_EQ(link.setReadTimeout(20000), 100u);
    EXPECT_EQ(timeouts().ReadTotalTimeoutConstant, 20000u);
    EXPECT_EQ(link.setReadTimeout(100), 20000u);
    const FTTIMEOUTS t = timeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
}

TEST_F(SerialLinkTest, OpenFailures)
{
    // No converter with that serial: nothing but the attempt.
    EXPECT_FALSE(link.open("NOSUCH01"));
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(bench.transcript.callNames(), std::vector<std::string>{"FT_W32_CreateFile"});

    // Line settings refused: the handle is closed again and the link stays closed.
    bench.find(kSerial)->faults.push_back({ConverterFaultKind::RefuseLineSetting});
    bench.transcript.clear();
    EXPECT_FALSE(link.open(kSerial));
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(bench.find(kSerial)->isOpen());
    EXPECT_EQ(bench.transcript.callNames().back(), "FT_W32_CloseHandle");
    EXPECT_EQ(bench.transcript.count("FT_W32_EscapeCommFunction"), 0u);

    // The converter is free again: the next open works.
    EXPECT_TRUE(link.open(kSerial));
}

TEST_F(SerialLinkTest, OpenAndCloseAreIdempotentOnlyThroughTheirIfForms)
{
    bench.addUnit("KX4A0002");
    ASSERT_TRUE(link.openIfClosed(kSerial));
    const size_t before = mark();
    EXPECT_TRUE(link.openIfClosed("KX4A0002")); // still bound to the first unit
    EXPECT_EQ(mark(), before);
    EXPECT_TRUE(bench.find(kSerial)->isOpen());
    EXPECT_FALSE(bench.find("KX4A0002")->isOpen());

    EXPECT_TRUE(link.closeIfOpen());
    EXPECT_EQ(callsSince(before),
              (std::vector<std::string>{"FT_W32_SetCommMask", "FT_W32_EscapeCommFunction",
                                        "FT_W32_PurgeComm", "FT_W32_CloseHandle"}));
    EXPECT_EQ(bench.transcript.events[before].args, std::vector<int64_t>{0});
    EXPECT_EQ(bench.transcript.events[before + 1].args, std::vector<int64_t>{6});
    EXPECT_FALSE(bench.find(kSerial)->dtr());
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.parity(), 1); // survives closing

    const size_t closed = mark();
    EXPECT_FALSE(link.closeIfOpen());
    EXPECT_EQ(mark(), closed);
}

TEST_F(SerialLinkTest, WritesGoOutWhole)
{
    ASSERT_TRUE(link.open(kSerial));
    size_t m = mark();
    EXPECT_TRUE(link.write("x", 0));
    EXPECT_EQ(mark(), m);

    EXPECT_TRUE(link.writeText(":0100000307F5"));
    EXPECT_EQ(bench.transcript.written(), ":0100000307F5");

    // The library takes 5 bytes, then nothing once, then the rest.
    bench.transcript.clear();
    Converter &c = *bench.find(kSerial);
    c.faults = {{ConverterFaultKind::PartialWrite, 0, 1, 5}, {ConverterFaultKind::ZeroWrite, 0, 1}};
    EXPECT_TRUE(link.writeText(":020000050F00EA"));
    EXPECT_EQ(bench.transcript.count("FT_W32_WriteFile"), 3u);
    EXPECT_EQ(bench.transcript.written(), ":020000050F00EA");
    EXPECT_TRUE(link.sendByte('U'));
    EXPECT_EQ(bench.transcript.written(), ":020000050F00EAU");
}

TEST_F(SerialLinkTest, WriteFailures)
{
    ASSERT_TRUE(link.open(kSerial));
    Converter &c = *bench.find(kSerial);

    // A failed write asks for the error and clears it, with a status record.
    c.faults = {{ConverterFaultKind::FailWrite}};
    size_t m = mark();
    EXPECT_FALSE(link.writeText("abc"));
    EXPECT_EQ(callsSince(m), (std::vector<std::string>{"FT_W32_WriteFile", "FT_W32_GetLastError",
                                                       "FT_W32_ClearCommError"}));
    EXPECT_EQ(bench.transcript.events.back().args, std::vector<int64_t>{1});

    // A library that keeps taking nothing gives up after a bounded number of rounds.
    c.faults = {{ConverterFaultKind::ZeroWrite, 0, -1}};
    m = mark();
    EXPECT_FALSE(link.writeText("abc"));
    EXPECT_EQ(bench.transcript.count("FT_W32_WriteFile"),
              size_t(CSerialLink::kMaxIdleWriteRounds) + 1);
}

TEST_F(SerialLinkTest, ReadsAreBoundedByTheTotalTimeout)
{
    ASSERT_TRUE(link.open(kSerial));
    holdInBootloader(link);
    ASSERT_TRUE(link.setParity(nullptr, 0));

    // The unit echoes one character; asking for four returns one after 100 ms.
    ASSERT_TRUE(link.sendByte('U'));
    char buf[4] = {};
    const double t0 = bench.nowMs();
    EXPECT_EQ(link.read(buf, 4), 1u);
    EXPECT_EQ(buf[0], 'U');
    EXPECT_NEAR(bench.nowMs() - t0, 100.0, 0.001);

    EXPECT_FALSE(link.readExact(buf, 1)); // nothing more comes

    // A raised time-out waits longer, and costs no real time.
    link.setReadTimeout(20000);
    const auto wall = std::chrono::steady_clock::now();
    const double t1 = bench.nowMs();
    EXPECT_EQ(link.read(buf, 1), 0u);
    EXPECT_NEAR(bench.nowMs() - t1, 20000.0, 0.001);
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(1));
}

TEST_F(SerialLinkTest, AFailedReadClearsTheErrorWithoutAStatusRecord)
{
    ASSERT_TRUE(link.open(kSerial));
    bench.find(kSerial)->faults = {{ConverterFaultKind::FailRead}};
    const size_t m = mark();
    char buf[2];
    EXPECT_EQ(link.read(buf, 2), 0u);
    EXPECT_EQ(callsSince(m),
              (std::vector<std::string>{"FT_W32_ReadFile", "FT_W32_ClearCommError"}));
    EXPECT_EQ(bench.transcript.events.back().args, std::vector<int64_t>{0});
}

TEST_F(SerialLinkTest, BootloaderHearsOnlyNoParityTwoStopBits)
{
    ASSERT_TRUE(link.open(kSerial));
    holdInBootloader(link);

    // 8E1, as the link opens: the "U" is lost on the way.
    char c = 0;
    ASSERT_TRUE(link.sendByte('U'));
    EXPECT_EQ(link.read(&c, 1), 0u);
    EXPECT_FALSE(bench.unit(kSerial).synced());

    ASSERT_TRUE(link.setParity(nullptr, 0));
    ASSERT_TRUE(link.sendByte('U'));
    EXPECT_EQ(link.read(&c, 1), 1u);
    EXPECT_EQ(c, 'U');
    EXPECT_TRUE(bench.unit(kSerial).synced());
}

TEST_F(SerialLinkTest, BitModePassesThrough)
{
    ASSERT_TRUE(link.open(kSerial));
    EXPECT_TRUE(link.setBitMode(0x62, 0x20));
    EXPECT_EQ(bench.transcript.bitModes().back(), std::make_pair(uint8_t(0x62), uint8_t(0x20)));
    bench.find(kSerial)->faults = {{ConverterFaultKind::FailBitMode}};
    EXPECT_FALSE(link.setBitMode(0x40, 0x20));
}

} // namespace

// A listing the library could not finish says nothing about which units are
// attached: it is a failure, never an empty list of units.
TEST(UnitListTest, AFailedListingIsAFailureNotAnEmptyList)
{
    Bench &bench = Bench::instance();
    bench.reset();
    bench.addUnit("KX4A0001");
    bench.addUnit("KX4A0002");
    struct Case {
        const char *name;
        bool failBuild, failFetch;
        bool listed;
        ListFault fault;
        size_t units;
    };
    const Case cases[] = {
        {"both calls answer", false, false, true, ListFault::None, 2},
        {"the list is not built", true, false, false, ListFault::Build, 0},
        {"the records are not delivered", false, true, false, ListFault::Fetch, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench.failCreateDeviceList = c.failBuild;
        bench.failGetDeviceList = c.failFetch;
        std::vector<UnitListEntry> units{{"stale", "left over", false, {}}};
        ListFault fault = ListFault::Fetch;
        EXPECT_EQ(listUnits(units, &fault), c.listed);
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(units.size(), c.units);
        // The same without asking why.
        EXPECT_EQ(listUnits(units), c.listed);
    }
    bench.reset();
}
