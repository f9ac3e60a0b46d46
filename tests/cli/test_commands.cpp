// The commands on simulated units: main paths, refusals, exit codes, and what
// the unit's memory holds afterwards.

#include "cli_fixture.h"

#include <nlohmann/json.hpp>

#include <regex>

using namespace kx40;
using kx40::sim::UnitState;

namespace {

// PGN, all switches ON, firmware 4.8 (the demo bench's KX4A0001).
const std::vector<uint8_t> kPgnImage{0x48, 0, 0, 0x00, 1, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3};


} // namespace

// Each test starts from the demo bench, which holds the units KX4A0001 to KX4A0003 and one
// converter that is not a KX40.
class CommandTest : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        // This comes after CliTest::SetUp, because the base fixture resets the bench and would
        // clear anything added before it.
        sim::buildDemoBench(bench);
    }
};

TEST_F(CommandTest, ListJsonAndText)
{
    ASSERT_EQ(run({"list", "--json"}), 0) << err.str();
    const auto units = nlohmann::json::parse(out.str());
    ASSERT_EQ(units.size(), 3u); // the foreign converter is not a KX40
    EXPECT_EQ(units[0]["serial"], "KX4A0001");
    EXPECT_EQ(units[0]["description"], "KX40");
    EXPECT_FALSE(units[0].contains("problem"));
    EXPECT_EQ(units[2]["serial"], "KX4A0003");
    EXPECT_EQ(units[0]["location"], "1-1.1");
    EXPECT_EQ(units[2]["location"], "1-1.3");
    // Listing only asks the bench which converters there are. touched() looks for
    // FT_W32_CreateFile, so any opened converter would fail this check.
    EXPECT_FALSE(touched());

    ASSERT_EQ(run({"list"}), 0);
    EXPECT_NE(out.str().find("KX4A0002    1-1.2           KX40\n"), std::string::npos) << out.str();

    // Moved to a port whose number a LocId can't hold: listed, location unknown.
    bench.unplug("KX4A0002");
    ASSERT_TRUE(bench.plug("KX4A0002", "3-16"));
    ASSERT_EQ(run({"list", "--json"}), 0) << err.str();
    // After the move to 3-16 the unit is still at index 1, and its location is JSON null rather
    // than a string.
    EXPECT_TRUE(nlohmann::json::parse(out.str())[1]["location"].is_null()) << out.str();
    ASSERT_EQ(run({"list"}), 0);
    EXPECT_NE(out.str().find("KX4A0002    ?               KX40\n"), std::string::npos) << out.str();

    // With the bench emptied, list still exits 0. The JSON form prints an empty array, and the
    // text form prints its message on err.
    bench.reset();
    ASSERT_EQ(run({"list", "--json"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str()), nlohmann::json::array());
    ASSERT_EQ(run({"list"}), 0);
    EXPECT_EQ(err.str(), "No KX40 unit found!\n");
}

TEST_F(CommandTest, ShowJsonDecodesTheSwitchesAndLeavesTheUnitRunning)
{
    // show stops the unit to read it, so --yes is needed here without a terminal (see
    // StoppingAUnitNeedsYesWithoutATerminal).
    ASSERT_EQ(run({"show", "KX4A0002", "--json", "--yes"}), 0) << err.str();
    const auto o = nlohmann::json::parse(out.str());
    EXPECT_EQ(o["serial"], "KX4A0002");
    EXPECT_EQ(o["firmware"], "Firmware 4.7");
    EXPECT_EQ(o["mode"], "KX40 HWT");
    // D = 0x35: LTC source bits 01, baud bits 01, parity bit 1, protocol bits 01.
    EXPECT_EQ(o["settings"], nlohmann::json::parse(R"({"interface":"RS422","frame-rate":"30 df / 29.97",
        "ltc-source":"LTC(MTD) time+date","protocol":"DCF77 telegram","baud-rate":"9600","parity":"None"})"));
    EXPECT_EQ(o["dip"], nlohmann::json::parse(R"(["ltc-source","protocol","baud-rate","parity"])"));
    // The image is the unit's 16 EEPROM bytes as upper-case hex, in address order.
    EXPECT_EQ(o["image"], "47000035000D0001161F2933151F3001");
    // After reading, the unit is back in its application and its converter is closed again.
    EXPECT_EQ(bench.unit("KX4A0002").state(), UnitState::Application);
    EXPECT_FALSE(bench.find("KX4A0002")->isOpen());

    ASSERT_EQ(run({"show", "KX4A0001", "--yes"}), 0) << err.str();
    EXPECT_NE(out.str().find("ltc         on"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("all switches ON"), std::string::npos);

    // A unit with no legal firmware is still shown with exit 0; the firmware field carries the
    // unit's own text.
    ASSERT_EQ(run({"show", "KX4A0003", "--json", "--yes"}), 0) << err.str();
    EXPECT_EQ(nlohmann::json::parse(out.str())["firmware"], "No legal firmware found!");
}

TEST_F(CommandTest, SetWritesOnlyTheChangedBytesModeFirst)
{
    sim::Unit &unit = bench.unit("KX4A0001");
    const size_t from = bench.transcript.events.size();
    // The first run is refused with exit 2 before any write. The transcript is not cleared before
    // the next run, so the two-record check below also proves this run wrote nothing.
    ASSERT_EQ(run({"set", "KX4A0001", "--yes", "baud-rate=9600", "Parity=none", "mode=kx40 pgn"}), 2)
        << "keys are lower case";
    ASSERT_EQ(run({"set", "KX4A0001", "--yes", "baud-rate=9600", "parity=none", "protocol=\"louth\" protocol"}),
              0)
        << err.str();
    // 9600 is stored already: two records, one byte each.
    EXPECT_EQ(eepromRecords(bench.transcript.written()), (std::vector<std::string>{"000A=2F", "0009=1F"})); // display order
    EXPECT_EQ(unit.eeprom[9], 31);
    EXPECT_EQ(unit.eeprom[10], 47);
    // One write per changed byte: the unchanged baud byte costs nothing.
    EXPECT_EQ(unit.eepromWrites, 2);
    EXPECT_EQ(unit.state(), UnitState::Application);
    (void)from;

    // The transcript is cleared so only this run's records are compared.
    bench.transcript.clear();
    ASSERT_EQ(run({"set", "KX4A0001", "--yes", "ltc-source=LTC time, no date", "mode=KX40 HWT"}), 0)
        << err.str();
    // The mode byte (address 4) is written before byte 11, even though mode is given last on the
    // command line.
    EXPECT_EQ(eepromRecords(bench.transcript.written()), (std::vector<std::string>{"0004=00", "000B=33"}));
    EXPECT_EQ(unit.eeprom[4], 0);
}

TEST_F(CommandTest, SetRefusalsWriteNothing)
{
    struct Case {
        const char *serial;
        std::vector<std::string> set;
        int code;
        const char *mentions;
        bool touches; // the unit's mode had to be read first
    };
    // Exit 2 marks bad input caught before or after reading the mode. Exit 1 marks a unit that
    // refuses, such as KX4A0002 with its DIP switches, or a unit that is not attached. A
    // five-character serial is malformed (exit 2), while KX4A01 is only absent (exit 1).
    const Case cases[] = {
        {"KX4A0001", {"baud-rate=1200"}, 2, "\"2400\"", false},
        {"KX4A0001", {"speed=fast"}, 2, "speed", false},
        {"KX4A0001", {"baud-rate"}, 2, "KEY=VALUE", false},
        {"KX4A0001", {"mode=KX40 PGN", "ltc-source=LTC time+date"}, 2, "KX40 PGN", false},
        {"KX4A0001", {"baud-rate=2400"}, 2, "\"38400\"", true},          // PGN unit, HWT value
        {"KX4A0001", {"ltc-source=LTC time+date"}, 2, "KX40 PGN", true}, // key of the other mode
        {"KX4A0002", {"interface=USB", "parity=none"}, 1, "DIP switches", true},
        {"KX4A01", {"interface=USB"}, 1, "The KX40 unit KX4A01 is not attached", false},
        {"KX4A0", {"interface=USB"}, 2, "serial number", false},
    };
    for (const auto &c : cases) {
        const size_t from = bench.transcript.events.size();
        std::vector<std::string> args{"set", c.serial, "--yes"};
        args.insert(args.end(), c.set.begin(), c.set.end());
        EXPECT_EQ(run(args), c.code) << c.set[0];
        EXPECT_NE(err.str().find(c.mentions), std::string::npos) << err.str();
        // The transcript grows across all cases, so each check also covers every earlier case.
        EXPECT_TRUE(eepromRecords(bench.transcript.written()).empty()) << c.set[0];
        // Cases that must first read the unit's mode open its converter, so only the others can be
        // checked for staying untouched.
        if (!c.touches) {
            EXPECT_FALSE(touched(from)) << c.set[0];
        }
    }
    for (const char *s : {"KX4A0001", "KX4A0002"}) {
        EXPECT_EQ(bench.unit(s).eepromWrites, 0);
        EXPECT_EQ(bench.unit(s).state(), UnitState::Application);
    }
}

TEST_F(CommandTest, StoppingAUnitNeedsYesWithoutATerminal)
{
    EXPECT_EQ(run({"show", "KX4A0001"}), 2);
    EXPECT_NE(err.str().find("--yes"), std::string::npos);
    EXPECT_FALSE(touched());

    std::vector<std::string> asked;
    // With a terminal, ask is called once with kConfigureWarning. Declining it gives exit 2 before
    // any converter is opened.
    env.interactive = true;
    env.ask = [&](const std::string &q) {
        asked.push_back(q);
        return false;
    };
    EXPECT_EQ(run({"set", "KX4A0001", "ltc=off"}), 2);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], cli::kConfigureWarning);
    EXPECT_FALSE(touched());
    env.ask = [&](const std::string &) { return true; };
    // Accepting the same question lets the write go through; ltc=off stores 0 in byte 6.
    EXPECT_EQ(run({"set", "KX4A0001", "ltc=off"}), 0) << err.str();
    EXPECT_EQ(bench.unit("KX4A0001").eeprom[6], 0);
}

