// Dry runs, diff, and the configuration history with history and restore, on
// simulated units: what goes down the line, what the units hold, and what the
// history file says.

#include "ConfigHistory.h"
#include "cli_fixture.h"

#include <nlohmann/json.hpp>

#include "os_user.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>

#include <regex>
#include <thread>

using namespace kx40;
using kx40::sim::UnitState;

namespace {

// PGN, all switches ON.
const std::vector<uint8_t> kPgnImage{0x48, 0, 0, 0x00, 1, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3};
// HWT, all switches ON.
const std::vector<uint8_t> kHwtImage{0x48, 0, 0, 0x00, 0, 11, 0, 0, 22, 31, 41, 53, 21, 31, 50, 0};
// PGN with switch bit 2 OFF: the switches impose the baud rate (19200).
const std::vector<uint8_t> kDipImage{0x48, 0, 0, 0x04, 1, 11, 1, 0, 22, 33, 43, 53, 21, 31, 50, 3};


std::string hex(const std::vector<uint8_t> &bytes)
{
    ConfigImage image{};
    std::copy(bytes.begin(), bytes.end(), image.begin());
    return history::imageToHex(image);
}

} // namespace

class HistoryTest : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        bench.addUnit("KX4H0001").fillEeprom(kPgnImage);
        bench.addUnit("KX4H0002").fillEeprom(kHwtImage);
        bench.addUnit("KX4H0003").fillEeprom(kDipImage);
    }

    std::vector<uint8_t> eeprom(const char *serial)
    {
        const auto &e = bench.unit(serial).eeprom;
        return {e.begin(), e.begin() + 16};
    }

    nlohmann::json historyJson(const char *serial)
    {
        EXPECT_EQ(run({"history", serial, "--json"}), 0) << err.str();
        return nlohmann::json::parse(out.str());
    }

    std::string profile(const char *name, const std::string &text) { return writeText(name, text); }
};

// ---------------------------------------------------------------------------
// Dry runs

