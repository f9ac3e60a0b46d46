/*
 * Tests CUnitConfig against a simulated unit on a bench. Each test adds a unit with a patterned
 * EEPROM, opens a CSerialLink to it, gives the link to the config's loader and enters the
 * bootloader. It then checks the exact bytes written, the unit's EEPROM, the config's image and
 * the loader's error text. Faults are injected through strike, and drain clears a damaged reply
 * before the next case so the exchanges stay in step.
 */
#include "UnitConfig.h"

#include "SerialLink.h"
#include "bench_fixture.h"

#include <algorithm>
#include <string>

using kx40::sim::UnitFault;
using kx40::sim::UnitFaultKind;

namespace {

const char kSerial[] = "KX4A0001";

// A unit held in its bootloader, with a recognisable EEPROM.
class UnitConfigTest : public BenchTest {
protected:
    kx40::sim::Unit *unit = nullptr;
    CSerialLink link; // before the holder, whose loader closes it
    CUnitConfig config;

    void SetUp() override
    {
        BenchTest::SetUp();
        unit = &bench.addUnit(kSerial);
        // i * 7 + 3 gives neighbouring bytes different values, so a shifted or partial copy is
        // caught.
        for (size_t i = 0; i < unit->eeprom.size(); ++i)
            unit->eeprom[i] = uint8_t(i * 7 + 3);
        ASSERT_TRUE(link.open(kSerial));
        config.loader.setLink(&link);
        // Every test starts with the unit already in its bootloader.
        ASSERT_TRUE(config.loader.enterBootloader());
    }

    void TearDown() override
    {
        link.closeIfOpen();
        BenchTest::TearDown();
    }

    // Transcript length before an action, so writtenSince yields only that action's bytes.
    size_t writtenMark() const { return bench.transcript.written().size(); }
    std::string writtenSince(size_t from) const { return bench.transcript.written().substr(from); }

    // Replaces every fault; the bench forgets the old ones' hit counts.
    void strike(const UnitFault &fault)
    {
        bench.clearFaults();
        unit->faults.push_back(fault);
    }

    // Reads away what is left of a damaged answer.
    void drain()
    {
        char rest[64];
        // Reads until read reports nothing more, leaving the link empty for the next case.
        while (link.read(rest, sizeof rest) > 0) {
        }
    }
};

} // namespace

TEST_F(UnitConfigTest, ReadImageIsOneDisplayRequestForTheFirst16Bytes)
{
    const size_t from = writtenMark();
    ASSERT_TRUE(config.readImage()) << config.loader.lastError();
    // The whole read is a single request, compared byte for byte.
    EXPECT_EQ(writtenSince(from), ":050000040000000F02E6");

    ConfigImage expected{};
    // The image must equal the first kImageSize bytes of the EEPROM.
    std::copy_n(unit->eeprom.begin(), kImageSize, expected.begin());
    EXPECT_EQ(config.image, expected);
    EXPECT_EQ(config.loader.lastError(), "");
}

// A half-read image must not stand in for the unit's.
TEST_F(UnitConfigTest, FailedReadLeavesTheImageAsItWas)
{
    const std::pair<UnitFaultKind, const char *> cases[] = {
        {UnitFaultKind::NoReply, "Timeout in doIspBlankCheck()"},
        {UnitFaultKind::TruncateReply, "Timeout in getIspResult()"},
        {UnitFaultKind::CorruptReply, "Timeout in getIspResult()"},
    };
    ConfigImage before{};
    before[ImageByte::Mode] = kModePgn;
    for (const auto &[kind, text] : cases) {
        SCOPED_TRACE(text);
        // Reset each case, so an image changed by an earlier case cannot hide a failure.
        config.image = before;
        strike({kind, 0x04});
        EXPECT_FALSE(config.readImage());
        EXPECT_EQ(config.loader.lastError(), text);
        // A failed read must leave the image exactly as it was.
        EXPECT_EQ(config.image, before);
        drain();
    }
}

TEST_F(UnitConfigTest, WriteByteProgramsExactlyThatByte)
{
    struct Case {
        uint16_t address;
        uint8_t value;
        const char *record;
    };
    const Case cases[] = {
        {8, 0x18, ":0100080718D8"},
        {4, 0x00, ":0100040700F4"},
        {15, 0x02, ":01000F0702E7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        auto expected = unit->eeprom;
        expected[c.address] = c.value;
        // writeByte changes the unit, not config.image, so the image is saved here and compared
        // after the write.
        const ConfigImage image = config.image;

        const size_t from = writtenMark();
        EXPECT_TRUE(config.writeByte(c.address, c.value)) << config.loader.lastError();
        EXPECT_EQ(writtenSince(from), c.record);
        EXPECT_EQ(unit->eeprom, expected);
        EXPECT_EQ(config.image, image);
    }
    // One EEPROM write per case, three in total: a single record each, with no extra writes.
    EXPECT_EQ(unit->eepromWrites, 3);
}

// A refusal arrives in good order: it says so, and the next write still works.
TEST_F(UnitConfigTest, RefusedWriteIsFalseAndKeepsTheExchangeInStep)
{
    const auto before = unit->eeprom;
    strike({UnitFaultKind::Refuse, 0x07});
    EXPECT_FALSE(config.writeByte(5, 13));
    // A refused record leaves the EEPROM untouched.
    EXPECT_EQ(unit->eeprom, before);
    EXPECT_EQ(config.loader.lastError(), "The unit refused the record");

    // The same write succeeds right after the refusal, so the refusal did not leave a reply
    // unread.
    EXPECT_TRUE(config.writeByte(5, 13));
    EXPECT_EQ(unit->eeprom[5], 13);
}

TEST_F(UnitConfigTest, MissingAcknowledgementTimesOut)
{
    // NoReply and NoAnswer give the same error text and leave the EEPROM unchanged.
    for (const UnitFaultKind kind : {UnitFaultKind::NoReply, UnitFaultKind::NoAnswer}) {
        SCOPED_TRACE(int(kind));
        const auto before = unit->eeprom;
        strike({kind, 0x07});
        const double start = bench.nowMs();
        EXPECT_FALSE(config.writeByte(6, 0));
        EXPECT_EQ(config.loader.lastError(), "Timeout in setIspProgram()");
        EXPECT_EQ(unit->eeprom, before);
        // The wait must end within twice the loader's program timeout, measured on the bench
        // clock.
        EXPECT_LE(bench.nowMs() - start, 2.0 * CIspLoader::kProgramTimeoutMs);
    }
}
