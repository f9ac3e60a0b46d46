// update, check and --trace on simulated units.

#include "KxuPack.h"
#include "Trace.h"
#include "UnitList.h"
#include "UpdateEngine.h"
#include "d2xx.h"
#include "cli_fixture.h"

#include <algorithm>

using namespace kx40;
using kx40::sim::UnitState;

namespace {

// The line of `serial` in the summary table.
std::string summaryLine(const std::string &out, const std::string &serial)
{
    // Searching for a newline before the serial matches only a line that starts with it. Message
    // lines that merely mention the serial further in are skipped, and the very first line of the
    // output can never match.
    const auto at = out.find("\n" + serial);
    if (at == std::string::npos)
        return {};
    // The length is the distance to the next newline. On the last line find returns npos, the
    // subtraction yields a huge count, and substr clamps it to the end of the text.
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

} // namespace

// Fixture for the update, check, set and trace commands on simulated units. SetUp writes a
// two-segment flash file to disk and builds the image that every unit's flash must hold once that
// file is in.
class UpdateTest : public CliTest {
protected:
    // A test may replace the segments, but it must then rebuild file, kxuPath and expected itself,
    // as the real-clock test does.
    std::vector<kxu::SegmentSpec> segments;
    std::vector<uint8_t> file;
    std::string kxuPath;
    std::vector<uint8_t> expected; // the whole flash after the update

    void SetUp() override
    {
        CliTest::SetUp();
        // A 300-byte segment at 0x0000 and one of the full code-area size at 0x4000.
        segments = {{0x0000, 1, pattern(300, 1)}, {0x4000, 2, pattern(kxu::kCodeAreaSize, 7)}};
        file = kxu::buildFlashFile(segments);
        kxuPath = write("fw.kxu", file);
        // Every byte that no segment covers is expected to read 0xFF after the update.
        expected.assign(sim::Unit::kFlashSize, 0xFF);
        // at walks the file. After the file header, each segment is a 16-byte header followed by
        // its data, so the second header starts at kFileHeaderSize + 16 + 300.
        size_t at = kxu::kFileHeaderSize;
        for (const auto &s : segments) {
            // The segment's 16-byte header from the file is expected in flash at its load address
            // plus 0x3FF0: at 0x3FF0 for the first segment and at 0x7FF0 for the second.
            std::copy(file.begin() + long(at), file.begin() + long(at + 16),
                      expected.begin() + s.loadAddress + 0x3FF0);
            std::copy(s.data.begin(), s.data.end(), expected.begin() + s.loadAddress);
            at += 16 + s.data.size();
        }
    }

    // Every unit gets the same EEPROM bytes and flash filled with 0x11, so holdsFile stays false
    // until an update has written the whole image.
    sim::Unit &addUnit(const std::string &serial)
    {
        sim::Unit &u = bench.addUnit(serial);
        u.fillEeprom({0x48, 0, 0, 0, 1, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3});
        std::fill(u.flash.begin(), u.flash.end(), uint8_t(0x11)); // the old firmware
        return u;
    }