// A dry run reads and plans like the real run, sends no EEPROM write record,
// records nothing, and prints the changes the real run then makes.
TEST_F(HistoryTest, DryRunSendsNoWriteAndPrintsWhatTheRealRunWrites)
{
    const std::string file = profile("studio.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\nparity = \"odd\"\n");
    struct Case {
        std::vector<std::string> args;
        const char *serial;
        std::vector<std::string> shows;
        std::vector<std::string> records; // what the real run then writes
    };
    const std::vector<Case> cases = {
        {{"apply", file, "KX4H0002"},
         "KX4H0002",
         {"mode: KX40 HWT \u2192 KX40 PGN", "baud-rate: 4800 \u2192 19200", "parity: None \u2192 Odd"},
         {"0004=01", "0008=18", "0009=21"}},
        {{"set", "KX4H0001", "protocol=\"louth\" protocol", "baud-rate=9600"},
         "KX4H0001",
         {"protocol: Sony recorder protocol \u2192 \"Louth\" protocol"},
         {"000A=2F"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto before = eeprom(c.serial);
        const std::string recorded = std::filesystem::exists(historyPath()) ? readText(historyPath()) : "";
        bench.transcript.clear();
        auto args = c.args;
        args.push_back("--yes");
        args.push_back("--dry-run");
        ASSERT_EQ(run(args), 0) << err.str();
        EXPECT_TRUE(touched()) << "a dry run reads the unit";
        EXPECT_TRUE(eepromRecords(bench.transcript.written()).empty());
        EXPECT_EQ(eeprom(c.serial), before);
        EXPECT_EQ(bench.unit(c.serial).state(), UnitState::Application);
        for (const auto &line : c.shows)
            EXPECT_NE(out.str().find("  " + line + "\n"), std::string::npos) << out.str();
        EXPECT_EQ(std::filesystem::exists(historyPath()) ? readText(historyPath()) : "", recorded)
            << "a dry run records nothing";

        bench.transcript.clear();
        args.pop_back();
        ASSERT_EQ(run(args), 0) << err.str();
        EXPECT_EQ(eepromRecords(bench.transcript.written()), c.records);
    }
    // A unit already as the profile says.
    ASSERT_EQ(run({"apply", file, "KX4H0002", "--yes", "--dry-run"}), 0);
    EXPECT_EQ(out.str(), "already as the profile says\n");
}

TEST_F(HistoryTest, DryRunRefusesAndExitsAsTheRealRun)
{
    const std::string file = profile("fast.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"9600\"\n");
    const std::vector<std::vector<std::string>> commands = {
        {"set", "KX4H0003", "baud-rate=9600"},  // imposed by the switches: 1
        {"set", "KX4H0001", "ltc-source=LTC time+date"}, // not a key of the PGN mode: 2
        {"apply", file, "KX4H0003"},            // imposed and different: 1
        {"apply", file, "KX4H0001", "KX4H0003"}, // one fails: 1
        {"set", "KX4H0001", "baud-rate=1"},      // no value of it: 2, untouched
    };
    for (const auto &cmd : commands) {
        SCOPED_TRACE(cmd[0] + " " + cmd[2]);
        auto args = cmd;
        args.push_back("--yes");
        bench.transcript.clear();
        args.push_back("--dry-run");
        const int dry = run(args);
        const std::string dryErr = err.str();
        EXPECT_TRUE(eepromRecords(bench.transcript.written()).empty());
        args.pop_back();
        const int real = run(args);
        EXPECT_EQ(dry, real);
        EXPECT_NE(dry, 0);
        EXPECT_EQ(dryErr, err.str());
    }
}

// ---------------------------------------------------------------------------
// diff

TEST_F(HistoryTest, DiffExitsAsDiffDoes)
{
    const std::string same = profile("same.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"9600\"\nltc = \"on\"\n");
    const std::string other = profile("other.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\n");
    bench.addUnit("KX4H0004").fillEeprom(kPgnImage);
    bench.unit("KX4H0004").eeprom[9] = 31; // parity None
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *mentions;
    };
    const std::vector<Case> cases = {
        {{"diff", same, "KX4H0001"}, 0, "KX4H0001 is as"},
        {{"diff", other, "KX4H0001"}, 1, "baud-rate"},
        {{"diff", same, "KX4H0001", "KX4H0002"}, 1, "KX4H0002 differs from"},
        {{"diff", "KX4H0001", "KX4H0004"}, 1, "parity"},
        {{"diff", "KX4H0001", "KX4H0001"}, 2, "two different units"},
        {{"diff", path("missing.toml"), "KX4H0001"}, 2, "missing.toml"},
        {{"diff", same, "KX4H9999"}, 2, "not attached"},
        {{"diff", "KX4H0001"}, 2, "diff SERIAL SERIAL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        auto args = c.args;
        args.push_back("--yes");
        EXPECT_EQ(run(args), c.code) << err.str();
        EXPECT_NE((out.str() + err.str()).find(c.mentions), std::string::npos) << out.str() << err.str();
    }
    // A unit that can't be read is trouble, whatever the others say.
    bench.unit("KX4H0002").syncIgnored = -1;
    EXPECT_EQ(run({"diff", other, "KX4H0001", "KX4H0002", "--yes"}), 2);
    EXPECT_EQ(run({"diff", "KX4H0001", "KX4H0002", "--yes"}), 2);
    for (const char *s : {"KX4H0001", "KX4H0002", "KX4H0004"}) {
        EXPECT_EQ(bench.unit(s).eepromWrites, 0) << s;
        EXPECT_EQ(bench.unit(s).state(), UnitState::Application) << s;
    }
    EXPECT_EQ(run({"diff", "KX4H0001", "KX4H0004"}), 2) << "stops units: --yes without a terminal";
}

TEST_F(HistoryTest, DiffJsonNamesBothLabels)
{
    ASSERT_EQ(run({"diff", "KX4H0001", "KX4H0002", "--json", "--yes"}), 1) << err.str();
    const auto o = nlohmann::json::parse(out.str());
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0]["reference"], "KX4H0001");
    EXPECT_EQ(o[0]["unit"], "KX4H0002");
    EXPECT_EQ(o[0]["same"], false);
    EXPECT_EQ(o[0]["differences"][0], nlohmann::json::parse(R"({"key":"mode","reference":"KX40 PGN","unit":"KX40 HWT"})"));
}

// ---------------------------------------------------------------------------
// History and restore

