// CUpdateEngine on the simulated bench: a failure carries its known cause for
// the command line while the window's text stays as it is, and an update whose
// unit could not be let go of has failed.

#include "KxuPack.h"
#include "UnitSession.h"
#include "UpdateEngine.h"
#include "bench_fixture.h"

#include <algorithm>
#include <variant>

using namespace kx40::sim;

namespace {

const char kSerial[] = "KX4A0001";
const std::string kStartRecord = ":0400000303010000F5";

struct RecordingReport : IUpdateReport {
    std::vector<FlashFileMessage> messages;
    void pumpMessages() override {}
    void advance(int) override {}
    void setRange(int) override {}
    void setPosition(int) override {}
    void stepStarted(Step, int) override {}
    void message(const FlashFileMessage &m) override { messages.push_back(m); }
};

std::vector<kxu::SegmentSpec> segments()
{
    std::vector<kxu::SegmentSpec> s{{0x0000, 1, std::vector<uint8_t>(200)},
                                    {0x4000, 2, std::vector<uint8_t>(40)}};
    for (auto &seg : s)
        for (size_t i = 0; i < seg.data.size(); ++i)
            seg.data[i] = uint8_t(seg.number * 29 + i * 5);
    return s;
}

class UpdateEngineTest : public BenchTest {
protected:
    void SetUp() override
    {
        BenchTest::SetUp();
        CMemoryFlashFile file(kxu::buildFlashFile(segments()));
        FlashFileMessage problem;
        ASSERT_TRUE(kxu::loadFlashImage(file, image, problem)) << problem.text;
    }

    // A fresh unit, held in its bootloader by the session.
    void enter()
    {
        session = std::make_unique<CUnitSession>();
        bench.reset();
        unit = &bench.addUnit(kSerial);
        ASSERT_TRUE(session->open(kSerial));
        ASSERT_TRUE(session->enter());
        session->beginCommand();
        bench.transcript.clear();
    }

    bool flashHoldsTheUpdate() const
    {
        for (const kxu::FlashSegment &s : image.segments)
            if (!std::equal(s.data.begin(), s.data.end(), unit->flash.begin() + s.fields.loadAddress))
                return false;
        return unit->bsb == 0 && unit->bljb == 0;
    }