    // Compares all kFlashSize bytes, so a stray write anywhere, not only inside a segment, makes
    // it false.
    bool holdsFile(const sim::Unit &u) const { return std::equal(expected.begin(), expected.end(), u.flash.begin()); }
};

// One unit failing must not stop or undo the others, and the exit code must still report the
// failure.
TEST_F(UpdateTest, EveryUnitAtOnceOneFailingMidway)
{
    sim::Unit &a = addUnit("KX4U0001");
    sim::Unit &b = addUnit("KX4U0002");
    sim::Unit &c = addUnit("KX4U0003");
    // B refuses its fifth flash record: the erase went through, programming stops.
    b.faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 4, 1});

    EXPECT_EQ(run({"update", kxuPath, "KX4U0001", "KX4U0002", "KX4U0003", "--yes"}), 1);
    EXPECT_TRUE(holdsFile(a));
    EXPECT_TRUE(holdsFile(c));
    EXPECT_FALSE(holdsFile(b));
    // Even the unit whose programming stopped midway is expected back in its application, not left
    // in the bootloader.
    for (const sim::Unit *u : {&a, &b, &c})
        EXPECT_EQ(u->state(), UnitState::Application);
    EXPECT_EQ(a.bsb, 0x00);
    EXPECT_EQ(b.bsb, 0xFF);

    const std::string table = out.str();
    // rfind with position 0 only tests the start, so this asserts that the summary table is the
    // first thing on standard output.
    EXPECT_EQ(table.rfind("SERIAL", 0), 0u) << table;
    EXPECT_NE(summaryLine(table, "KX4U0001").find("ok"), std::string::npos) << table;
    const std::string failed = summaryLine(table, "KX4U0002");
    EXPECT_NE(failed.find("FAILED"), std::string::npos) << table;
    // The failed line must name the step it failed at, here programming, and not only say FAILED.
    EXPECT_NE(failed.find(stepName(IUpdateReport::Step::Program)), std::string::npos) << table;
    EXPECT_NE(summaryLine(table, "KX4U0003").find("ok"), std::string::npos) << table;
    // Messages name their unit; every unit's steps are reported line by line.
    EXPECT_NE(err.str().find("KX4U0002: "), std::string::npos) << err.str();
    // Unit C's erase line shows that steps are still logged per unit, prefixed with the serial,
    // after another unit has failed.
    EXPECT_NE(err.str().find("KX4U0003: " + std::string(stepName(IUpdateReport::Step::Erase))),
              std::string::npos)
        << err.str();
}

// Errors found before any unit is opened: exit 1 when nothing is attached, exit 2 for a file that
// does not parse.
TEST_F(UpdateTest, AllWithoutUnitsAndBadFiles)
{
    // With no units on the bench, --all is an error, not a success over zero units.
    EXPECT_EQ(run({"update", kxuPath, "--all", "--yes"}), 1);
    EXPECT_EQ(err.str(), "No KX40 unit found!\n");

    addUnit("KX4U0001");
    std::vector<uint8_t> bad = file;
    // Offset 20 lies past the first segment's 16-byte header, so this flips data byte 4 of that
    // segment, which only its checksum can catch.
    bad[kxu::kFileHeaderSize + 20] ^= 0x01; // a data byte: the segment checksum fails
    EXPECT_EQ(run({"update", write("bad.kxu", bad), "--all", "--yes"}), 2);
    EXPECT_EQ(err.str(), "Checksum in flash update segment is wrong\n");
    // An empty file fails at the header, before any segment is looked at, even with a named unit.
    EXPECT_EQ(run({"update", write("empty.kxu", {}), "KX4U0001", "--yes"}), 2);
    EXPECT_EQ(err.str(), "Can't read flash update file header\n");
    // Both bad files are refused before the attached unit is touched at all.
    EXPECT_FALSE(touched());
}

TEST_F(UpdateTest, VerifyCatchesAWrongByte)
{
    sim::Unit &u = addUnit("KX4U0001");
    // The unit stores one byte wrong: once programmed, the byte at 0x0010 flips.
    const size_t at = 0x0010;
    // The filter runs on the unit's output. It flips bit 2 of the byte only while the byte is
    // correct, so it spoils each fresh write of it once and then leaves it alone.
    u.outputFilter = [&u, this, at](std::string &) {
        if (u.flash[at] == expected[at])
            u.flash[at] = uint8_t(expected[at] ^ 0x04);
    };
    // Exit 0 although the flash is wrong: without --verify the update does not read the flash
    // back.
    EXPECT_EQ(run({"update", kxuPath, "KX4U0001", "--yes"}), 0) << "without --verify nobody looks";
    EXPECT_EQ(run({"update", kxuPath, "KX4U0001", "--yes", "--verify"}), 1);
    const std::string line = summaryLine(out.str(), "KX4U0001");
    EXPECT_NE(line.find("FAILED"), std::string::npos) << out.str();
    EXPECT_NE(line.find(stepName(IUpdateReport::Step::ReadBack)), std::string::npos) << out.str();
    // A verify failure still releases the unit to its application.
    EXPECT_EQ(u.state(), UnitState::Application);

    u.outputFilter = nullptr;
    // Once the filter is gone, the same verified update rewrites the byte and passes.
    EXPECT_EQ(run({"update", kxuPath, "KX4U0001", "--yes", "--verify"}), 0) << out.str();
    EXPECT_TRUE(holdsFile(u));
}