TEST_F(HistoryTest, SetShowsInHistoryAndRestoreBringsTheUnitBackByteForByte)
{
    EXPECT_EQ(run({"history", "KX4H0001"}), 0);
    EXPECT_EQ(err.str(), "No recorded configuration change of KX4H0001\n");
    EXPECT_EQ(run({"restore", "KX4H0001", "--yes"}), 2) << "nothing to go back to";
    EXPECT_FALSE(touched());

    const auto original = eeprom("KX4H0001");
    ASSERT_EQ(run({"set", "KX4H0001", "--yes", "baud-rate=19200", "vitc=on"}), 0) << err.str();
    const auto afterFirst = eeprom("KX4H0001");
    ASSERT_EQ(run({"set", "KX4H0001", "--yes", "mode=KX40 HWT", "protocol=DCF77 telegram"}), 0) << err.str();
    ASSERT_EQ(run({"set", "KX4H0002", "--yes", "interface=USB"}), 0) << err.str();

    ASSERT_EQ(run({"history", "KX4H0001"}), 0) << err.str();
    EXPECT_NE(out.str().find("1  "), std::string::npos);
    EXPECT_NE(out.str().find("  set  ok\n  vitc: off \u2192 on\n  baud-rate: 9600 \u2192 19200\n"), std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("  mode: KX40 PGN \u2192 KX40 HWT\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("USB"), std::string::npos) << "another unit's change";

    auto h = historyJson("KX4H0001");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0]["source"], "set");
    EXPECT_EQ(h[0]["image_before"], hex(original));
    EXPECT_EQ(h[0]["image_after"], hex(afterFirst));
    EXPECT_EQ(h[1]["image_before"], hex(afterFirst));
    EXPECT_EQ(h[1]["image_after"], hex(eeprom("KX4H0001")));

    // Back before the last change: the mode first, then every other byte that
    // differs (here the HWT protocol, a byte of the other mode).
    const auto current = eeprom("KX4H0001");
    std::vector<std::string> expected{"0004=01"};
    for (size_t b = 5; b < 16; ++b)
        if (current[b] != afterFirst[b]) {
            char rec[16];
            std::snprintf(rec, sizeof rec, "%04zX=%02X", b, afterFirst[b]);
            expected.push_back(rec);
        }
    bench.transcript.clear();
    ASSERT_EQ(run({"restore", "KX4H0001", "--yes"}), 0) << err.str();
    EXPECT_EQ(eeprom("KX4H0001"), afterFirst);
    EXPECT_EQ(eepromRecords(bench.transcript.written()), expected);
    EXPECT_NE(out.str().find("Restored as before entry 2"), std::string::npos) << out.str();

    // To an older entry: before the first change, byte for byte.
    ASSERT_EQ(run({"restore", "KX4H0001", "--entry", "1", "--yes"}), 0) << err.str();
    EXPECT_EQ(eeprom("KX4H0001"), original);
    EXPECT_EQ(bench.unit("KX4H0001").state(), UnitState::Application);

    h = historyJson("KX4H0001");
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[2]["source"], "restore");
    EXPECT_EQ(h[3]["source"], "restore");
    EXPECT_EQ(h[3]["image_after"], hex(original));
    EXPECT_EQ(h[3]["result"], "ok");

    // Restoring what is already there writes nothing and records nothing.
    bench.transcript.clear();
    ASSERT_EQ(run({"restore", "KX4H0001", "--entry", "1", "--yes"}), 0);
    EXPECT_TRUE(eepromRecords(bench.transcript.written()).empty());
    EXPECT_EQ(historyJson("KX4H0001").size(), 4u);

    EXPECT_EQ(run({"restore", "KX4H0001", "--entry", "9", "--yes"}), 2);
    EXPECT_NE(err.str().find("no entry 9"), std::string::npos);
    EXPECT_EQ(run({"restore", "KX4H0001", "--entry", "0", "--yes"}), 2);
}