TEST_F(CommandTest, UsageErrorsTouchNothing)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "--colour"},
        {"show"},
        {"apply", path("missing.toml").c_str(), "--all", "--yes"},
        {"apply", path("missing.toml").c_str()},
        {"update", path("missing.kxu").c_str(), "KX4A0001", "--yes"},
        {"save", "KX4A0001", "/nonexistent-dir/p.toml", "--yes"},
    };
    for (const auto &args : cases) {
        // Every usage error exits 2 with a message on err, and none of them opens a converter
        // (checked once after the loop).
        EXPECT_EQ(run(args), 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_FALSE(err.str().empty());
    }
    EXPECT_FALSE(touched());
    // The trace file is accepted, and the unknown word is reported by name.
    EXPECT_EQ(run({"--trace", path("t.txt"), "lsit"}), 2); // a typo is named, not "missing"
    EXPECT_NE(err.str().find("\"lsit\" is not a command"), std::string::npos) << err.str();
    // --help and --version exit 0 and print to out, not err.
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_NE(out.str().find("update"), std::string::npos);
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_NE(out.str().find("kx40 "), std::string::npos);
}

TEST_F(CommandTest, ReadFailureUsesTheWindowsText)
{
    bench.unit("KX4A0001").syncIgnored = -1; // the bootloader never answers "U"
    EXPECT_EQ(run({"show", "KX4A0001", "--yes"}), 1);
    // rfind from position 0 checks that err begins with this text.
    EXPECT_EQ(err.str().rfind("Can't read configuration:\n", 0), 0u) << err.str();
    // Even after the failed read, the unit is released to its application and the converter is
    // closed.
    EXPECT_EQ(bench.unit("KX4A0001").state(), UnitState::Application);
    EXPECT_FALSE(bench.find("KX4A0001")->isOpen());
}

