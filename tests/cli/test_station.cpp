// station on simulated units: units plugged in and pulled out while it runs,
// driven from the pause between two looks at the device list.

#include "FlashImage.h"
#include "KxuPack.h"
#include "StationCore.h"
#include "UnitRun.h"
#include "d2xx.h"
#include "sleep.h"
#include "cli_fixture.h"
#include "version.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include "os_user.h"
#include "test_os.h"

#include <climits>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

using namespace kx40;
using kx40::sim::UnitState;

namespace {

using kx40::test::hostName;
using kx40::test::sha256sum;

std::string userName() { return kx40::os::loginName(); }

// The stored configuration as the records write it.
std::string imageHex(const sim::Unit &u)
{
    char text[40] = {};
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", u.eeprom[size_t(i)]);
    return text;
}

} // namespace

class StationTest : public ScriptedStationTest {
protected:
    std::string kxuPath, profilePath, logPath;
    std::vector<uint8_t> expected; // the whole flash after the update

    void SetUp() override
    {
        ScriptedStationTest::SetUp();
        const std::vector<kxu::SegmentSpec> segments{{0x0000, 1, pattern(200, 3)}};
        const auto file = kxu::buildFlashFile(segments);
        kxuPath = write("fw.kxu", file);
        expected.assign(sim::Unit::kFlashSize, 0xFF);
        std::copy(segments[0].data.begin(), segments[0].data.end(), expected.begin());
        std::copy(file.begin() + long(kxu::kFileHeaderSize), file.begin() + long(kxu::kFileHeaderSize + 16),
                  expected.begin() + 0x3FF0);
        profilePath = writeText("studio.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\n");
        logPath = path("station.log");
        runScriptAtPauses(std::chrono::seconds(20));
    }

    bool holdsFile(const sim::Unit &u) const { return std::equal(expected.begin(), expected.end(), u.flash.begin()); }

    std::vector<nlohmann::json> records() const
    {
        std::vector<nlohmann::json> found;
        std::istringstream in(readText(logPath));
        for (std::string line; std::getline(in, line);)
            found.push_back(nlohmann::json::parse(line));
        return found;
    }

    const nlohmann::json *recordOf(const std::vector<nlohmann::json> &all, const std::string &serial) const
    {
        for (const auto &r : all)
            if (r["serial"] == serial)
                return &r;
        return nullptr;
    }

    // A script step: done once the log holds n records.
    std::function<bool()> untilLogged(size_t n)
    {
        return [this, n] { return records().size() >= n; };
    }

    template <typename F> static std::function<bool()> then(F f)
    {
        return [f] {
            f();
            return true;
        };
    }

    size_t opens(const std::string &serial) const
    {
        size_t n = 0;
        for (const auto &e : bench.transcript.calls("FT_W32_CreateFile"))
            n += e.data == serial;
        return n;
    }

    std::string settingOf(const std::string &serial, const std::string &key)
    {
        interrupt = false;
        env.stationPause = nullptr;
        EXPECT_EQ(run({"show", serial, "--json", "--yes"}), 0) << err.str();
        return nlohmann::json::parse(out.str())["settings"][key];
    }