TEST_F(HistoryTest, RestoreAsksOnATerminalAndCanBePreviewed)
{
    ASSERT_EQ(run({"set", "KX4H0002", "--yes", "parity=even"}), 0) << err.str();
    const auto changed = eeprom("KX4H0002");
    EXPECT_EQ(run({"restore", "KX4H0002"}), 2);
    EXPECT_NE(err.str().find("--yes"), std::string::npos);

    std::vector<std::string> asked;
    env.interactive = true;
    env.ask = [&](const std::string &q) {
        asked.push_back(q);
        return false;
    };
    EXPECT_EQ(run({"restore", "KX4H0002"}), 2);
    EXPECT_EQ(asked, std::vector<std::string>{cli::kConfigureWarning});
    EXPECT_EQ(eeprom("KX4H0002"), changed);

    env.ask = [&](const std::string &) { return true; };
    bench.transcript.clear();
    ASSERT_EQ(run({"restore", "KX4H0002", "--dry-run"}), 0) << err.str();
    EXPECT_TRUE(eepromRecords(bench.transcript.written()).empty());
    EXPECT_EQ(out.str().find("Would change 1 setting(s) back to before entry 1"), 0u) << out.str();
    EXPECT_NE(out.str().find("  parity: Even \u2192 "), std::string::npos) << out.str();
    ASSERT_EQ(run({"restore", "KX4H0002"}), 0) << err.str();
    EXPECT_EQ(eeprom("KX4H0002"), kHwtImage);
}

TEST_F(HistoryTest, ApplyAndAFailedWriteAreRecordedWithWhatTheUnitHolds)
{
    const std::string file = profile("p.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\nparity = \"odd\"\n");
    // The second EEPROM write is refused: the mode byte is in, the rest not.
    bench.unit("KX4H0002").faults.push_back({sim::UnitFaultKind::Refuse, 0x07, -1, 1, 1});
    EXPECT_EQ(run({"apply", file, "KX4H0002", "--yes"}), 1);
    EXPECT_NE(err.str().find("Can't write configuration:\n"), std::string::npos) << err.str();
    auto held = kHwtImage;
    held[4] = 1;
    ASSERT_EQ(eeprom("KX4H0002"), held);

    auto h = historyJson("KX4H0002");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["source"], "apply");
    EXPECT_EQ(h[0]["result"], "failed");
    EXPECT_EQ(h[0]["image_before"], hex(kHwtImage));
    EXPECT_EQ(h[0]["image_after"], hex(held));
    EXPECT_FALSE(h[0].contains("after_read")) << "read back from the unit";
    EXPECT_EQ(h[0]["message"], "The unit refused the record");
    EXPECT_EQ(h[0]["changes"].size(), 1u);

    // Restore takes it back to where it was before the failed apply.
    ASSERT_EQ(run({"restore", "KX4H0002", "--yes"}), 0) << err.str();
    EXPECT_EQ(eeprom("KX4H0002"), kHwtImage);
}

// The entry is on the disk before the first byte reaches the unit; its
// completion comes after the last.
TEST_F(HistoryTest, TheEntryIsOnTheDiskBeforeTheWrite)
{
    sim::Unit &u = bench.unit("KX4H0001");
    std::vector<std::string> seen;
    bool looked = false;
    // As the unit echoes the first EEPROM write record (baud-rate, byte 8).
    u.outputFilter = [&](std::string &) {
        if (looked || bench.transcript.written().find(":01000807") == std::string::npos)
            return;
        looked = true;
        seen.push_back(readText(historyPath()));
    };
    bench.transcript.clear();
    ASSERT_EQ(run({"set", "KX4H0001", "--yes", "parity=none", "baud-rate=19200"}), 0) << err.str();
    ASSERT_TRUE(looked);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("\"image_before\":\"" + hex(kPgnImage) + "\""), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("image_after"), std::string::npos) << seen[0];
    EXPECT_EQ(u.eepromWrites, 2);
    EXPECT_NE(readText(historyPath()).find("image_after"), std::string::npos);
}