// ---------------------------------------------------------------------------
// Profiles

class ProfileTest : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        // These three units replace the demo bench. KX4P0002 has 0 in byte 4, which the tests
        // below treat as HWT. KX4P0003 has 0x04 in byte 3, the switch bit that imposes its baud
        // rate.
        bench.addUnit("KX4P0001").fillEeprom(kPgnImage);
        bench.addUnit("KX4P0002").fillEeprom({0x48, 0, 0, 0x00, 0, 11, 0, 0, 22, 31, 41, 53, 21, 31, 50, 0});
        bench.addUnit("KX4P0003").fillEeprom({0x48, 0, 0, 0x04, 1, 11, 1, 0, 22, 33, 43, 53, 21, 31, 50, 3});
    }
};

TEST_F(ProfileTest, RoundTripFromOneUnitToAnother)
{
    const std::string file = path("studio.toml");
    ASSERT_EQ(run({"save", "KX4P0001", file, "--yes"}), 0) << err.str();
    const std::string text = readText(file);
    // The mode line begins right after the file's first line, ahead of every setting.
    EXPECT_EQ(text.find("mode = \"KX40 PGN\""), text.find('\n') + 1) << text; // mode first
    EXPECT_NE(text.find("protocol = \"Sony recorder protocol\""), std::string::npos) << text;
    // Saving only reads the unit.
    EXPECT_EQ(bench.unit("KX4P0001").eepromWrites, 0);

    bench.transcript.clear();
    ASSERT_EQ(run({"apply", file, "KX4P0002", "--yes"}), 0) << err.str();
    const auto &target = bench.unit("KX4P0002").eeprom;
    for (int b : {4, 5, 6, 7, 8, 9, 10, 15})
        EXPECT_EQ(target[size_t(b)], kPgnImage[size_t(b)]) << "byte " << b;
    // Only what differed, mode first; the HWT bytes keep their values.
    const auto records = eepromRecords(bench.transcript.written());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], "0004=01");
    EXPECT_EQ(records.size(), 7u); // 4, 5, 6, 8, 9, 10, 15 (byte 7 is off in both)
    // Byte 11 keeps KX4P0002's own 53 instead of the PGN image's 52.
    EXPECT_EQ(target[11], 53);

    // Once more: nothing differs, nothing is written.
    bench.transcript.clear();
    // A second apply finds no differences, so no record is sent.
    ASSERT_EQ(run({"apply", file, "KX4P0002", "--yes"}), 0);
    EXPECT_TRUE(eepromRecords(bench.transcript.written()).empty());
}