    kxu::FlashImage image;
    std::unique_ptr<CUnitSession> session;
    Unit *unit = nullptr;
};

using U = UnitFaultKind;
using C = ConverterFaultKind;

TEST_F(UpdateEngineTest, FailuresCarryTheirCauseWhereTheWindowShowsNone)
{
    // The writes before the start record in a fault-free update.
    enter();
    {
        RecordingReport report;
        CUpdateEngine engine(*session, report);
        ASSERT_TRUE(engine.run(image));
        EXPECT_TRUE(engine.failure().empty());
        EXPECT_TRUE(engine.failureWithCause().empty());
        EXPECT_FALSE(session->isConnected());
        EXPECT_EQ(unit->state(), UnitState::Application);
    }
    const auto writes = bench.transcript.calls("FT_W32_WriteFile");
    const auto start = std::find_if(writes.begin(), writes.end(),
                                    [](const Event &e) { return e.data == kStartRecord; });
    ASSERT_NE(start, writes.end());
    const int beforeStart = int(start - writes.begin());

    struct Case {
        const char *name;
        std::variant<UnitFault, ConverterFault> fault;
        IUpdateReport::Step step;
        std::string failure; // as the window shows it
        std::string withCause;
        bool programmed;
    };
    using S = IUpdateReport::Step;
    const std::string gone = "The USB converter has left the bus";
    const std::string restart = "Can't restart the KX40:\n";
    const std::vector<Case> cases{
        {"erase: pulled", UnitFault{U::Unplug, 0x03}, S::Erase, "Can't erase chip",
         "Can't erase chip: " + gone, false},
        {"erase: refused", UnitFault{U::Refuse, 0x03}, S::Erase, "Can't erase chip",
         "Can't erase chip: The unit refused the record", false},
        {"erase: no reply", UnitFault{U::NoReply, 0x03}, S::Erase, "Can't erase chip",
         "Can't erase chip: Timeout in getIspResult()", false},
        {"manufacturer: pulled", UnitFault{U::Unplug, 0x05, -1, 1}, S::Identify,
         "Can't get ISP manufacturer:\n" + gone, "Can't get ISP manufacturer:\n" + gone, false},
        {"block: pulled", UnitFault{U::Unplug, 0x00}, S::Program,
         "Communication error while programming Flash:\n" + gone,
         "Communication error while programming Flash:\n" + gone, false},
        // The flash holds the update, but the unit was not let go of.
        {"restart: start record pulled", ConverterFault{C::UnplugOnWrite, beforeStart},
         S::Restart, restart + gone, restart + gone, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        enter();
        if (const auto *f = std::get_if<UnitFault>(&c.fault))
            unit->faults = {*f};
        else
            bench.find(kSerial)->faults = {std::get<ConverterFault>(c.fault)};
        RecordingReport report;
        CUpdateEngine engine(*session, report);
        EXPECT_FALSE(engine.run(image));
        EXPECT_EQ(engine.step(), c.step);
        EXPECT_EQ(engine.failure(), c.failure);
        EXPECT_EQ(engine.failureWithCause(), c.withCause);
        ASSERT_EQ(report.messages.size(), 1u);
        EXPECT_EQ(report.messages[0].text, c.failure);
        EXPECT_EQ(report.messages[0].icon, FlashFileMessage::Icon::Warning);
        EXPECT_EQ(flashHoldsTheUpdate(), c.programmed);
        // Leaving was tried only at the restart; before it the caller lets go.
        EXPECT_EQ(session->isConnected(), c.step != S::Restart);
    }
}

// A start record that does not go through (a failed write, a unit still busy
// that never echoes it) is made good by a reset into the firmware: the update
// stands.  Only when that is refused too has the restart failed.
TEST_F(UpdateEngineTest, ALostStartRecordIsMadeGoodByAReset)
{
    enter();
    {
        RecordingReport report;
        CUpdateEngine engine(*session, report);
        ASSERT_TRUE(engine.run(image));
    }
    const auto writes = bench.transcript.calls("FT_W32_WriteFile");
    const int beforeStart = int(std::find_if(writes.begin(), writes.end(),
                                             [](const Event &e) { return e.data == kStartRecord; }) -
                                writes.begin());

    struct Case {
        const char *name;
        std::vector<UnitFault> unitFaults;
        std::vector<ConverterFault> converterFaults;
        bool restarted;
    };
    const Case cases[] = {
        {"not sent", {}, {{C::FailWrite, beforeStart}}, true},
        {"not echoed", {{U::NoAnswer, 0x03, -1, 3}}, {}, true},
        {"not echoed, lines refused for good",
         {{U::NoAnswer, 0x03, -1, 3}},
         {{C::FailBitMode, 0, -1}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        enter();
        unit->faults = c.unitFaults;
        const size_t from = bench.transcript.events.size();
        RecordingReport report;
        CUpdateEngine engine(*session, report);
        bench.find(kSerial)->faults = c.converterFaults; // after the entry's lines
        EXPECT_EQ(engine.run(image), c.restarted);
        EXPECT_TRUE(flashHoldsTheUpdate());
        EXPECT_EQ(unit->state() == UnitState::Application, c.restarted);
        if (c.restarted) {
            // The reset: line 1 driven high holds the controller, line 2 is let go.
            bool reset = false;
            for (size_t i = from; i < bench.transcript.events.size(); ++i) {
                const Event &e = bench.transcript.events[i];
                reset = reset || (e.call == "FT_SetBitMode" && !e.args.empty() && e.args[0] == 0x22 && e.result == 0);
            }
            EXPECT_TRUE(reset);
        } else {
            EXPECT_EQ(engine.failure(), "Can't restart the KX40:\nThe USB converter did not take the control-line setting");
        }
        bench.clearFaults();
        session->close();
    }
}

TEST_F(UpdateEngineTest, FailuresWithoutAUnitCauseAreTheirTextAlone)
{
    enter();
    unit->manufacturer = 0x1E;
    // A text left from an earlier exchange must not pass for the cause.
    session->loader().setLastError("Timeout in getIspResult()");
    RecordingReport report;
    CUpdateEngine engine(*session, report);
    EXPECT_FALSE(engine.run(image));
    EXPECT_EQ(engine.failure(), "Flash-ROM manufacturer 0x1E is unknown");
    EXPECT_EQ(engine.failureWithCause(), "Flash-ROM manufacturer 0x1E is unknown");
}

} // namespace
