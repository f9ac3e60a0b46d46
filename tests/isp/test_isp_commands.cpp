// Entering and leaving the bootloader, and its commands, against the
// simulated unit: control-line masks, records and time-outs on the line.

#include "Progress.h"
#include "isp_fixture.h"

#include <chrono>

using namespace kx40::sim;

namespace {

using Masks = std::vector<std::pair<uint8_t, uint8_t>>;

// The seven FT_SetBitMode mask pairs that one entry attempt drives, in order, ending with bit-bang
// switched off; several attempts repeat this block, so tests compare against copies or multiples
// of its size.
const Masks kOneAttempt{{0x22, 0x20}, {0x62, 0x20}, {0x72, 0x20}, {0x70, 0x20},
                        {0x60, 0x20}, {0x40, 0x20}, {0x00, 0x00}};

class IspCommandTest : public IspTest {};

// Progress sink that logs every callback as text, so tests check the order of pumps and advances
// and not only the total; position adds up every advance.
struct RecordingProgress : IProgress {
    std::vector<std::string> steps;
    int position = 0;
    void pumpMessages() override { steps.push_back("pump"); }
    void advance(int n) override
    {
        position += n;
        steps.push_back("+" + std::to_string(n));
    }
};

TEST_F(IspCommandTest, EntryDrivesTheResetPatternAndSynchronises)
{
    const double t0 = bench.nowMs();
    ASSERT_TRUE(loader.enterBootloader());
    EXPECT_TRUE(loader.isConnected());
    // A unit that answers the first "U" needs one attempt, so the whole mask log is one copy of
    // kOneAttempt.
    EXPECT_EQ(bench.transcript.bitModes(), kOneAttempt);
    // The loader keeps 0x40, the sixth mask of the pattern, as its line state; the final 0x00 step
    // only turned bit-bang off and is not kept.
    EXPECT_EQ(loader.lineState(), 0x40);
    EXPECT_EQ(unit->state(), UnitState::Bootloader);
    EXPECT_EQ(bench.find(kSerial)->framing(), kFraming8N2);
    EXPECT_EQ(bench.transcript.written(), "U");
    // 55 ms of waits and one character each way.
    EXPECT_NEAR(bench.nowMs() - t0, 55.6, 0.1);

    // Leaving releases the lines, starts the application and restores 8E1.
    bench.transcript.clear();
    ASSERT_TRUE(loader.leaveBootloader());
    EXPECT_FALSE(loader.isConnected());
    // Leaving drives three masks starting from the kept 0x40; each keeps 0x20 as its second value,
    // which fits bit-bang still being on below.
    EXPECT_EQ(bench.transcript.bitModes(), (Masks{{0x40, 0x20}, {0x40, 0x20}, {0x00, 0x20}}));
    // Leaving writes a single record, of type 03, before the framing goes back to 8E1.
    EXPECT_EQ(bench.transcript.written(), ":0400000303010000F5");
    EXPECT_EQ(unit->state(), UnitState::Application);
    EXPECT_EQ(bench.find(kSerial)->framing(), kFraming8E1);
    EXPECT_TRUE(bench.find(kSerial)->bitbang());
    EXPECT_EQ(loader.lineState(), 0x00);
}

TEST_F(IspCommandTest, LaterAttemptsStartFromTheKeptLineState)
{
    // The unit lets two "U"s pass unanswered and answers the third, so entry takes three full
    // attempts.
    unit->syncIgnored = 2;
    ASSERT_TRUE(loader.enterBootloader());
    Masks three;
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), kOneAttempt.begin(), kOneAttempt.end());
    // Indices 7 and 14 are the first step of the second and third attempts, seven masks each; the
    // 0x40 kept from the attempt before is added to 0x22, giving 0x62.
    three[7] = three[14] = {0x62, 0x20}; // line 2 still marked as driven low
    EXPECT_EQ(bench.transcript.bitModes(), three);
    EXPECT_EQ(bench.transcript.written(), "UUU");
}