// An interrupt that comes before the erase must leave the old firmware intact and the converter
// closed.
TEST_F(UpdateTest, InterruptBeforeTheEraseReleasesTheUnit)
{
    sim::Unit &u = addUnit("KX4U0001");
    // The interrupt comes while the controller's identity is read.
    u.outputFilter = [this](std::string &) { interrupt = true; };
    // 130 is the exit code each interrupted run in these tests expects.
    EXPECT_EQ(run({"update", kxuPath, "KX4U0001", "--yes"}), 130);
    EXPECT_EQ(u.flash[0], 0x11); // not erased
    EXPECT_EQ(u.state(), UnitState::Application);
    EXPECT_FALSE(bench.find("KX4U0001")->isOpen());
}

// Once programming has begun, an interrupt waits for the update to finish rather than leave a
// half-written unit; the run still exits 130.
TEST_F(UpdateTest, InterruptWhileProgrammingFinishesFirst)
{
    sim::Unit &u = addUnit("KX4U0001");
    // flash[0] equal to expected[0] means the first block is programmed. The flag is then set
    // again on every later output, which changes nothing.
    u.outputFilter = [&u, this](std::string &) {
        if (u.flash[0] == expected[0])
            interrupt = true; // the first block is in
    };
    EXPECT_EQ(run({"update", kxuPath, "KX4U0001", "--yes"}), 130);
    EXPECT_TRUE(holdsFile(u));
    EXPECT_EQ(u.state(), UnitState::Application);
    EXPECT_NE(err.str().find("finish"), std::string::npos) << err.str();
}

