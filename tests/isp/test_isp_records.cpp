// The record layer against the simulated bootloader: the characters on the
// line and the error texts left behind.

#include "isp_fixture.h"

using namespace kx40::sim;

namespace {

class IspRecordTest : public IspTest {};

TEST_F(IspRecordTest, RecordsAreFormattedAndEchoed)
{
    struct Case {
        uint8_t n;
        uint16_t address;
        uint8_t type;
        std::vector<uint8_t> data;
        std::string text;
    };
    const std::vector<Case> cases{
        {1, 0x0000, 0x03, {0x07}, ":0100000307F5"},
        {0, 0x0000, 0x05, {}, ":00000005FB"},                  // no data: 11 characters
        {1, 0x0000, 0x07, {0xF8}, ":01000007F800"},            // sum 0 mod 256: checksum 00
        {2, 0x1234, 0x05, {0xAB, 0xCD}, ":02123405ABCD3B"},    // upper-case, address high first
        {4, 0x0000, 0x03, {0x03, 0x01, 0x00, 0x00}, ":0400000303010000F5"},
    };
    enter();
    link.setReadTimeout(2000); // long enough to drain the erase's reply
    for (const Case &c : cases) {
        bench.transcript.clear();
        EXPECT_TRUE(loader.sendIspRecord(c.n, c.address, c.type, c.data.data())) << c.text;
        EXPECT_EQ(bench.transcript.written(), c.text);
        EXPECT_EQ(bench.transcript.read(), c.text);
        // Drain whatever the bootloader answered, so the next record starts clean.
        char drain[64];
        link.read(drain, sizeof drain);
    }
}

TEST_F(IspRecordTest, HelpersBuildTheirRecordsAtAddressZero)
{
    enter();
    link.setReadTimeout(20000); // the erase takes its time
    EXPECT_TRUE(loader.sendIspRecord1(0x03, 0x07));
    uint8_t none[1];
    EXPECT_TRUE(loader.getIspResult(0, none));
    EXPECT_TRUE(loader.sendIspRecord2(0x05, 0x0F, 0x00));
    EXPECT_TRUE(loader.getIspResult(1, none));
    EXPECT_TRUE(loader.sendIspRecord3(0x03, 0x06, 0x00, 0x00));
    EXPECT_TRUE(loader.getIspResult(0, none));
    EXPECT_TRUE(loader.sendIspRange(0x04, 0x0000, 0x000F, 0x02));
    char block[41];
    EXPECT_TRUE(link.readExact(block, sizeof block));
    EXPECT_EQ(bench.transcript.written(),
              ":0100000307F5:020000050F00EA:03000003060000F4:050000040000000F02E6");
}

TEST_F(IspRecordTest, EchoFailures)
{
    enter();
    // An echo that differs only in the case of one digit is wrong.
    filterOutput([](std::string &s) {
        if (s == "F")
            s = "f";
    });
    EXPECT_FALSE(loader.sendIspRecord2(0x05, 0x0F, 0x00));
    EXPECT_EQ(loader.lastError(), "Echo wrong in sendIspRecord()");

    // A missing echo names itself, not the failure before it.
    bench.sleepMs(50); // let the reply arrive and drain it
    char drain[8];
    link.read(drain, sizeof drain);
    unit->outputFilter = nullptr;
    fault(UnitFaultKind::NoAnswer, 0x05);
    const double t0 = bench.nowMs();
    EXPECT_FALSE(loader.sendIspRecord2(0x05, 0x00, 0x00));
    EXPECT_EQ(loader.lastError(), "The unit did not echo the record");
    EXPECT_NEAR(bench.nowMs() - t0, 100.0, 0.001); // one read time-out

    // A write the converter refuses fails without reading, and says so.
    bench.find(kSerial)->faults = {{ConverterFaultKind::FailWrite}};
    bench.transcript.clear();
    EXPECT_FALSE(loader.sendIspRecord2(0x05, 0x00, 0x00));
    EXPECT_EQ(bench.transcript.count("FT_W32_WriteFile"), 1u);
    EXPECT_EQ(bench.transcript.count("FT_W32_ReadFile"), 0u);
    EXPECT_EQ(loader.lastError(), "Writing to the USB converter failed");

    // A converter pulled out names that, not a time-out.
    bench.unplug(kSerial);
    EXPECT_FALSE(loader.sendIspRecord2(0x05, 0x00, 0x00));
    EXPECT_EQ(loader.lastError(), "The USB converter has left the bus");
}

TEST_F(IspRecordTest, HexPairsAreUpperCaseOnly)
{
    unit->ispVersion = 0x3F;
    enter();
    uint8_t v = 0;
    ASSERT_TRUE(loader.sendIspRecord2(0x05, 0x0F, 0x00));
    EXPECT_TRUE(loader.getIspB(&v));
    EXPECT_EQ(v, 0x3F);
    char tail[3];
    ASSERT_TRUE(link.readExact(tail, 3));

    rewriteReply("3F.\r\n", "3f.\r\n");
    ASSERT_TRUE(loader.sendIspRecord2(0x05, 0x0F, 0x00));
    EXPECT_FALSE(loader.getIspB(&v));
    EXPECT_EQ(loader.lastError(), "Value wrong in getIspB()");
}

TEST_F(IspRecordTest, ResultsNeedDotCrLf)
{
    enter();
    uint8_t v = 0;
    ASSERT_TRUE(loader.sendIspRecord2(0x05, 0x00, 0x00));
    EXPECT_TRUE(loader.getIspResult(1, &v));
    EXPECT_EQ(v, 0x58);

    // A wrong terminator fails and leaves the text as it was.
    rewriteReply("58.\r\n", "58\r\n.");
    ASSERT_TRUE(loader.sendIspRecord2(0x05, 0x00, 0x00));
    EXPECT_FALSE(loader.getIspResult(1, &v));
    EXPECT_EQ(loader.lastError(), "");

    // A bad digit is reported as a time-out of the whole result.
    rewriteReply("58.\r\n", "5G.\r\n");
    ASSERT_TRUE(loader.sendIspRecord2(0x05, 0x00, 0x00));
    EXPECT_FALSE(loader.getIspResult(1, &v));
    EXPECT_EQ(loader.lastError(), "Timeout in getIspResult()");

    // A missing reply, too; its text replaces the one before.
    unit->outputFilter = nullptr;
    char drain[8];
    link.read(drain, sizeof drain);
    fault(UnitFaultKind::WrongEcho, 0x05);
    EXPECT_FALSE(loader.sendIspRecord2(0x05, 0x00, 0x00));
    EXPECT_EQ(loader.lastError(), "Echo wrong in sendIspRecord()");
    bench.sleepMs(50);
    link.read(drain, sizeof drain);
    fault(UnitFaultKind::NoReply, 0x05);
    ASSERT_TRUE(loader.sendIspRecord2(0x05, 0x00, 0x00));
    EXPECT_FALSE(loader.getIspResult(1, &v));
    EXPECT_EQ(loader.lastError(), "Timeout in getIspResult()");
}

TEST_F(IspRecordTest, ProgrammingAcknowledgements)
{
    enter();
    const uint8_t value = 0x42;
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int result;
        int accepted; // -1: not written
        std::string error;
    };
    const std::vector<Case> cases{
        {"accepted", [] {}, 1, 1, ""},
        {"refused", [&] { fault(UnitFaultKind::Refuse, 0x07); }, 1, 0,
         "The unit refused the record"},
        {"short refusal", [&] { rewriteReply(".\r\n", "P\r\n"); }, 0, 0,
         "Timeout in setIspProgram()"},
        {"bad terminator", [&] { rewriteReply(".\r\n", ".\n\r"); }, 0, 1, ""},
        {"no reply", [&] { fault(UnitFaultKind::NoReply, 0x07); }, 0, -1,
         "Timeout in setIspProgram()"},
        {"wrong echo", [&] { fault(UnitFaultKind::WrongEcho, 0x07); }, 0, -1,
         "Timeout in setIspProgram()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unit->faults.clear();
        unit->outputFilter = nullptr;
        bench.sleepMs(1100); // let a late reply of the case before arrive
        char drain[16];
        link.read(drain, sizeof drain);
        c.arrange();
        bench.transcript.clear();
        int accepted = -1;
        std::string before = loader.lastError();
        EXPECT_EQ(loader.setIspProgram(0x07, 0x0005, &value, 1, &accepted), c.result);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(loader.lastError(), c.error.empty() ? before : c.error);
        EXPECT_EQ(bench.transcript.written(), ":0100050742B1");
        // Raised to 1000 ms for the exchange, restored on every path.
        const auto sets = bench.transcript.calls("FT_W32_SetCommTimeouts");
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].args[2], 1000);
        EXPECT_EQ(sets[1].args[2], 100);
    }
}