    int station(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"station", "--update", kxuPath, "--apply", profilePath, "--log", logPath, "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
};

// A finished unit stays alone until it is pulled out and plugged back in; a
// converter this user may not open is named once and left alone.
TEST_F(StationTest, DoneOnceUntilReplugged)
{
    sim::Unit &a = addUnit("KX4T0001");
    bench.addUnit("KX4T0009");
    bench.find("KX4T0009")->noPermission = true;
    size_t opensAfterFirst = 0;
    script = {
        untilLogged(1),
        then([] {}), then([] {}), // still plugged in: left alone
        then([&] {
            opensAfterFirst = opens("KX4T0001");
            bench.unplug("KX4T0001");
        }),
        then([&] {
            a.flash.fill(0x11);
            bench.plug("KX4T0001");
        }),
        untilLogged(2),
    };
    EXPECT_EQ(station(), 130) << err.str();
    EXPECT_EQ(opensAfterFirst, 1u);
    EXPECT_EQ(opens("KX4T0009"), 0u);
    EXPECT_TRUE(holdsFile(a));
    EXPECT_EQ(a.state(), UnitState::Application);

    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    for (const auto &r : all) {
        EXPECT_EQ(r["serial"], "KX4T0001");
        EXPECT_EQ(r["result"], "ok");
        EXPECT_EQ(r["message"], "");
        EXPECT_TRUE(r["failed_step"].is_null());
        EXPECT_EQ(r["firmware_before"], "4.8");
        EXPECT_EQ(r["firmware_after"], "4.8");
        EXPECT_EQ(r["job"]["update"]["path"], kxuPath);
        EXPECT_EQ(r["job"]["apply"]["path"], profilePath);
        EXPECT_EQ(r["job"]["verify"], false);
        EXPECT_TRUE(r["duration_s"].is_number());
        EXPECT_EQ(r["time"].get<std::string>().size(), 20u) << r["time"];
        // Without slots and names: no slot, the host's and the user's names.
        EXPECT_TRUE(r["slot"].is_null());
        EXPECT_EQ(r["location"], "1-1.1");
        EXPECT_EQ(r["station"], hostName());
        EXPECT_EQ(r["operator"], userName());
    }
    EXPECT_NE(all[0]["id"], all[1]["id"]);
    const std::string e = err.str();
    const std::string refused = "KX4T0009 plugged; not run: ";
    EXPECT_NE(e.find(refused), std::string::npos) << e;
    EXPECT_EQ(e.find(refused), e.rfind(refused)) << "named once";
    EXPECT_NE(e.find("KX4T0001 done ok"), std::string::npos) << e;
    // Jobs are counted, and units: the one without access among them.
    EXPECT_NE(e.find("Station: 2 done, 0 failed, 0 in progress; 2 units"), std::string::npos) << e;
    EXPECT_EQ(settingOf("KX4T0001", "baud-rate"), "19200");

    // The station's profile write is in the configuration history; the second
    // job found nothing to write and recorded nothing.
    ASSERT_EQ(run({"history", "KX4T0001", "--json"}), 0) << err.str();
    const auto h = nlohmann::json::parse(out.str());
    ASSERT_EQ(h.size(), 1u) << h;
    EXPECT_EQ(h[0]["source"], "station");
    EXPECT_EQ(h[0]["result"], "ok");
    EXPECT_EQ(h[0]["changes"].back()["new"], "19200");
}

// An interrupt lets the unit being programmed finish; the unit that had not
// been erased yet is released untouched.
TEST_F(StationTest, InterruptFinishesTheUnitInProgress)
{
    sim::Unit &a = addUnit("KX4T0001");
    sim::Unit &b = addUnit("KX4T0002");
    // Whichever unit runs first is interrupted once it has been erased.
    std::atomic<bool> hit{false};
    for (sim::Unit *u : {&a, &b})
        u->outputFilter = [this, u, &hit](std::string &) {
            if (u->state() == UnitState::Bootloader && u->bsb == 0xFF && u->flash[0] != 0x11 && !hit.exchange(true))
                interrupt = true;
        };
    script = {untilLogged(2)};
    EXPECT_EQ(station(), 130) << err.str();

    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    ASSERT_TRUE(hit);
    const bool aFirst = recordOf(all, "KX4T0001")->at("result") == "ok";
    const sim::Unit &done = aFirst ? a : b, &released = aFirst ? b : a;
    EXPECT_TRUE(holdsFile(done));
    EXPECT_TRUE(std::all_of(released.flash.begin(), released.flash.end(), [](uint8_t c) { return c == 0x11; }));
    for (const sim::Unit *u : {&a, &b})
        EXPECT_EQ(u->state(), UnitState::Application);
    const auto &r = *recordOf(all, aFirst ? "KX4T0002" : "KX4T0001");
    EXPECT_EQ(r["result"], "released");
    EXPECT_TRUE(r["firmware_after"].is_null());
    EXPECT_NE(err.str().find("Station: 1 done, 0 failed, 0 in progress, 1 released"), std::string::npos)
        << err.str();
    // Its update done, the interrupted unit still got its profile.
    EXPECT_EQ(settingOf(aFirst ? "KX4T0001" : "KX4T0002", "baud-rate"), "19200");
}

TEST_F(StationTest, RefusalsTouchNothing)
{
    addUnit("KX4T0001");
    const std::string badFile = write("bad.kxu", {1, 2, 3});
    const std::string badProfile = writeText("bad.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"12\"\n");
    const std::string huge = write("huge.kxu", {});
    std::filesystem::resize_file(huge, 17u << 20); // read whole for its hash: refused first
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"station", "--yes"}, "Name the job"},
        {{"station", "--update", badFile, "--yes"}, "Can't read flash update file header"},
        {{"station", "--apply", badProfile, "--yes"}, "baud-rate"},
        {{"station", "--update", huge, "--yes"}, "is too large (more than 16 MB) to be part of a job"},
        {{"station", "--apply", path("none.toml"), "--yes"}, "Can't open profile"},
        {{"station", "--apply", profilePath, "--log", path("no/such/folder.log"), "--yes"}, "Can't write the log"},
        {{"station", "--update", kxuPath}, "--yes"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.args), 2) << c.args[1];
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    }
    EXPECT_FALSE(touched());
}

TEST_F(StationTest, TerminalShowsTheTableWithTotals)
{
    addUnit("KX4T0001");
    env.liveProgress = true;
    script = {untilLogged(1)};
    EXPECT_EQ(station(), 130);
    const std::string e = err.str();
    EXPECT_NE(e.find("A\r\x1b[2KStation: "), std::string::npos) << "redrawn in place";
    EXPECT_NE(e.find("Station: 1 done, 0 failed, 0 in progress"), std::string::npos) << e;
    EXPECT_NE(e.find("KX4T0001   [##########] 100%  -                   ok"), std::string::npos) << e;
    EXPECT_EQ(e.find("KX4T0001 erase"), std::string::npos) << "no event lines on a terminal";
}

// On the real clock with short device times, so the units really overlap:
// one arrives while another runs, one is pulled out mid-update.
TEST_F(StationTest, ArrivalsAndAUnitPulledOutOnTheRealClock)
{
    bench.setClock(sim::Bench::Clock::Real);
    kx40::setSleepFunction(nullptr);
    env.oneUnitAtATime = false;
    sim::Unit &a = addUnit("KX4T0001");
    sim::Unit &pulled = addUnit("KX4T0002");
    // Pulled out as its second flash record arrives.
    pulled.faults.push_back({sim::UnitFaultKind::Unplug, 0x00, -1, 1, 1});
    sim::Unit *late = nullptr;
    script = {
        then([&] { late = &addUnit("KX4T0003"); }), // while the others run
        untilLogged(3),
    };
    EXPECT_EQ(station(), 130) << err.str();
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(holdsFile(a));
    EXPECT_TRUE(holdsFile(*late));
    EXPECT_FALSE(holdsFile(pulled));
    EXPECT_EQ(a.state(), UnitState::Application);
    EXPECT_EQ(late->state(), UnitState::Application);

    const auto all = records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(recordOf(all, "KX4T0001")->at("result"), "ok");
    EXPECT_EQ(recordOf(all, "KX4T0003")->at("result"), "ok");
    const auto &failed = *recordOf(all, "KX4T0002");
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_EQ(failed["failed_step"], "program segment 1");
    EXPECT_FALSE(failed["message"].get<std::string>().empty()) << failed;
    EXPECT_TRUE(failed["firmware_after"].is_null());
    EXPECT_NE(err.str().find("KX4T0002 FAILED at program segment 1: "), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("Station: 2 done, 1 failed, 0 in progress"), std::string::npos) << err.str();

    // The late unit's calls come between another unit's first and last.
    const auto &events = bench.transcript.events;
    size_t first = events.size(), last = 0;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].serial == "KX4T0001") {
            first = std::min(first, i);
            last = i;
        }
    bool interleaved = false;
    for (size_t i = first; i < last && !interleaved; ++i)
        interleaved = events[i].serial == "KX4T0003";
    EXPECT_TRUE(interleaved);
}