// The trace file gets the open, the exchanged bytes in both directions and the close.
TEST_F(UpdateTest, TraceRecordsEveryExchange)
{
    addUnit("KX4U0001");
    const std::string trace = path("trace.txt");
    // Tracing is started and stopped through env hooks, so the test wires in the CLI's own
    // functions.
    env.startTrace = cli::traceStart;
    env.stopTrace = cli::traceStop;
    // --trace comes before the command name, as a global option.
    ASSERT_EQ(run({"--trace", trace, "show", "KX4U0001", "--yes"}), 0) << err.str();
    const std::string text = readText(trace);
    EXPECT_NE(text.find("KX4U0001   open ok"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("> U"), std::string::npos);
    EXPECT_NE(text.find("< U"), std::string::npos);
    EXPECT_NE(text.find("close"), std::string::npos);
    // An unwritable trace path fails with exit 2, and the list command never runs.
    EXPECT_EQ(run({"--trace", "/nonexistent-dir/t.txt", "list"}), 2);
}

// ---------------------------------------------------------------------------
// check

TEST_F(UpdateTest, CheckFindings)
{
    addUnit("KX4U0001");
    // The three units cover a unit with no problem, a bootloader that ignores the sync, and erased
    // EEPROM byte 0 together with manufacturer 0x1E.
    addUnit("KX4U0002").syncIgnored = -1; // the bootloader does not answer
    sim::Unit &erased = addUnit("KX4U0003");
    erased.eeprom[0] = 0xFF;
    erased.manufacturer = 0x1E;

    EXPECT_EQ(run({"check", "KX4U0001", "--yes"}), 0) << out.str();
    EXPECT_NE(out.str().find("the bootloader answers \"U\""), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Firmware 4.8"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("PROBLEM"), std::string::npos) << out.str();

    // Without serials, check looks at every attached unit and exits 1 because two of them have
    // problems.
    EXPECT_EQ(run({"check", "--yes"}), 1);
    const std::string report = out.str();
    EXPECT_NE(report.find("does not answer \"U\""), std::string::npos) << report;
    EXPECT_NE(report.find("manufacturer 0x1E"), std::string::npos) << report;
    EXPECT_NE(report.find("No legal firmware found!"), std::string::npos) << report;
    EXPECT_NE(report.find("what to do: "), std::string::npos) << report;

    // An unknown serial is reported as not attached and gives exit 1, not a usage error.
    EXPECT_EQ(run({"check", "KX4U0009", "--yes"}), 1);
    EXPECT_NE(out.str().find("not attached"), std::string::npos) << out.str();
    // check only reads: every unit, the two with problems included, ends back in its application.
    for (const char *s : {"KX4U0001", "KX4U0002", "KX4U0003"})
        EXPECT_EQ(bench.unit(s).state(), UnitState::Application) << s;
}

TEST_F(UpdateTest, CheckFindsCbusPinsThatAreNotIo)
{
    addUnit("KX4U0001");
    sim::Converter &conv = *bench.find("KX4U0001");
    // Sets the whole CBUS word, so check must pick CBUS1's function out of it: 0x5 here.
    conv.eeprom[FT_EE_CBUS_WORD] = 0x0A5A; // CBUS1 is SLEEP#
    const size_t from = bench.transcript.events.size();
    // A CBUS pin that is not IO is a problem on its own, exit 1.
    EXPECT_EQ(run({"check", "KX4U0001", "--yes"}), 1);
    EXPECT_NE(out.str().find("CBUS1 has function 0x5"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("eight seconds"), std::string::npos) << out.str();
    // The bootloader is not even tried: it could not answer.
    EXPECT_EQ(bench.transcript.written().find('U', 0), std::string::npos);
    (void)from;
}

// ---------------------------------------------------------------------------
// A converter this user may not open

TEST_F(UpdateTest, NoPermissionIsListedAndNamed)
{
    // A converter that can't be opened is still listed, with a problem field, rather than left
    // out.
    addUnit("KX4U0001");
    addUnit("KX4U0002");
    bench.find("KX4U0002")->noPermission = true;
    // list exits 0 even though one converter can't be opened.
    ASSERT_EQ(run({"list", "--json"}), 0);
    EXPECT_NE(out.str().find("\"problem\""), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("No permission"), std::string::npos) << out.str();

    EXPECT_EQ(run({"show", "KX4U0002", "--yes"}), 1);
    // show prints exactly the permission text for that serial and nothing more.
    EXPECT_EQ(err.str(), noPermissionText("KX4U0002") + "\n");

    // --all still updates the unit it can open; the one it can't makes the run exit 1.
    EXPECT_EQ(run({"update", kxuPath, "--all", "--yes"}), 1);
    EXPECT_TRUE(holdsFile(bench.unit("KX4U0001")));
    EXPECT_NE(summaryLine(out.str(), "KX4U0002").find("No permission"), std::string::npos) << out.str();
    // The step has its one name, as the station and the log give it.
    EXPECT_NE(summaryLine(out.str(), "KX4U0002").find(" connect "), std::string::npos) << out.str();

    EXPECT_EQ(run({"check", "KX4U0002", "--yes"}), 1);
    // check turns the same failure into advice that mentions a udev rule.
    EXPECT_NE(out.str().find("udev rule"), std::string::npos) << out.str();
}

// ---------------------------------------------------------------------------
// Units at once: on the real clock, with short device times, so the threads
// really overlap on the bench.

TEST_F(UpdateTest, UnitsRunAtOnceOnTheRealClock)
{
    // The real clock, no replaced sleep function and an erase of 20 ms per unit let the four
    // updates stay short yet overlap in time.
    bench.setClock(sim::Bench::Clock::Real);
    kx40::setSleepFunction(nullptr);
    // A single 200-byte segment at 0x0000, so expected is rebuilt with its header at 0x3FF0.
    segments = {{0x0000, 1, pattern(200, 3)}};
    file = kxu::buildFlashFile(segments);
    kxuPath = write("small.kxu", file);
    expected.assign(sim::Unit::kFlashSize, 0xFF);
    std::copy(segments[0].data.begin(), segments[0].data.end(), expected.begin());
    std::copy(file.begin() + long(kxu::kFileHeaderSize), file.begin() + long(kxu::kFileHeaderSize + 16),
              expected.begin() + 0x3FF0);

    std::vector<sim::Unit *> units;
    for (const char *s : {"KX4U0001", "KX4U0002", "KX4U0003", "KX4U0004"}) {
        units.push_back(&addUnit(s));
        units.back()->eraseMs = 20;
    }
    // Only the third unit, KX4U0003, gets the fault, so only index 2 must end without the file.
    units[2]->faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 1, 1}); // its second block
    // The overlap check below depends on this mode being off.
    env.oneUnitAtATime = false;

    EXPECT_EQ(run({"update", kxuPath, "--all", "--yes"}), 1);
    for (size_t i = 0; i < units.size(); ++i) {
        // i != 2: every unit except the faulty one holds the image, and all four end in their
        // application.
        EXPECT_EQ(holdsFile(*units[i]), i != 2) << i;
        EXPECT_EQ(units[i]->state(), UnitState::Application) << i;
    }
    EXPECT_NE(summaryLine(out.str(), "KX4U0003").find("FAILED"), std::string::npos) << out.str();
    EXPECT_NE(summaryLine(out.str(), "KX4U0004").find("ok"), std::string::npos) << out.str();

    // They ran at once: another unit's call comes between a unit's first and last.
    const auto &events = bench.transcript.events;
    // first starts past the end and last at 0. If KX4U0001 never appears, the check loop runs zero
    // times and the test fails.
    size_t first = events.size(), last = 0;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].serial == "KX4U0001") {
            first = std::min(first, i);
            last = i;
        }
    bool interleaved = false;
    // Events with an empty serial belong to no unit and don't count. Any other serial between
    // KX4U0001's first and last event proves the overlap.
    for (size_t i = first; i < last && !interleaved; ++i)
        interleaved = !events[i].serial.empty() && events[i].serial != "KX4U0001";
    EXPECT_TRUE(interleaved);
}

