// CUnitSession when the converter leaves the bus: entry and closing end at
// once and say why, while a silent unit behind a present converter still gets
// every attempt and is reset into its firmware.

#include "UnitSession.h"

#include "bench_fixture.h"

using namespace kx40::sim;

namespace {

const char kSerial[] = "KX4A0001";
const char kGone[] = "The USB converter has left the bus";

class UnitSessionTest : public BenchTest {
protected:
    void SetUp() override
    {
        BenchTest::SetUp();
        unit = &bench.addUnit(kSerial);
    }

    Unit *unit = nullptr;
};

TEST_F(UnitSessionTest, EntryAfterAPullEndsAtOnceAndNamesIt)
{
    struct Case {
        const char *name;
        bool pulledBefore; // else pulled as the first "U" goes out
        size_t syncs;      // "U"s on the wire
        double maxMs;
    };
    const std::vector<Case> cases{
        {"pulled before entry", true, 0, 0.5},
        {"pulled at the first U", false, 1, 55.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench.reset();
        unit = &bench.addUnit(kSerial);
        CUnitSession session;
        ASSERT_TRUE(session.open(kSerial));
        if (c.pulledBefore)
            bench.unplug(kSerial);
        else
            bench.find(kSerial)->faults = {{ConverterFaultKind::UnplugOnWrite}};
        bench.transcript.clear();
        const double t0 = bench.nowMs();
        EXPECT_FALSE(session.enter());
        EXPECT_LE(bench.nowMs() - t0, c.maxMs); // all 50 attempts took 2760 ms
        EXPECT_EQ(bench.transcript.written(), std::string(c.syncs, 'U'));
        EXPECT_EQ(session.lastError(), kGone);
        EXPECT_FALSE(session.isConnected());
        // No reset into the firmware is tried on a converter that is gone.
        const size_t made = bench.transcript.events.size();
        EXPECT_TRUE(session.close()); // nothing held: nothing to leave
        for (size_t i = made; i < bench.transcript.events.size(); ++i)
            EXPECT_NE(bench.transcript.events[i].call, "FT_SetBitMode");
    }
}

TEST_F(UnitSessionTest, ASilentUnitStillGetsEveryAttemptAndIsLeftRunning)
{
    unit->syncIgnored = -1;
    CUnitSession session;
    ASSERT_TRUE(session.open(kSerial));
    bench.transcript.clear();
    EXPECT_FALSE(session.enter());
    EXPECT_EQ(bench.transcript.written(), std::string(CIspLoader::kEntryAttempts, 'U'));
    EXPECT_EQ(session.lastError(), "The bootloader did not answer \"U\"");
    bench.sleepMs(50);
    EXPECT_EQ(unit->state(), UnitState::Application);
}

TEST_F(UnitSessionTest, ClosingAfterAPullFailsAtOnceAndNamesIt)
{
    CUnitSession session;
    ASSERT_TRUE(session.open(kSerial));
    ASSERT_TRUE(session.enter());
    session.beginCommand();
    bench.unplug(kSerial);
    bench.transcript.clear();
    const double t0 = bench.nowMs();
    EXPECT_FALSE(session.close());
    EXPECT_EQ(bench.nowMs() - t0, 0.0);
    EXPECT_EQ(session.lastError(), kGone);
    EXPECT_FALSE(session.isConnected());
    EXPECT_FALSE(session.isOpen());
    EXPECT_EQ(bench.transcript.count("FT_W32_WriteFile"), 0u);
}

} // namespace