// A failed look at the device list says nothing about who is there: a done
// unit is not taken for unplugged, so it is not run a second time.
TEST_F(StationTest, ListingFaultsAreNotUnplugs)
{
    for (std::atomic<bool> *fault : {&bench.failCreateDeviceList, &bench.failGetDeviceList}) {
        bench.reset();
        std::filesystem::remove(logPath);
        interrupt = false;
        step = 0;
        addUnit("KX4T0001");
        script = {
            untilLogged(1),
            then([&] { *fault = true; }),
            then([] {}),
            then([&] { *fault = false; }),
            then([] {}),
            then([] {}),
        };
        EXPECT_EQ(station(), 130) << err.str();
        EXPECT_EQ(opens("KX4T0001"), 1u) << err.str();
        EXPECT_EQ(records().size(), 1u);
        const std::string e = err.str();
        EXPECT_EQ(e.find("unplugged"), std::string::npos) << e;
        EXPECT_NE(e.find("Can't list the converters; trying again"), std::string::npos) << e;
    }
}

// Right after plug-in the device node may exist before udev applied its
// rule: a unit seen once without access runs once access comes.
TEST_F(StationTest, AccessIsLookedAtAgainOnEveryPoll)
{
    addUnit("KX4T0001");
    bench.find("KX4T0001")->noPermission = true;
    script = {
        then([] {}),
        then([] {}),
        then([&] { bench.find("KX4T0001")->noPermission = false; }),
        untilLogged(1),
    };
    EXPECT_EQ(station(), 130) << err.str();
    ASSERT_EQ(records().size(), 1u) << err.str();
    EXPECT_EQ(records()[0]["result"], "ok");
    EXPECT_TRUE(holdsFile(bench.unit("KX4T0001")));
}

#ifndef _WIN32 // Windows names are UTF-16: every path the programs see there is UTF-8
// A path that is not UTF-8 is written into the record escaped, and the
// record is valid JSON.
TEST_F(StationTest, APathThatIsNotUtf8IsEscapedInTheRecord)
{
    addUnit("KX4T0001");
    const std::string odd = path("fw\xE9.kxu");
    std::filesystem::copy_file(kxuPath, odd);
    script = {untilLogged(1)};
    EXPECT_EQ(run({"station", "--update", odd, "--log", logPath, "--yes"}), 130) << err.str();
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["result"], "ok");
    EXPECT_EQ(all[0]["job"]["update"]["path"], path("fw") + "\\xE9.kxu");
    EXPECT_EQ(all[0]["job"]["update"]["sha256"], sha256sum(kxuPath)) << "the same bytes";
    EXPECT_EQ(cli::utf8Safe("a\xC3\xA9\xFF\xC3"), "a\xC3\xA9\\xFF\\xC3") << "valid sequences stay";
}
#endif

// With only a profile to write: an interrupt once the first byte is written
// lets the plan finish ("ok"); before it, the unit is let go untouched
// ("released").
TEST_F(StationTest, AnInterruptNeverLeavesHalfAProfile)
{
    profilePath = writeText("p.toml", "mode = \"KX40 HWT\"\nbaud-rate = \"19200\"\nparity = \"even\"\n");
    for (const bool afterFirstWrite : {true, false}) {
        SCOPED_TRACE(afterFirstWrite);
        bench.reset();
        std::filesystem::remove(logPath);
        interrupt = false;
        step = 0;
        sim::Unit &u = addUnit("KX4T0001");
        u.outputFilter = [&, afterFirstWrite](std::string &) {
            if (!afterFirstWrite || u.eepromWrites == 1)
                interrupt = true;
        };
        script = {untilLogged(1)};
        EXPECT_EQ(run({"station", "--apply", profilePath, "--log", logPath, "--yes"}), 130) << err.str();
        const auto all = records();
        ASSERT_EQ(all.size(), 1u) << err.str();
        EXPECT_EQ(all[0]["result"], afterFirstWrite ? "ok" : "released") << all[0];
        EXPECT_EQ(u.state(), UnitState::Application);
        if (!afterFirstWrite) {
            EXPECT_EQ(u.eepromWrites, 0);
            continue;
        }
        u.outputFilter = nullptr;
        EXPECT_EQ(u.eeprom[4], 0); // HWT
        EXPECT_EQ(settingOf("KX4T0001", "baud-rate"), "19200");
        EXPECT_EQ(settingOf("KX4T0001", "parity"), "Even");
    }
}

// A unit's job that throws ends as failed with the reason; its unit is let go.
TEST_F(StationTest, AnExceptionInAUnitsJobEndsItAsFailed)
{
    addUnit("KX4T0001");
    kxu::FlashImage image;
    FlashFileMessage message;
    ASSERT_TRUE(kxu::loadFlashImage(kxuPath, image, message));
    cli::JobSpec spec;
    spec.image = &image;
    cli::JobHooks hooks;
    hooks.stepStarted = [](cli::UnitRun &run) {
        if (run.stepText() == "erase")
            throw std::runtime_error("out of something");
    };
    cli::UnitRun run("KX4T0001");
    cli::runUnitJob(spec, {}, nullptr, run, hooks);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.outcome, cli::Outcome::Failed);
    EXPECT_EQ(run.failedStep, "erase");
    EXPECT_EQ(run.message, "Internal error: out of something");
    EXPECT_EQ(bench.unit("KX4T0001").state(), UnitState::Application);
    EXPECT_FALSE(bench.find("KX4T0001")->isOpen());
}