// With live progress on, standard error gets a table with one bar per unit that is redrawn in
// place, instead of step lines.
TEST_F(UpdateTest, TerminalShowsABarPerUnit)
{
    addUnit("KX4U0001");
    addUnit("KX4U0002");
    env.liveProgress = true;
    EXPECT_EQ(run({"update", kxuPath, "--all", "--yes"}), 0) << err.str();
    const std::string e = err.str();
    // "\r\x1b[2K" returns to column 0 and erases the line, so the table is drawn over itself.
    EXPECT_NE(e.find("A\r\x1b[2KSERIAL"), std::string::npos) << "redrawn in place";
    // A finished unit shows a full bar of ten marks, 100% and ok.
    EXPECT_NE(e.find("KX4U0002   [##########] 100%  -                   ok"), std::string::npos) << e;
    EXPECT_EQ(e.find("KX4U0001: erase"), std::string::npos) << "no step lines on a terminal";
}

// set is interrupted while it reads the EEPROM image, so it must stop before writing anything.
TEST_F(UpdateTest, InterruptStopsSetBeforeItsNextWrite)
{
    sim::Unit &u = addUnit("KX4U0001");
    // The interrupt comes while the image is read.
    u.outputFilter = [this](std::string &) { interrupt = true; };
    EXPECT_EQ(run({"set", "KX4U0001", "--yes", "baud-rate=19200", "parity=none"}), 130);
    // Neither the baud rate nor the parity reaches the EEPROM.
    EXPECT_EQ(u.eepromWrites, 0);
    EXPECT_EQ(u.state(), UnitState::Application);
    EXPECT_FALSE(bench.find("KX4U0001")->isOpen());
}

// A failed update whose unit can't be let go either says both.
TEST_F(UpdateTest, AFailedUnitThatCannotBeLetGoSaysSo)
{
    sim::Unit &u = addUnit("KX4U0001");
    // An unknown flash manufacturer fails the update before the erase, so the unit then has to be
    // released from the bootloader.
    u.manufacturer = 0x1E; // fails before the erase
    // The start record is never answered, and every control-line setting
    // after the entry's is refused: neither way out works.
    u.faults.push_back({sim::UnitFaultKind::NoAnswer, 0x03, 0x03, 0, -1});
    // This converter fault is the one that refuses the control-line settings.
    bench.find("KX4U0001")->faults.push_back({sim::ConverterFaultKind::FailBitMode, 7, -1});
    EXPECT_EQ(run({"update", kxuPath, "KX4U0001", "--yes"}), 1);
    const std::string line = summaryLine(out.str(), "KX4U0001");
    // The summary line must carry both problems: the failure and the failed release.
    EXPECT_NE(line.find("Flash-ROM manufacturer 0x1E is unknown"), std::string::npos) << out.str();
    EXPECT_NE(line.find("could not be let go from its bootloader"), std::string::npos) << out.str();
    // The unit stays in its bootloader, and the run reports it rather than hiding it.
    EXPECT_EQ(u.state(), UnitState::Bootloader);
}