TEST_F(ProfileTest, ImposedSettingFailsOnlyThatUnit)
{
    const std::string file = path("p.toml");
    ASSERT_EQ(run({"save", "KX4P0001", file, "--yes"}), 0) << err.str();
    // KX4P0003's switch bit 2 imposes 19200 baud; the profile wants 9600.
    EXPECT_EQ(run({"apply", file, "--all", "--yes"}), 1);
    EXPECT_NE(err.str().find("KX4P0003: baud-rate is set by the unit's DIP switches"), std::string::npos)
        << err.str();
    EXPECT_EQ(bench.unit("KX4P0003").eepromWrites, 0);
    EXPECT_EQ(bench.unit("KX4P0002").eeprom[4], 1); // the others still finish
    for (const char *s : {"KX4P0001", "KX4P0002", "KX4P0003"})
        EXPECT_EQ(bench.unit(s).state(), UnitState::Application) << s;
}

TEST_F(ProfileTest, BadProfileTouchesNothing)
{
    const std::string file = writeText("bad.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"2400\"\n");
    // The profile is checked before any unit is opened, so a bad value fails with exit 2 even with
    // --all.
    EXPECT_EQ(run({"apply", file, "--all", "--yes"}), 2);
    EXPECT_NE(err.str().find("\"2400\""), std::string::npos) << err.str();
    EXPECT_FALSE(touched());
}

// A unit that can't be let go from its bootloader fails the command, whatever
// it read or wrote before.
TEST_F(CommandTest, AUnitLeftInItsBootloaderFailsTheCommand)
{
    const std::string profile = writeText("p.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\n");
    const std::vector<std::vector<std::string>> commands = {
        {"show", "KX4A0001", "--yes"},
        {"set", "KX4A0001", "--yes", "parity=odd"},
        {"save", "KX4A0001", path("saved.toml"), "--yes"},
        {"apply", profile, "KX4A0001", "--yes"},
    };
    for (const auto &args : commands) {
        // The bench is rebuilt for each command so the faults added below don't pile up from one
        // run to the next.
        bench.reset();
        sim::buildDemoBench(bench);
        // The start-application record is never answered, and every control-
        // line setting after the entry's is refused: no reset can help.
        bench.unit("KX4A0001").faults.push_back({sim::UnitFaultKind::NoAnswer, 0x03, 0x03, 0, -1});
        bench.find("KX4A0001")->faults.push_back({sim::ConverterFaultKind::FailBitMode, 7, -1});
        // Each command exits 1 and names the bootloader, whether it had only read or had also
        // written.
        EXPECT_EQ(run(args), 1) << args[0];
        EXPECT_NE(err.str().find("Can't leave the bootloader: "), std::string::npos) << args[0] << ": " << err.str();
    }
}

// Once a profile has begun to be written it is written whole: an interrupt
// between two bytes would leave the unit in a mode with the other mode's
// settings.
TEST_F(ProfileTest, AnInterruptNeverLeavesHalfAProfile)
{
    const std::string file = writeText("p.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\nparity = \"odd\"\n");
    sim::Unit &u = bench.unit("KX4P0002"); // HWT: the mode and both settings change
    // outputFilter runs on the unit's output. The interrupt is raised once the first EEPROM byte
    // has been written.
    u.outputFilter = [&](std::string &) {
        if (u.eepromWrites == 1)
            interrupt = true;
    };
    // The interrupt still gives exit 130, but all three bytes (the mode and both settings) were
    // written first.
    EXPECT_EQ(run({"apply", file, "KX4P0002", "--yes"}), 130);
    EXPECT_EQ(u.eepromWrites, 3);
    EXPECT_EQ(u.eeprom[4], 1);
    EXPECT_EQ(u.state(), UnitState::Application);
    EXPECT_EQ(err.str(), "") << "written whole, so nothing to report";

    // Before the first byte, the unit is left untouched.
    interrupt = false;
    sim::Unit &v = bench.unit("KX4P0001");
    // The interrupt comes during the first reply, before any byte is written, so apply stops with
    // exit 130 and zero writes.
    v.outputFilter = [&](std::string &) { interrupt = true; }; // while its image is read
    EXPECT_EQ(run({"apply", file, "KX4P0001", "--yes"}), 130);
    EXPECT_EQ(v.eepromWrites, 0);
    EXPECT_EQ(v.state(), UnitState::Application);
}