// A crash in the middle of a line: the reader skips it with a warning and
// keeps every entry before it; the next writer starts a fresh line.
TEST_F(HistoryTest, ADamagedTailIsSkippedWithAWarning)
{
    ASSERT_EQ(run({"set", "KX4H0001", "--yes", "parity=none"}), 0) << err.str();
    const std::string cut = R"({"id":"1-2-3","time":"2025-01-01T00:00:00.000Z","serial":"KX4H0001","source":"set","image_be)";
    {
        std::ofstream f(historyPath(), std::ios::app | std::ios::binary);
        f << cut;
    }
    auto h = historyJson("KX4H0001");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["result"], "ok");
    EXPECT_NE(err.str().find("history.jsonl:3: a line cut off"), std::string::npos) << err.str();

    ASSERT_EQ(run({"set", "KX4H0001", "--yes", "parity=odd"}), 0) << err.str();
    h = historyJson("KX4H0001");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1]["image_after"], hex(eeprom("KX4H0001")));
    EXPECT_EQ(h[1]["result"], "ok");
    EXPECT_NE(err.str().find(":3: not a history line"), std::string::npos) << "still one damaged line: " << err.str();
    // A completion that was never written: the change shows as unfinished.
    {
        std::ofstream f(historyPath(), std::ios::app | std::ios::binary);
        f << R"({"id":"4-5-6","time":"2025-01-01T00:00:00.000Z","serial":"KX4H0001","source":"window","image_before":")"
          << hex(eeprom("KX4H0001")) << "\"}\n";
    }
    h = historyJson("KX4H0001");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[2]["result"], "unfinished");
    EXPECT_TRUE(h[2]["image_after"].is_null());
}

TEST_F(HistoryTest, AHistoryThatCannotBeWrittenStopsTheWrite)
{
    // Its folder is a file: no entry, so no byte goes to the unit.
    std::filesystem::create_directories(stateHome);
    writeText("x", "");
    std::filesystem::copy_file(path("x"), stateHome / "kx40");
    bench.transcript.clear();
    EXPECT_EQ(run({"set", "KX4H0001", "--yes", "parity=none"}), 1);
    EXPECT_NE(err.str().find("Can't record the change in the configuration history"), std::string::npos)
        << err.str();
    EXPECT_TRUE(eepromRecords(bench.transcript.written()).empty());
    EXPECT_EQ(bench.unit("KX4H0001").state(), UnitState::Application);
}

// Whole lines under a lock: writers in two other processes and in this one
// (the window's writer is the same code) never mix their lines.
TEST(HistoryFile, ConcurrentWritersAppendWholeLines)
{
    const auto dir = std::filesystem::temp_directory_path() / ("kx40-history-" + std::to_string(kx40::os::processId()));
    std::filesystem::remove_all(dir);
    const std::string file = (dir / "kx40" / "history.jsonl").string();
    constexpr int kEach = 150;
    auto writeMany = [&](const std::string &serial, const char *source) {
        history::HistoryWriter writer(file);
        ConfigImage image{};
        for (int i = 0; i < kEach; ++i) {
            image[5] = uint8_t(i);
            history::RecordedChange change(writer);
            std::string error;
            if (!change.begin(serial, source, image, error))
                return false;
            image[6] = uint8_t(i);
            if (!change.finish(image, true, {}, true, &error))
                return false;
        }
        return true;
    };
#ifdef _WIN32
    // No fork: the other writers are threads, each with a handle of its own
    // (the lock belongs to the handle there).
    std::vector<std::thread> others;
    std::atomic<int> failed{0};
    for (const char *serial : {"KX4C0001", "KX4C0002"})
        others.emplace_back([&, serial] { failed += writeMany(serial, "set") ? 0 : 1; });
    EXPECT_TRUE(writeMany("KX4C0003", "window"));
    for (auto &t : others)
        t.join();
    EXPECT_EQ(failed.load(), 0);
#else
    std::vector<pid_t> children;
    for (const char *serial : {"KX4C0001", "KX4C0002"}) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(writeMany(serial, "set") ? 0 : 1);
        children.push_back(pid);
    }
    EXPECT_TRUE(writeMany("KX4C0003", "window"));
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#endif
    const auto read = history::readHistory(file);
    EXPECT_TRUE(read.warnings.empty()) << read.warnings.front();
    ASSERT_EQ(read.entries.size(), size_t(3 * kEach));
    for (const auto &e : read.entries) {
        ASSERT_TRUE(e.after.has_value()) << e.id;
        EXPECT_EQ((*e.after)[5], e.before[5]);
    }
    for (const char *serial : {"KX4C0001", "KX4C0002", "KX4C0003"})
        EXPECT_EQ(history::readHistory(file, serial).entries.size(), size_t(kEach)) << serial;
    std::filesystem::remove_all(dir);
}