TEST_F(IspCommandTest, ASilentUnitCostsFiftyAttemptsOfVirtualTime)
{
    // -1 makes the unit ignore every "U", so all attempts run out.
    unit->syncIgnored = -1;
    const auto wall = std::chrono::steady_clock::now();
    const double t0 = bench.nowMs();
    EXPECT_FALSE(loader.enterBootloader());
    EXPECT_FALSE(loader.isConnected());
    EXPECT_EQ(bench.transcript.written(), std::string(50, 'U'));
    EXPECT_EQ(bench.transcript.bitModes().size(), 50u * kOneAttempt.size());
    // 50 × (55 ms of waits + 100 ms read time-out + one character out).
    EXPECT_NEAR(bench.nowMs() - t0, 7750.0, 20.0);
    // The 7.75 s pass on the bench clock only, so the test itself must end in under two seconds of
    // real time.
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(2));
    // Nothing restores 8E1 after a failed entry; the framing set for the attempts stays.
    EXPECT_EQ(bench.find(kSerial)->framing(), kFraming8N2);
    EXPECT_EQ(loader.lastError(), "The bootloader did not answer \"U\"");
}

TEST_F(IspCommandTest, ResetToApplicationReleasesLineTwoFirst)
{
    unit->syncIgnored = -1;
    EXPECT_FALSE(loader.enterBootloader());
    EXPECT_EQ(unit->state(), UnitState::Bootloader); // waiting for a "U" that never comes
    bench.transcript.clear();
    // The converter is still present after the failed entry, so the reset can still drive its
    // lines.
    EXPECT_TRUE(loader.resetToApplication());
    // Line 2 released, reset held and let go with line 2 not driven, bit-bang off.
    const std::vector<std::pair<uint8_t, uint8_t>> masks{
        {0x00, 0x20}, {0x22, 0x20}, {0x20, 0x20}, {0x00, 0x20}, {0x00, 0x00}};
    EXPECT_EQ(bench.transcript.bitModes(), masks);
    EXPECT_EQ(bench.find(kSerial)->framing(), kFraming8E1);
    // 50 ms of bench time is enough for the released unit to start its application.
    bench.sleepMs(50);
    EXPECT_EQ(unit->state(), UnitState::Application);
    EXPECT_FALSE(loader.isConnected());
}

TEST_F(IspCommandTest, EntryStopsWhenTheFramingIsRefused)
{
    // The framing change is refused, so entry stops before driving any reset mask.
    bench.find(kSerial)->faults = {{ConverterFaultKind::RefuseLineSetting}};
    EXPECT_FALSE(loader.enterBootloader());
    EXPECT_TRUE(bench.transcript.bitModes().empty());
    EXPECT_FALSE(loader.isConnected());
    EXPECT_EQ(loader.lastError(), "The USB converter did not take the line setting");
}

// One attempt of the reset pattern with its "U" unanswered, ms.
constexpr double kAttemptMs = 5 + 10 + 5 + 5 + 30 + 100;

TEST_F(IspCommandTest, EntryEndsWithTheAttemptThatFindsTheConverterGone)
{
    struct Case {
        const char *name;
        int silentAttempts;  // "U"s the unit leaves unanswered
        // Index of the "U" whose write pulls the converter; the first case unplugs it before
        // entry.
        int pullAtSync;      // the "U" whose write pulls the converter; -1: pulled before
        size_t syncsWritten; // "U"s that reached the wire
        double maxMs;
    };
    const std::vector<Case> cases{
        {"pulled before entry", 0, -1, 0, 0.5},
        {"pulled as the first U goes out", 0, 0, 1, 55.5},
        {"pulled at the third U of a silent unit", -1, 2, 3, 2 * kAttemptMs + 56},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // bench.reset drops the previous case's unit and converter, so the unit is added again and
        // the link reopened.
        bench.reset();
        unit = &bench.addUnit(kSerial);
        unit->syncIgnored = c.silentAttempts;
        ASSERT_TRUE(link.open(kSerial));
        loader.setLink(&link);
        if (c.pullAtSync < 0)
            bench.unplug(kSerial);
        else
            bench.find(kSerial)->faults = {
                {ConverterFaultKind::UnplugOnWrite, c.pullAtSync, 1, 1}};
        bench.transcript.clear();
        const double t0 = bench.nowMs();
        EXPECT_FALSE(loader.enterBootloader());
        EXPECT_LE(bench.nowMs() - t0, c.maxMs);
        EXPECT_EQ(bench.transcript.count("FT_W32_WriteFile"), c.syncsWritten);
        EXPECT_FALSE(loader.isConnected());
        // converterGone stays true after the failure, which the next test relies on to cut later
        // commands short.
        EXPECT_TRUE(loader.converterGone());
        EXPECT_EQ(loader.lastError(), "The USB converter has left the bus");
        // Closes the link so that the next case's open starts from nothing.
        link.closeIfOpen();
    }
}