TEST_F(IspRecordTest, DisplayBlocks)
{
    for (unsigned i = 0; i < 48; ++i)
        unit->eeprom[i] = uint8_t(0xA0 + i);
    enter();

    // 16 bytes from 0: one request, exactly as the line carries it.
    uint8_t buf[48] = {};
    ASSERT_TRUE(loader.readIspData(buf, 0x0000, 16));
    EXPECT_EQ(bench.transcript.written(), ":050000040000000F02E6");
    EXPECT_EQ(bench.transcript.read(), ":050000040000000F02E6\r\n0000=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\r\n");

    struct Case {
        uint16_t start, count;
        std::string records;
    };
    const std::vector<Case> cases{
        {0x0010, 1, ":050000040010001002D5"},
        {0x0000, 17, ":050000040000000F02E6:050000040010001002D5"},
        {0x0000, 32, ":050000040000000F02E6:050000040010001F02C6"},
        {0x0000, 33, ":050000040000000F02E6:050000040010001F02C6:050000040020002002B5"},
    };
    for (const Case &c : cases) {
        bench.transcript.clear();
        std::fill(std::begin(buf), std::end(buf), 0);
        EXPECT_TRUE(loader.readIspData(buf, c.start, c.count)) << c.count;
        EXPECT_EQ(bench.transcript.written(), c.records);
        for (unsigned i = 0; i < c.count; ++i)
            EXPECT_EQ(buf[i], uint8_t(0xA0 + c.start + i));
    }
}