// The image before is the unit's before the job: read by the first attempt
// that got that far, never replaced by a later attempt's.
TEST_F(StationTest, TheImageBeforeIsTheFirstOneRead)
{
    kxu::FlashImage image;
    FlashFileMessage message;
    ASSERT_TRUE(kxu::loadFlashImage(kxuPath, image, message));
    cli::JobSpec spec;
    spec.image = &image;
    spec.readAround = true;
    spec.retries = 2;
    const struct {
        const char *name;
        std::function<void(sim::Unit &)> fault;
    } cases[] = {
        // Attempt 1 fails at connect, before any read.
        {"connect", [](sim::Unit &u) { u.syncIgnored = -1; }},
        // Attempt 1 fails after the erase: attempt 2 reads what it left.
        {"program", [](sim::Unit &u) { u.faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, 1}); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bench.reset();
        sim::Unit &u = addUnit("KX4T0001");
        const std::string before = imageHex(u);
        c.fault(u);
        cli::JobHooks hooks;
        hooks.attemptFailed = [&](cli::UnitRun &) {
            u.syncIgnored = 0;
            u.eeprom[9] ^= 0x01; // as if the failed attempt had changed it
        };
        cli::UnitRun run("KX4T0001");
        cli::runUnitJob(spec, {}, nullptr, run, hooks);
        EXPECT_EQ(run.outcome, cli::Outcome::Ok) << run.message;
        EXPECT_EQ(run.attempts, 2);
        ASSERT_TRUE(run.imageBefore.has_value());
        std::string hex;
        for (uint8_t b : *run.imageBefore) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        if (std::string(c.name) == "connect")
            EXPECT_EQ(hex, imageHex(u)) << "read by the second attempt";
        else
            EXPECT_EQ(hex, before) << "the first attempt's read";
    }
}

namespace {

// Keeps records in memory; fails while told to.
class FlakyStore final : public cli::IRecordStore {
public:
    std::atomic<bool> failing{false};
    std::vector<std::string> kept;
    std::mutex mutex;

    bool store(const cli::UnitRun &run, std::string &error) override
    {
        if (failing) {
            error = "No space left on device";
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(run.serial);
        return true;
    }
    std::string text(const cli::UnitRun &run) override { return run.serial; }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return kept.size();
    }
};

class EventLog final : public cli::IStationView {
public:
    std::mutex mutex;
    std::vector<std::string> lines;
    void onEvent(const cli::StationEvent &e) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(e.serial + " " + e.text);
    }
    bool said(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }
};

} // namespace

// A station that cannot record must not go on producing: while a record is
// not written, no new unit starts; once it is, the station goes on.
TEST_F(StationTest, ARecordThatCannotBeWrittenHoldsNewUnits)
{
    kxu::FlashImage image;
    FlashFileMessage message;
    ASSERT_TRUE(kxu::loadFlashImage(kxuPath, image, message));
    cli::JobSpec spec;
    spec.image = &image;
    spec.readAround = true;
    cli::StationCore core(env, spec);
    FlakyStore store;
    EventLog events;
    core.setStore(&store);
    core.addView(events);

    store.failing = true;
    addUnit("KX4T0001");
    size_t held = 0;
    script = {
        [&] { return events.said("THE RECORD COULD NOT BE WRITTEN (No space left on device)"); },
        then([&] { addUnit("KX4T0002"); }),
        then([] {}), then([] {}),
        then([&] { held = opens("KX4T0002"); store.failing = false; }),
        [&] { return store.count() == 2; },
    };
    EXPECT_EQ(core.run(), 130);
    EXPECT_EQ(held, 0u) << "no new unit while a record is not written";
    EXPECT_EQ(store.kept, (std::vector<std::string>{"KX4T0001", "KX4T0002"}));
    EXPECT_TRUE(events.said("The records are written again"));
    EXPECT_EQ(core.unkeptRecords(), 0u);
}

// The live table fits the terminal however many units and however long their
// messages, and rows of units that left drop off after a while; the totals
// still count them.
TEST_F(StationTest, TheTableFitsTheTerminal)
{
    env.liveProgress = true;
    env.terminalSize = [] { return std::pair<int, int>(40, 9); };
    for (int i = 1; i <= 8; ++i) {
        sim::Unit &u = addUnit("KX4T000" + std::to_string(i));
        if (i % 2)
            u.syncIgnored = -1; // a long message: the bootloader does not answer
    }
    // A failed look at the device list: its notice goes below the rows.
    script = {untilLogged(8), then([&] { bench.failCreateDeviceList = true; }),
              then([&] { bench.failCreateDeviceList = false; })};
    for (int i = 1; i <= 8; ++i)
        script.push_back(then([&, i] { bench.unplug("KX4T000" + std::to_string(i)); }));
    for (int i = 0; i <= cli::StationCore::kForgetAfterPolls + 1; ++i)
        script.push_back(then([] {}));
    EXPECT_EQ(station(), 130);

    const std::string e = err.str();
    size_t frames = 0, linesInFrame = 0, widest = 0, tallest = 0;
    std::istringstream in(e);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Station: ") != std::string::npos) {
            ++frames;
            linesInFrame = 0;
        }
        if (line == "\x1b[J")
            continue; // the end of the last frame
        const size_t at = line.rfind("\x1b[2K");
        EXPECT_NE(at, std::string::npos) << "a line outside the frame: " << line;
        const std::string shown = at == std::string::npos ? line : line.substr(at + 4);
        widest = std::max(widest, shown.size());
        tallest = std::max(tallest, ++linesInFrame);
    }
    EXPECT_GT(frames, 10u);
    EXPECT_LE(widest, 39u) << e;
    EXPECT_LE(tallest, 8u) << e.substr(0, 3000);
    EXPECT_NE(e.find(" more above"), std::string::npos);
    EXPECT_NE(e.find("Can't list the conv"), std::string::npos) << "in the event area";
    // The last frame: no rows left, every job still counted.
    const std::string last = e.substr(e.rfind("Station: "));
    EXPECT_EQ(last.find("\x1b[2KKX4T000"), std::string::npos) << last;
    EXPECT_NE(last.find("Station: 4 done, 4 failed"), std::string::npos) << last;
}