// Once the converter is known to be gone, nothing more is sent or waited for:
// each command fails at once and names the cause.
TEST_F(IspCommandTest, AGoneConverterEndsEveryCommandAtOnce)
{
    // Each command returns 0 on failure, so one loop can check them all; entry comes last, once
    // the others have failed.
    const std::vector<std::pair<const char *, std::function<int()>>> commands{
        {"leave", [&] { return loader.leaveBootloader(); }},
        {"erase", [&] { return loader.eraseChip(); }},
        {"start", [&] { return loader.startApplication(); }},
        {"reset to the application", [&] { return loader.resetToApplication(); }},
        {"version", [&] {
             uint8_t v = 0;
             return loader.getIspVersion(&v);
         }},
        {"BSB", [&] { return loader.programBsb(0); }},
        {"entry", [&] { return loader.enterBootloader(); }},
    };
    enter();
    EXPECT_FALSE(loader.converterGone());
    bench.unplug(kSerial);
    // The first failure finds out why: one refused line step, and its reason.
    EXPECT_FALSE(loader.leaveBootloader());
    EXPECT_EQ(callsSince(0), (std::vector<std::string>{"FT_SetBitMode", "FT_W32_GetLastError"}));
    EXPECT_FALSE(loader.isConnected());
    for (const auto &[name, run] : commands) {
        SCOPED_TRACE(name);
        // Cleared first, so each command has to set the gone text itself rather than keep the one
        // before.
        loader.clearError();
        bench.transcript.clear();
        const double t0 = bench.nowMs();
        EXPECT_EQ(run(), 0);
        // No virtual time passes: no read time-out or line wait is spent on a gone converter.
        EXPECT_EQ(bench.nowMs() - t0, 0.0);
        EXPECT_EQ(loader.lastError(), "The USB converter has left the bus");
        for (const char *call : {"FT_W32_WriteFile", "FT_W32_ReadFile", "FT_SetBitMode",
                                 "FT_W32_SetCommState"})
            EXPECT_EQ(bench.transcript.count(call), 0u) << call;
    }

    // Plugged in and opened again, the same loader works.
    link.closeIfOpen();
    bench.plug(kSerial);
    ASSERT_TRUE(link.open(kSerial));
    // The loader stays bound to the same link, so reopening the link alone clears converterGone.
    EXPECT_FALSE(loader.converterGone());
    EXPECT_TRUE(loader.enterBootloader());
    EXPECT_TRUE(loader.leaveBootloader());
}

TEST_F(IspCommandTest, ConverterFailuresWhileLeavingNameTheirCause)
{
    // The start record goes through, then the framing is refused: the
    // failure used to carry no text.
    enter();
    bench.find(kSerial)->faults = {{ConverterFaultKind::RefuseLineSetting, 0, -1}};
    EXPECT_FALSE(loader.leaveBootloader());
    EXPECT_EQ(bench.transcript.written(), ":0400000303010000F5");
    EXPECT_EQ(loader.lastError(), "The USB converter did not take the line setting");
    EXPECT_FALSE(loader.isConnected());
    // A refusal keeps the converter present, unlike an unplug, so later commands are still
    // attempted.
    EXPECT_FALSE(loader.converterGone()); // still there: it only refused
    EXPECT_EQ(unit->state(), UnitState::Application);

    // A loader with no link behaves like one whose converter is gone.
    CIspLoader bare;
    // A loader never given a link through setLink counts as having a gone converter.
    EXPECT_TRUE(bare.converterGone());
    EXPECT_FALSE(bare.enterBootloader());
    EXPECT_EQ(bare.lastError(), "The USB converter has left the bus");
    bare.clearError();
    EXPECT_FALSE(bare.setLine(1, 1, 1));
    EXPECT_EQ(bare.lastError(), "The USB converter has left the bus");
}