TEST_F(IspRecordTest, DisplayFailures)
{
    enter();
    uint8_t buf[32];
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::string error;
        int records; // display requests sent for 32 bytes
    };
    const std::vector<Case> cases{
        {"no head", [&] { fault(UnitFaultKind::NoReply, 0x04); }, "Timeout in doIspBlankCheck()", 1},
        {"no echo", [&] { fault(UnitFaultKind::NoAnswer, 0x04); }, "Timeout in doIspBlankCheck()", 1},
        {"wrong head",
         [&] {
             filterOutput([](std::string &s) {
                 if (s.rfind("\r\n0000=", 0) == 0)
                     s[5] = '1';
             });
         },
         "Timeout in getIspResult()", 1},
        {"bad digit", [&] { fault(UnitFaultKind::CorruptReply, 0x04); }, "Timeout in getIspResult()", 1},
        {"cut short", [&] { fault(UnitFaultKind::TruncateReply, 0x04); }, "Timeout in getIspResult()", 1},
        {"second piece fails", [&] { unit->faults.push_back({UnitFaultKind::NoReply, 0x04, -1, 1}); },
         "Timeout in doIspBlankCheck()", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unit->faults.clear();
        unit->outputFilter = nullptr;
        bench.sleepMs(200);
        char drain[64];
        link.read(drain, sizeof drain);
        // Leave a text the case must replace.
        fault(UnitFaultKind::WrongEcho, 0x05);
        EXPECT_FALSE(loader.sendIspRecord2(0x05, 0x0F, 0x00));
        bench.sleepMs(50);
        link.read(drain, sizeof drain);
        unit->faults.clear();
        c.arrange();
        bench.transcript.clear();
        EXPECT_FALSE(loader.readIspData(buf, 0x0000, 32));
        EXPECT_EQ(loader.lastError(), c.error);
        EXPECT_EQ(bench.transcript.written().size(), size_t(21 * c.records));
    }

    // A wrong final CR LF fails and leaves the text.
    unit->faults.clear();
    filterOutput([](std::string &s) {
        if (s.rfind("\r\n0000=", 0) == 0)
            s.replace(s.size() - 2, 2, "\n\r");
    });
    bench.sleepMs(200);
    char drain[64];
    link.read(drain, sizeof drain);
    const std::string before = loader.lastError();
    EXPECT_FALSE(loader.doIspBlankCheck(buf, 0x0000, 16));
    EXPECT_EQ(loader.lastError(), before);
}

} // namespace