// With slots, only units on the slots' ports are run; one on another port is
// named once and never opened, until it is plugged into a slot.
TEST_F(StationTest, SlotsPinTheStationToTheirPorts)
{
    const std::string slots = writeText("slots.toml", "[slots]\n1 = \"1-1.1\"\n2 = \"1-1.2\"\n");
    addUnit("KX4T0001");
    addUnit("KX4T0002");
    addUnit("KX4T0003"); // 1-1.3: no slot
    size_t outsideOpens = 99;
    script = {
        untilLogged(2),
        then([] {}),
        then([&] {
            outsideOpens = opens("KX4T0003");
            bench.unplug("KX4T0001");
            bench.unplug("KX4T0003");
        }),
        then([&] { ASSERT_TRUE(bench.plug("KX4T0003", "1-1.1")); }),
        untilLogged(3),
    };
    EXPECT_EQ(station({"--slots", slots}), 130) << err.str();
    EXPECT_EQ(outsideOpens, 0u);
    EXPECT_EQ(opens("KX4T0003"), 1u);
    const std::string e = err.str();
    const std::string outside = "KX4T0003 on 1-1.3, outside the station's slots: left alone";
    EXPECT_NE(e.find(outside), std::string::npos) << e;
    EXPECT_EQ(e.find(outside), e.rfind(outside)) << "named once";
    EXPECT_NE(e.find("slot 1 KX4T0001 done ok"), std::string::npos) << e;
    EXPECT_NE(e.find("slot 2 KX4T0002 done ok"), std::string::npos) << e;
    EXPECT_NE(e.find("slot 1 KX4T0003 done ok"), std::string::npos) << e;
    EXPECT_EQ(records().size(), 3u);
}

TEST_F(StationTest, ABadSlotsFileTouchesNothing)
{
    addUnit("KX4T0001");
    const struct {
        const char *text;
        const char *says;
    } cases[] = {
        {"[slots]\n1 = \"1-1.1\"\n2 = \"1-1.1\"\n", "port 1-1.1 is named for two slots"},
        {"[slots]\n1 = \"1-1.16\"\n", "slot 1 must be a USB port"},
        {"[slots]\none = \"1-1.1\"\n", "slot \"one\" is not a number"},
        {"[slots]\n1 = 11\n", "slot 1 must be a USB port"},
        {"1 = \"1-1.1\"\n", "one table, [slots]"},
        {"[slots]\n", "names no slot"},
        {"[slots\n", "not a valid slots file"},
    };
    for (const auto &c : cases) {
        const std::string file = writeText("slots.toml", c.text);
        EXPECT_EQ(station({"--slots", file}), 2) << c.text;
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    }
    EXPECT_EQ(station({"--slots", path("missing.toml")}), 2);
    EXPECT_NE(err.str().find("Can't read slots file"), std::string::npos) << err.str();
    EXPECT_EQ(station({"--slot-alarm", "0"}), 2);
    EXPECT_EQ(station({"--retries", "-1"}), 2);
    EXPECT_FALSE(touched());
}

// Failures in a row on one slot raise its alarm; an ok job clears it.
// The table counts ok and failed per slot.
TEST_F(StationTest, SlotAlarmAfterFailuresInARow)
{
    const std::string slots = writeText("slots.toml", "[slots]\n1 = \"1-1.1\"\n4 = \"1-1.2\"\n");
    env.liveProgress = true;
    sim::Unit &a = addUnit("KX4T0001");
    sim::Unit &b = addUnit("KX4T0002");
    b.syncIgnored = -1; // a worn fixture: the bootloader never hears "U"
    const auto unplug = then([this] { bench.unplug("KX4T0002"); });
    const auto plug = then([this] { bench.plug("KX4T0002"); });
    std::string alarmed;
    script = {
        untilLogged(2), unplug, plug,
        untilLogged(3), unplug, plug,
        untilLogged(4),
        [&] { // the record is on the disk before the news and the next frame
            alarmed = err.str();
            return alarmed.find("ALARM (3 in a row)") != std::string::npos;
        },
        unplug,
        then([&] {
            b.syncIgnored = 0;
            bench.plug("KX4T0002");
        }),
        untilLogged(5),
    };
    EXPECT_EQ(station({"--slots", slots}), 130) << err.str();
    (void)a;
    const std::string alarm = "slot 4: 3 failures in a row: check its cable and fixture";
    EXPECT_NE(alarmed.find(alarm), std::string::npos) << alarmed;
    EXPECT_NE(alarmed.find("Slots: 1: 1 ok, 0 failed | 4: 0 ok, 3 failed, ALARM (3 in a row)"), std::string::npos)
        << alarmed;
    EXPECT_NE(alarmed.find("SLOT SERIAL"), std::string::npos) << alarmed;
    EXPECT_NE(alarmed.find("4    KX4T0002   [..........]   0%  connect             FAILED"), std::string::npos) << alarmed;
    // Cleared by the ok job; the counts stay.
    const std::string e = err.str();
    const size_t last = e.rfind("Slots: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(e.substr(last, e.find('\n', last) - last), "Slots: 1: 1 ok, 0 failed | 4: 1 ok, 3 failed");
}

// --retries runs a failed job again from the start, only for a failure a new
// attempt may cure.
TEST_F(StationTest, RetriesOnlyWhatANewAttemptMayCure)
{
    const std::string hwtProfile = writeText("hwt.toml", "mode = \"KX40 HWT\"\nparity = \"even\"\n");
    struct Case {
        const char *name;
        std::function<void(sim::Unit &)> setUp;
        std::vector<std::string> args;
        const char *result;
        size_t attempts; // opens of the converter
        const char *says;
    };
    const Case cases[] = {
        {"cured", [](sim::Unit &u) { u.faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, 1}); },
         {"--retries", "2"}, "ok", 2, "attempt 1 failed at program segment 1: "},
        {"given up", [](sim::Unit &u) { u.faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, -1}); },
         {"--retries", "2"}, "failed", 3, "(attempt 3)"},
        {"no retries", [](sim::Unit &u) { u.faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, 1}); },
         {}, "failed", 1, "FAILED at program segment 1"},
        {"identity", [](sim::Unit &u) { u.manufacturer = 0x12; }, {"--retries", "2"}, "failed", 1,
         "manufacturer 0x12 is unknown"},
        {"left the bus", [](sim::Unit &u) { u.faults.push_back({sim::UnitFaultKind::Unplug, 0x00, -1, 1, 1}); },
         {"--retries", "2"}, "failed", 1, "FAILED at program segment 1"},
        {"imposed by the switches",
         [](sim::Unit &u) { u.fillEeprom({0x47, 0, 0, 0x35, 0, 13, 0, 1, 22, 31, 41, 51, 21, 31, 48, 1}); },
         {"--retries", "2"}, "failed", 1, "set by the unit's DIP switches"},
        {"interrupted",
         [this](sim::Unit &u) {
             u.faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, -1});
             u.outputFilter = [this](std::string &s) {
                 if (s.find("PERR") != std::string::npos)
                     interrupt = true;
             };
         },
         {"--retries", "2"}, "failed", 1, "FAILED at program segment 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench.reset();
        std::filesystem::remove(logPath);
        interrupt = false;
        step = 0;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        sim::Unit &u = addUnit("KX4T0001");
        c.setUp(u);
        script = {untilLogged(1)};
        if (std::string(c.name) == "imposed by the switches")
            EXPECT_EQ(run({"station", "--apply", hwtProfile, "--log", logPath, "--yes", "--retries", "2"}), 130);
        else
            EXPECT_EQ(station(c.args), 130);
        const auto all = records();
        ASSERT_EQ(all.size(), 1u) << err.str();
        EXPECT_EQ(all[0]["result"], c.result) << err.str();
        EXPECT_EQ(opens("KX4T0001"), c.attempts) << err.str();
        // Each failed attempt's step and message stays in the record.
        EXPECT_EQ(all[0]["attempts"], c.attempts) << all[0];
        const auto &messages = all[0]["attempt_messages"];
        EXPECT_EQ(messages.size(), std::string(c.result) == "ok" ? c.attempts - 1 : c.attempts) << all[0];
        for (const auto &m : messages)
            EXPECT_NE(m.get<std::string>().find(": "), std::string::npos) << m;
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
        if (std::string(c.name) != "left the bus") {
            EXPECT_EQ(u.state(), UnitState::Application);
        }
        if (std::string(c.result) == "ok") {
            EXPECT_TRUE(holdsFile(u));
            EXPECT_NE(err.str().find("KX4T0001 done ok"), std::string::npos) << err.str();
            EXPECT_NE(err.str().find("at attempt 2"), std::string::npos) << err.str();
        } else if (c.attempts == 1) {
            EXPECT_EQ(err.str().find("trying again"), std::string::npos) << err.str();
        }
    }
}

