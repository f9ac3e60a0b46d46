#pragma once

// runCli on the simulated bench's virtual clock, with its output captured.

#include "Cli.h"
#include "bench_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// EEPROM-write records (type 07) the host sent, as "address=value".
inline std::vector<std::string> eepromRecords(const std::string &written)
{
    std::vector<std::string> found;
    const std::regex record(":01([0-9A-F]{4})07([0-9A-F]{2})[0-9A-F]{2}");
    for (auto it = std::sregex_iterator(written.begin(), written.end(), record); it != std::sregex_iterator();
         ++it)
        found.push_back((*it)[1].str() + "=" + (*it)[2].str());
    return found;
}

// Firmware bytes that differ from place to place and from seed to seed.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 13);
    return v;
}

class CliTest : public BenchTest {
protected:
    std::ostringstream out, err;
    std::atomic<bool> interrupt{false};
    kx40::cli::CliEnv env;
    std::filesystem::path dir;

    void SetUp() override
    {
        BenchTest::SetUp();
        env.out = &out;
        env.err = &err;
        env.interrupt = &interrupt;
        // On the virtual clock one thread's time-out ages every other
        // thread's exchange, so these tests take the units in turn; the
        // threads themselves are tested on the real clock.
        env.oneUnitAtATime = true;
        dir = std::filesystem::temp_directory_path() /
              ("kx40-cli-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        BenchTest::TearDown();
    }

    int run(std::vector<std::string> args)
    {
        out.str({});
        err.str({});
        return kx40::cli::runCli(args, env);
    }

    std::string path(const char *name) const { return (dir / name).string(); }

    std::string write(const char *name, const std::vector<uint8_t> &bytes)
    {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }

    std::string writeText(const char *name, const std::string &text)
    {
        return write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }

    static std::string readText(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // No converter was opened since `from`: nothing was touched.
    bool touched(size_t from = 0) const
    {
        for (size_t i = from; i < bench.transcript.events.size(); ++i)
            if (bench.transcript.events[i].call == "FT_W32_CreateFile")
                return true;
        return false;
    }
};

// A station driven from its pause: one step per pause, in order; a step that
// answers false is tried again at the next pause.  After the last step, or
// when the script stalls past its time, the station is interrupted.
class ScriptedStationTest : public CliTest {
protected:
    std::vector<std::function<bool()>> script;
    size_t step = 0;
    std::chrono::steady_clock::time_point deadline;

    // A unit on the bench with a studio configuration and the old firmware
    // (0x11 throughout), erasing in 20 ms.
    kx40::sim::Unit &addUnit(const std::string &serial)
    {
        kx40::sim::Unit &u = bench.addUnit(serial);
        u.fillEeprom({0x48, 0, 0, 0, 1, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3});
        std::fill(u.flash.begin(), u.flash.end(), uint8_t(0x11));
        u.eraseMs = 20;
        return u;
    }

    void runScriptAtPauses(std::chrono::seconds limit)
    {
        deadline = std::chrono::steady_clock::now() + limit;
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
};
