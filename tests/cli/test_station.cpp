// station on simulated units: units plugged in and pulled out while it runs,
// driven from the pause between two looks at the device list.

#include "KxuPack.h"
#include "d2xx.h"
#include "sleep.h"
#include "cli_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace kx40;
using kx40::sim::UnitState;

class StationTest : public CliTest {
protected:
    std::string kxuPath, profilePath, logPath;
    std::vector<uint8_t> expected; // the whole flash after the update
    // One step per pause of the station, in order; a step that answers false
    // is tried again at the next pause.  After the last, it is interrupted.
    std::vector<std::function<bool()>> script;
    size_t step = 0;
    std::chrono::steady_clock::time_point deadline;

    void SetUp() override
    {
        CliTest::SetUp();
        const std::vector<kxu::SegmentSpec> segments{{0x0000, 1, pattern(200, 3)}};
        const auto file = kxu::buildFlashFile(segments);
        kxuPath = write("fw.kxu", file);
        expected.assign(sim::Unit::kFlashSize, 0xFF);
        std::copy(segments[0].data.begin(), segments[0].data.end(), expected.begin());
        std::copy(file.begin() + long(kxu::kFileHeaderSize), file.begin() + long(kxu::kFileHeaderSize + 16),
                  expected.begin() + 0x3FF0);
        profilePath = writeText("studio.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\n");
        logPath = path("station.log");
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        env.stationPause = [this] {
            if (step < script.size() && script[step]())
                ++step;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (step >= script.size())
                interrupt = true;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the script stalled at step " << step;
                interrupt = true;
            }
        };
    }

    sim::Unit &addUnit(const std::string &serial)
    {
        sim::Unit &u = bench.addUnit(serial);
        u.fillEeprom({0x48, 0, 0, 0, 1, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3});
        std::fill(u.flash.begin(), u.flash.end(), uint8_t(0x11)); // the old firmware
        u.eraseMs = 20;
        return u;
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
        EXPECT_EQ(r["firmware_before"], "Firmware 4.8");
        EXPECT_EQ(r["firmware_after"], "Firmware 4.8");
        EXPECT_EQ(r["job"], (nlohmann::json{{"update", kxuPath}, {"apply", profilePath}, {"verify", false}}));
        EXPECT_TRUE(r["duration_s"].is_number());
        EXPECT_EQ(r["time"].get<std::string>().size(), 20u) << r["time"];
    }
    const std::string e = err.str();
    const std::string refused = "KX4T0009 plugged; not run: ";
    EXPECT_NE(e.find(refused), std::string::npos) << e;
    EXPECT_EQ(e.find(refused), e.rfind(refused)) << "named once";
    EXPECT_NE(e.find("KX4T0001 done ok"), std::string::npos) << e;
    // Jobs are counted, and units: the one without access among them.
    EXPECT_NE(e.find("Station: 2 done, 0 failed, 0 in progress; 2 units"), std::string::npos) << e;
    EXPECT_EQ(settingOf("KX4T0001", "baud-rate"), "19200");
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
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"station", "--yes"}, "Name the job"},
        {{"station", "--update", badFile, "--yes"}, "Can't read flash update file header"},
        {{"station", "--apply", badProfile, "--yes"}, "baud-rate"},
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