// slots learn: each port a unit arrives on is the next slot; units there at
// the start, a port learned already and one the device list can't name are
// not.  No unit is opened.
TEST_F(StationTest, SlotsLearnWritesEachArrivalsPort)
{
    addUnit("KX4T0001"); // 1-1.1, there at the start
    const auto move = [this](const char *port) {
        return std::vector<std::function<bool()>>{then([this] { bench.unplug("KX4T0001"); }),
                                                  then([this, port] { ASSERT_TRUE(bench.plug("KX4T0001", port)); })};
    };
    script = {then([] {})};
    for (const char *port : {"1-1.3", "1-1.16", "1-1.2", "1-1.3", "1-1.1"})
        for (auto &s : move(port))
            script.push_back(s);
    script.push_back(then([] {})); // a look after the last plug
    const std::string file = path("slots.toml");
    EXPECT_EQ(run({"slots", "learn", file, "--count", "3"}), 0) << err.str();
    EXPECT_EQ(readText(file), "# The station's slots: slot number = USB port (bus-port.port), as `kx40 list` shows it.\n"
                              "[slots]\n1 = \"1-1.3\"\n2 = \"1-1.2\"\n3 = \"1-1.1\"\n");
    const std::string e = err.str();
    EXPECT_NE(e.find("slot 1 = 1-1.3 (KX4T0001)"), std::string::npos) << e;
    EXPECT_NE(e.find("can't name (a port number above 15)"), std::string::npos) << e;
    EXPECT_NE(e.find("1-1.3 is slot 1 already"), std::string::npos) << e;
    EXPECT_NE(e.find("3 slots written to " + file), std::string::npos) << e;
    EXPECT_EQ(bench.transcript.count("FT_W32_CreateFile"), 0u);

    // The file works as the station's.
    interrupt = false;
    step = 0;
    script = {untilLogged(1)};
    EXPECT_EQ(station({"--slots", file}), 130) << err.str();
    EXPECT_NE(err.str().find("slot 3 KX4T0001 done ok"), std::string::npos) << err.str();

    // Interrupted before any slot: nothing written.
    interrupt = false;
    step = 0;
    script = {then([] {})};
    const std::string none = path("none.toml");
    EXPECT_EQ(run({"slots", "learn", none}), 130); // ended by the interrupt, as a station
    EXPECT_NE(err.str().find("No slot learned"), std::string::npos) << err.str();
    EXPECT_FALSE(std::filesystem::exists(none));
}

