// The kx40-sim program as a process: exit codes and streams, on the demo
// bench in real time, so only commands that never wait on a unit, and one
// short station run on a schedule.

#include "KxuPack.h"
#include "exec_program.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Result {
    int code = -1;
    std::string out;
};

// Runs kx40-sim with stdin from /dev/null (no terminal); stderr is dropped.
Result runProgram(const std::string &args)
{
    Result r;
    const std::string command = std::string(KX40_SIM) + " " + args + " </dev/null 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        r.out.append(buffer, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace

TEST(Program, ListsTheDemoBenchAsJson)
{
    const Result r = runProgram("list --json");
    ASSERT_EQ(r.code, 0);
    const auto units = nlohmann::json::parse(r.out);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1]["serial"], "KX4A0002");
}

TEST(Program, RefusalsExitWithTwo)
{
    for (const char *args : {"frobnicate", "set KX4A0001 baud-rate=1 --yes", "show KX4A0001",
                             "update /nonexistent.kxu --all --yes"})
        EXPECT_EQ(runProgram(args).code, 2) << args;
    EXPECT_EQ(runProgram("--version").code, 0);
}

// ---------------------------------------------------------------------------
// station as a process: a schedule plugs units in and pulls one out, SIGINT ends it.

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts kx40-sim with the schedule; stdin from /dev/null, stderr to errPath.
pid_t startStation(const std::string &schedule, const std::vector<std::string> &args, const std::string &errPath)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        setenv("KX40_SIM_SCHEDULE", schedule.c_str(), 1);
        unsetenv("KX40_SIM_UNITS");
        execProgram(KX40_SIM, args);
    }
    return pid;
}

size_t lineCount(const std::string &text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

} // namespace

TEST(Program, StationFollowsTheScheduleUntilInterrupted)
{
    const auto dir = std::filesystem::temp_directory_path() / ("kx40-station-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string kxu = (dir / "fw.kxu").string(), log = (dir / "station.log").string(),
                      errPath = (dir / "err.txt").string();
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 1);
    const auto file = kxu::buildFlashFile({{0x0000, 1, data}});
    std::ofstream(kxu, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));

    // KX4P0002 is pulled out mid-job (the erase alone takes 1.2 s).
    const char *kSchedule = R"([{"at": 0, "plug": "KX4P0001"}, {"at": 0.1, "plug": "KX4P0002"},
                                {"at": 1.0, "plug": "KX4P0003"}, {"at": 1.5, "unplug": "KX4P0002"}])";
    const pid_t pid = startStation(kSchedule,
                                   {"station", "--update", kxu, "--log", log}, errPath);
    ASSERT_GT(pid, 0);
    // Without a terminal and without --yes the station refuses; so it must be given.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 2);

    const pid_t station = startStation(kSchedule,
                                       {"station", "--update", kxu, "--log", log, "--yes"}, errPath);
    ASSERT_GT(station, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (lineCount(readFile(log)) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(station, SIGINT);
    ASSERT_EQ(waitpid(station, &status, 0), station);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);

    std::map<std::string, nlohmann::json> records;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) {
        const auto r = nlohmann::json::parse(line);
        records[r["serial"]] = r;
    }
    const std::string err = readFile(errPath);
    ASSERT_EQ(records.size(), 3u) << err;
    EXPECT_EQ(records["KX4P0001"]["result"], "ok") << err;
    EXPECT_EQ(records["KX4P0003"]["result"], "ok") << err;
    EXPECT_EQ(records["KX4P0002"]["result"], "failed") << err;
    EXPECT_FALSE(records["KX4P0002"]["failed_step"].is_null());
    EXPECT_NE(err.find("KX4P0002 FAILED at "), std::string::npos) << err;
    EXPECT_NE(err.find("Station: 2 done, 1 failed, 0 in progress"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

TEST(Program, BadSchedulesExitWithTwo)
{
    for (const char *schedule : {"", "{}", R"([{"at": 0}])", R"([{"at": -1, "plug": "KX4P0001"}])",
                                 R"([{"at": 0, "plug": "KX4P0001", "unplug": "KX4P0001"}])",
                                 R"([{"at": 0, "unplug": "KX4P0001"}])", R"([{"at": 0, "plug": 7}])"}) {
        const pid_t pid = startStation(schedule, {"list"}, "/dev/null");
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), 2) << schedule;
    }
}