TEST_F(IspCommandTest, LeavingRestoresTheLineEvenWhenTheUnitIsSilent)
{
    enter();
    // The start record, type 0x03, gets no answer; leaving still goes back to 8E1 afterwards.
    fault(UnitFaultKind::NoAnswer, 0x03);
    EXPECT_FALSE(loader.leaveBootloader());
    EXPECT_FALSE(loader.isConnected());
    EXPECT_EQ(bench.find(kSerial)->framing(), kFraming8E1);
    EXPECT_EQ(link.parity(), 1);
}

TEST_F(IspCommandTest, IdentityReads)
{
    // A non-default version, so the read can be seen to come from the unit.
    unit->ispVersion = 0x2A;
    enter();
    uint8_t version = 0, manufacturer = 0;
    uint32_t device = 0;
    ASSERT_TRUE(loader.getIspVersion(&version));
    ASSERT_TRUE(loader.getIspManufacturer(&manufacturer));
    ASSERT_TRUE(loader.getIspDevice(&device));
    EXPECT_EQ(version, 0x2A);
    EXPECT_EQ(manufacturer, 0x58);
    EXPECT_EQ(device, 0xD7ECEFu);
    // One version read, one manufacturer read, then three one-byte device reads whose results are
    // joined into one 24-bit value.
    EXPECT_EQ(bench.transcript.written(),
              ":020000050F00EA:020000050000F9:020000050001F8:020000050002F7:020000050003F6");

    // A failed byte stops the device read there.
    bench.transcript.clear();
    // With this fault the second device read fails, and the third record is never sent; a bad
    // reply is reported as a time-out.
    unit->faults.push_back({UnitFaultKind::CorruptReply, 0x05, 0x00, 1});
    EXPECT_FALSE(loader.getIspDevice(&device));
    EXPECT_EQ(bench.transcript.written(), ":020000050001F8:020000050002F7");
    EXPECT_EQ(loader.lastError(), "Timeout in getIspResult()");
}

// Each slow command raises the read time-out for its reply and sets it back to 100 ms afterwards,
// whether or not the unit answers.
TEST_F(IspCommandTest, SlowCommandsRaiseAndRestoreTheReadTimeout)
{
    struct Case {
        const char *name;
        std::function<int()> run;
        std::string record;
        int64_t timeout;
    };
    const std::vector<Case> cases{
        {"erase", [&] { return loader.eraseChip(); }, ":0100000307F5", 20000},
        {"BSB", [&] { return loader.programBsb(0); }, ":03000003060000F4", 10000},
        {"BLJB", [&] { return loader.programBljb(0); }, ":030000030A0400EC", 10000},
    };
    enter();
    // Flash filled with 0x12 so the erase can be seen to leave 0xFF.
    std::fill(unit->flash.begin(), unit->flash.end(), uint8_t(0x12));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool answered : {true, false}) {
            unit->faults.clear();
            if (!answered)
                fault(UnitFaultKind::NoReply, 0x03);
            bench.transcript.clear();
            const double t0 = bench.nowMs();
            EXPECT_EQ(c.run(), answered ? 1 : 0);
            EXPECT_EQ(bench.transcript.written(), c.record);
            const auto sets = bench.transcript.calls("FT_W32_SetCommTimeouts");
            ASSERT_EQ(sets.size(), 2u);
            EXPECT_EQ(sets[0].args[2], c.timeout);
            EXPECT_EQ(sets[1].args[2], 100);
            if (!answered) {
                EXPECT_EQ(loader.lastError(), "Timeout in getIspResult()");
                // Without a reply the command waits out the whole raised time-out.
                EXPECT_NEAR(bench.nowMs() - t0, double(c.timeout), 10.0);
            }
        }
    }
    // Checked after both rounds of every case: the erase and the BSB and BLJB writes took effect.
    EXPECT_EQ(unit->flash[0x1234], 0xFF);
    EXPECT_EQ(unit->bsb, 0x00);
    EXPECT_EQ(unit->bljb, 0x00);
}