// Every field of the record, on a station with slots, names, a retry cured
// at the second attempt, a unit without firmware and one that fails.
TEST_F(StationTest, TheRecordHoldsEveryField)
{
    const std::string slots = writeText("slots.toml", "[slots]\n1 = \"1-1.1\"\n2 = \"1-1.2\"\n3 = \"1-1.3\"\n");
    sim::Unit &cured = addUnit("KX4T0001");
    cured.faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, 1});
    sim::Unit &bare = addUnit("KX4T0002");
    bare.eeprom[0] = 0xFF; // no firmware yet
    sim::Unit &worn = addUnit("KX4T0003");
    worn.syncIgnored = -1; // never enters its bootloader
    const std::string before1 = imageHex(cured), before2 = imageHex(bare);
    script = {untilLogged(3)};
    EXPECT_EQ(station({"--slots", slots, "--retries", "1", "--verify", "--station", "line 1", "--operator", "ana"}),
              130)
        << err.str();
    const auto all = records();
    ASSERT_EQ(all.size(), 3u) << err.str();

    const std::vector<std::string> fields{"id", "time", "started", "station", "slot", "location", "operator",
                                          "tool_version", "serial", "job", "firmware_before", "firmware_after",
                                          "image_before", "image_after", "result", "failed_step", "message",
                                          "attempts", "attempt_messages", "steps", "duration_s"};
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex utc("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
    const nlohmann::json job = {
        {"update", {{"path", kxuPath}, {"sha256", sha256sum(kxuPath)}}},
        {"apply",
         {{"path", profilePath},
          {"sha256", sha256sum(profilePath)},
          {"settings", {{"mode", "KX40 PGN"}, {"baud-rate", "19200"}}}}},
        {"verify", true}};
    std::istringstream lines(readText(logPath));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> keys;
        const auto record = nlohmann::ordered_json::parse(line);
        for (const auto &[key, value] : record.items())
            keys.push_back(key);
        EXPECT_EQ(keys, fields) << "exactly these, in this order";
    }
    std::set<std::string> ids;
    for (const auto &r : all) {
        SCOPED_TRACE(r.dump());
        ids.insert(r["id"].get<std::string>());
        EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(), uuid));
        EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(), utc));
        EXPECT_TRUE(std::regex_match(r["started"].get<std::string>(), utc));
        EXPECT_LE(r["started"].get<std::string>(), r["time"].get<std::string>());
        EXPECT_EQ(r["station"], "line 1");
        EXPECT_EQ(r["operator"], "ana");
        EXPECT_EQ(r["tool_version"], KX40_VERSION);
        EXPECT_EQ(r["job"], job);
        EXPECT_GE(r["duration_s"].get<double>(), 0.0);
    }
    EXPECT_EQ(ids.size(), 3u);

    // Cured at the second attempt: its steps are that attempt's.
    const auto &a = *recordOf(all, "KX4T0001");
    EXPECT_EQ(a["slot"], 1);
    EXPECT_EQ(a["location"], "1-1.1");
    EXPECT_EQ(a["result"], "ok");
    EXPECT_TRUE(a["failed_step"].is_null());
    EXPECT_EQ(a["message"], "");
    EXPECT_EQ(a["attempts"], 2);
    ASSERT_EQ(a["attempt_messages"].size(), 1u);
    EXPECT_EQ(a["attempt_messages"][0].get<std::string>().rfind("program segment 1: ", 0), 0u) << a;
    EXPECT_EQ(a["firmware_before"], "4.8");
    EXPECT_EQ(a["firmware_after"], "4.8");
    EXPECT_EQ(a["image_before"], before1);
    EXPECT_EQ(a["image_after"], imageHex(cured));
    EXPECT_NE(a["image_after"], a["image_before"]) << "the profile changed the baud rate";
    std::vector<std::string> names;
    for (const auto &s : a["steps"]) {
        names.push_back(s["name"]);
        EXPECT_GE(s["seconds"].get<double>(), 0.0);
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "connect");
    EXPECT_EQ(names[1], "read");
    EXPECT_NE(std::find(names.begin(), names.end(), "erase"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "apply"), names.end());
    EXPECT_EQ(names.back(), "restart");

    // No firmware before: null, then the file's.
    const auto &b = *recordOf(all, "KX4T0002");
    EXPECT_EQ(b["slot"], 2);
    EXPECT_EQ(b["location"], "1-1.2");
    EXPECT_EQ(b["result"], "ok");
    EXPECT_EQ(b["attempts"], 1);
    EXPECT_EQ(b["attempt_messages"], nlohmann::json::array());
    EXPECT_TRUE(b["firmware_before"].is_null());
    EXPECT_EQ(b["image_before"], before2);
    EXPECT_EQ(b["image_after"], imageHex(bare));

    // Failed before anything was read: no firmware, no images.
    const auto &c = *recordOf(all, "KX4T0003");
    EXPECT_EQ(c["slot"], 3);
    EXPECT_EQ(c["result"], "failed");
    EXPECT_EQ(c["failed_step"], "connect");
    EXPECT_FALSE(c["message"].get<std::string>().empty());
    EXPECT_EQ(c["attempts"], 2);
    EXPECT_EQ(c["attempt_messages"].size(), 2u);
    for (const char *field : {"firmware_before", "firmware_after", "image_before", "image_after"})
        EXPECT_TRUE(c[field].is_null()) << field;
    EXPECT_EQ(c["steps"], (nlohmann::json{{{"name", "connect"}, {"seconds", c["steps"][0]["seconds"]}}}));
}

// --save-job writes the job with its files' hashes and touches no unit; the
// file then runs the same job from any folder.
TEST_F(StationTest, ASavedJobRunsTheSameJob)
{
    const std::string slots = writeText("slots.toml", "[slots]\n1 = \"1-1.1\"\n");
    addUnit("KX4T0001");
    const std::string jobPath = path("line1.toml");
    EXPECT_EQ(station({"--verify", "--retries", "1", "--slots", slots, "--save-job", jobPath}), 0) << err.str();
    EXPECT_FALSE(touched());
    EXPECT_FALSE(std::filesystem::exists(logPath));
    const std::string text = readText(jobPath);
    // The files beside the job file are named relative to it.
    for (const std::string &line : std::vector<std::string>
         {"update = \"fw.kxu\"", "update-sha256 = \"" + sha256sum(kxuPath) + "\"", "apply = \"studio.toml\"",
          "apply-sha256 = \"" + sha256sum(profilePath) + "\"", std::string("verify = true"),
          std::string("retries = 1"), std::string("slots = \"slots.toml\"")})
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;

    script = {untilLogged(1)};
    EXPECT_EQ(run({"station", "--job", jobPath, "--log", logPath, "--yes"}), 130) << err.str();
    const auto all = records();
    ASSERT_EQ(all.size(), 1u) << err.str();
    EXPECT_EQ(all[0]["result"], "ok");
    EXPECT_EQ(all[0]["slot"], 1);
    EXPECT_EQ(all[0]["job"]["update"]["path"], (dir / "fw.kxu").string());
    EXPECT_EQ(all[0]["job"]["update"]["sha256"], sha256sum(kxuPath));
    EXPECT_EQ(all[0]["job"]["apply"]["sha256"], sha256sum(profilePath));
    EXPECT_EQ(all[0]["job"]["verify"], true);
}