TEST_F(IspCommandTest, FlashIsProgrammedInBlocksOf128)
{
    enter();
    // 300 bytes make blocks of 128, 128 and 44 (0x2C), at 0x1000, 0x1080 and 0x1100.
    std::vector<uint8_t> image(300);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + 1);
    RecordingProgress progress;
    ASSERT_TRUE(loader.programFlash(0x1000, image.data(), uint32_t(image.size()), &progress));

    const auto writes = bench.transcript.calls("FT_W32_WriteFile");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].data.substr(0, 9), ":80100000");
    EXPECT_EQ(writes[1].data.substr(0, 9), ":80108000");
    EXPECT_EQ(writes[2].data.substr(0, 9), ":2C110000");
    // 11 characters of framing plus two hex digits per byte: 11 + 88 = 99.
    EXPECT_EQ(writes[2].data.size(), 11u + 2 * 44);
    // Messages are pumped before each block and progress advances by that block's length.
    EXPECT_EQ(progress.steps, (std::vector<std::string>{"pump", "+128", "pump", "+128", "pump", "+44"}));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), unit->flash.begin() + 0x1000));
    // The bytes just before and after the image stay erased, so no block spilled over.
    EXPECT_EQ(unit->flash[0x0FFF], 0xFF);
    EXPECT_EQ(unit->flash[0x1000 + 300], 0xFF);

    // Edges: nothing to send, and one byte over a block.
    bench.transcript.clear();
    RecordingProgress none;
    // A length of zero sends nothing and touches the progress not at all.
    EXPECT_TRUE(loader.programFlash(0x2000, image.data(), 0, &none));
    EXPECT_TRUE(none.steps.empty());
    EXPECT_EQ(bench.transcript.count("FT_W32_WriteFile"), 0u);
    RecordingProgress two;
    // 129 bytes give one full block and a block of one byte.
    EXPECT_TRUE(loader.programFlash(0x2000, image.data(), 129, &two));
    EXPECT_EQ(two.steps, (std::vector<std::string>{"pump", "+128", "pump", "+1"}));
}

// A failing block ends the writes, yet programFlash still advances the progress to the full
// length.
TEST_F(IspCommandTest, AFailedBlockStopsTheRecordsButNotTheBar)
{
    struct Case {
        const char *name;
        UnitFaultKind kind;
        std::string error;
    };
    const std::vector<Case> cases{
        {"refused", UnitFaultKind::Refuse, "Can't program Flash:\nThe unit refused the record"},
        {"lost", UnitFaultKind::NoReply,
         "Communication error while programming Flash:\nTimeout in setIspProgram()"},
    };
    enter();
    std::vector<uint8_t> image(300, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A known text before: neither ending may carry it as its detail.
        unit->faults = {{UnitFaultKind::WrongEcho, 0x05}};
        EXPECT_FALSE(loader.sendIspRecord2(0x05, 0x0F, 0x00));
        // Let the wrong echo's reply arrive and drain it, so it cannot be read as the answer to
        // the first block.
        bench.sleepMs(50);
        char drain[8];
        link.read(drain, sizeof drain);

        unit->faults = {{c.kind, 0x00, -1, 1}}; // the second block
        bench.transcript.clear();
        RecordingProgress progress;
        EXPECT_FALSE(loader.programFlash(0x1000, image.data(), 300, &progress));
        // The first block and the failing second one reach the wire; the third never does.
        EXPECT_EQ(bench.transcript.count("FT_W32_WriteFile"), 2u);
        EXPECT_EQ(progress.position, 300);
        EXPECT_EQ(progress.steps, (std::vector<std::string>{"pump", "+128", "pump", "+128", "pump", "+44"}));
        EXPECT_EQ(loader.lastError(), c.error);
        // 0x1080, where the second block starts, stays erased.
        EXPECT_EQ(unit->flash[0x1080], 0xFF);
        // Waits for any late reply and drains it before the next case.
        bench.sleepMs(1000);
        link.read(drain, sizeof drain);
    }
}

} // namespace