// A file that is not the job's stops the station before any unit is touched,
// naming the file and both hashes; so do a bad job file and options beside it.
TEST_F(StationTest, AJobFileRefusesAFileThatIsNotItsOwn)
{
    addUnit("KX4T0001");
    const std::string fwHash = sha256sum(kxuPath), profileHash = sha256sum(profilePath);
    const std::string other(64, 'a');
    const auto jobFile = [&](const std::string &text) { return writeText("job.toml", text); };
    const std::string good = "update = \"fw.kxu\"\nupdate-sha256 = \"" + fwHash +
                             "\"\napply = \"studio.toml\"\napply-sha256 = \"" + profileHash + "\"\n";
    const struct {
        std::string text;
        std::vector<std::string> args;
        std::vector<std::string> says;
    } cases[] = {
        {"update = \"fw.kxu\"\nupdate-sha256 = \"" + other + "\"\n", {},
         {kxuPath + " is not the file of the job: its SHA-256 is " + fwHash, "names " + other}},
        {"update = \"fw.kxu\"\nupdate-sha256 = \"" + fwHash + "\"\napply = \"studio.toml\"\napply-sha256 = \"" +
             other + "\"\n",
         {},
         {profilePath + " is not the file of the job: its SHA-256 is " + profileHash, "names " + other}},
        {"update = \"fw.kxu\"\nupdate-sha256 = \"12\"\n", {}, {"update-sha256 must be 64 hex digits"}},
        {"update = \"fw.kxu\"\nlog = \"x.log\"\n", {}, {"unknown key log"}},
        {"verify = true\n", {}, {"names neither update nor apply"}},
        {"update = \"fw.kxu\"\nretries = 11\n", {}, {"retries must be a whole number from 0 to 10"}},
        {"update = \"missing.kxu\"\n", {}, {"missing.kxu"}},
        {good, {"--update", kxuPath, "--retries", "1"}, {"--job takes the whole job from its file; leave out "
                                                          "--update, --retries"}},
        {good, {"--save-job", path("other.toml")}, {"leave out --save-job"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> args{"station", "--job", jobFile(c.text), "--log", logPath, "--yes"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run(args), 2);
        for (const auto &says : c.says)
            EXPECT_NE(err.str().find(says), std::string::npos) << err.str();
    }
    EXPECT_EQ(run({"station", "--job", path("none.toml"), "--yes"}), 2);
    EXPECT_NE(err.str().find("Can't open job file"), std::string::npos) << err.str();

    // A file swapped after the job was saved.
    ASSERT_EQ(run({"station", "--update", kxuPath, "--save-job", path("saved.toml")}), 0) << err.str();
    const auto file = kxu::buildFlashFile({{0x0000, 1, pattern(300, 9)}});
    write("fw.kxu", file);
    EXPECT_EQ(run({"station", "--job", path("saved.toml"), "--yes"}), 2);
    EXPECT_NE(err.str().find("its SHA-256 is " + sha256sum(kxuPath) + ", the job file " + path("saved.toml") +
                             " names " + fwHash),
              std::string::npos)
        << err.str();

    EXPECT_EQ(bench.transcript.count("FT_W32_CreateFile"), 0u) << "nothing touched";
    EXPECT_FALSE(std::filesystem::exists(logPath));
}

// report reads back what a real station wrote: a unit ok, one ok at its
// second attempt, one that failed both.
TEST_F(StationTest, ReportReadsTheJournal)
{
    addUnit("KX4T0001");
    addUnit("KX4T0002").faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, 1});
    addUnit("KX4T0003").faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, -1});
    script = {untilLogged(3)};
    ASSERT_EQ(station({"--retries", "1", "--station", "line1"}), 130) << err.str();
    const auto journal = records();
    ASSERT_EQ(journal.size(), 3u);

    interrupt = false;
    ASSERT_EQ(run({"report", logPath}), 0) << err.str();
    const std::string text = out.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(text.find("Units done: 3 (2 ok, 1 failed, 0 released untouched)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("First-pass yield: 33.3% (1 of 3 ok at the first attempt)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Final yield: 66.7% (2 of 3 ok)\n"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n  line1 +2 +1 +0 +33\\.3% +66\\.7%\n"))) << text;
    const std::string firmware = journal[0]["job"]["update"]["sha256"].get<std::string>().substr(0, 12);
    EXPECT_TRUE(std::regex_search(text, std::regex("\n  " + firmware + " +2 +1 +0 +33\\.3% +66\\.7%\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n  program segment 1 +1\n"))) << text;
    const auto *failed = recordOf(journal, "KX4T0003");
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(text.find((*failed)["time"].get<std::string>() + "  line1    -     KX4T0003  program segment 1  " +
                        (*failed)["message"].get<std::string>() + "\n"),
              std::string::npos)
        << text;

    ASSERT_EQ(run({"report", logPath, "--format", "json", "--station", "line1"}), 0) << err.str();
    const auto o = nlohmann::json::parse(out.str());
    ASSERT_EQ(o["records"].size(), 3u);
    for (const auto &r : o["records"])
        EXPECT_EQ(r, *recordOf(journal, r["serial"])); // every field as written
    EXPECT_EQ(o["summary"]["first_pass_ok"], 1);

    ASSERT_EQ(run({"report", logPath, "--format", "csv"}), 0) << err.str();
    const std::string csv = out.str();
    for (const auto &r : journal) {
        const std::string start = r["id"].get<std::string>() + "," + r["time"].get<std::string>() + ",";
        const size_t at = csv.find("\r\n" + start);
        ASSERT_NE(at, std::string::npos) << csv;
        const std::string row = csv.substr(at + 2, csv.find("\r\n", at + 2) - at - 2);
        EXPECT_NE(row.find("," + r["serial"].get<std::string>() + "," + r["result"].get<std::string>() + ","),
                  std::string::npos)
            << row;
        EXPECT_NE(row.find("," + std::to_string(r["attempts"].get<int>()) + ","), std::string::npos) << row;
    }
}
