// The kx40-sim program as a process: exit codes and streams, on the demo
// bench in real time, so only commands that never wait on a unit, and one
// short station run on a schedule.

#include "KxuPack.h"
#include "exec_program.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// ---------------------------------------------------------------------------
// The process under signals, broken pipes and odd log paths: a station job
// that has begun is finished and recorded, whatever happens around it.

namespace {

// A folder with a small firmware file, for one station run.
struct StationFiles {
    std::filesystem::path dir;
    std::string kxu, log, err;

    explicit StationFiles(const std::string &name)
        : dir(std::filesystem::temp_directory_path() / ("kx40-" + name + "-" + std::to_string(getpid())))
    {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        kxu = (dir / "fw.kxu").string();
        log = (dir / "station.log").string();
        err = (dir / "err.txt").string();
        std::vector<uint8_t> data(200);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 5 + 3);
        const auto file = kxu::buildFlashFile({{0x0000, 1, data}});
        std::ofstream(kxu, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    }
    ~StationFiles() { std::filesystem::remove_all(dir); }
};

// Starts kx40-sim with the schedule, stdin from /dev/null and stdout and
// stderr on the given descriptors, with the signals as a fresh login gives
// them (not as this test program inherited them).
pid_t startOn(const std::string &schedule, const std::vector<std::string> &args, int outFd, int errFd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
            signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setenv("KX40_SIM_SCHEDULE", schedule.c_str(), 1);
        unsetenv("KX40_SIM_UNITS");
        execProgram(KX40_SIM, args);
    }
    return pid;
}

// Waits for the process to end; false (and the process killed) when it has
// not ended in time.
bool waitEnd(pid_t pid, int &status, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// Waits until `ready` holds, at most `limit`; false when the process ended first.
bool waitUntil(pid_t pid, const std::function<bool()> &ready, std::chrono::seconds limit = std::chrono::seconds(15))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        siginfo_t info{}; // looked at, left for waitEnd to collect
        if (std::chrono::steady_clock::now() > deadline ||
            (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<nlohmann::json> records(const std::string &log)
{
    std::vector<nlohmann::json> list;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);)
        list.push_back(nlohmann::json::parse(line));
    return list;
}

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

constexpr char kOneUnit[] = R"([{"at": 0, "plug": "KX4P0001"}])";

} // namespace

// A closed terminal or a dropped ssh session: the unit being programmed
// finishes and is recorded, then the station ends as interrupted.
TEST(Program, HangupFinishesTheUnitInProgress)
{
    StationFiles f("hangup");
    const int err = open(f.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = startOn(kOneUnit, {"station", "--update", f.kxu, "--log", f.log, "--yes"}, err, err);
    close(err);
    ASSERT_GT(pid, 0);
    // Past the last point where an interrupt releases the unit.
    ASSERT_TRUE(waitUntil(pid, [&] { return readFile(f.err).find("KX4P0001 erase") != std::string::npos; }))
        << readFile(f.err);
    kill(pid, SIGHUP);
    int status = 0;
    ASSERT_TRUE(waitEnd(pid, status, std::chrono::seconds(15))) << readFile(f.err);
    EXPECT_EQ(describe(status), "exit 130") << readFile(f.err);
    const auto list = records(f.log);
    ASSERT_EQ(list.size(), 1u) << readFile(f.err);
    EXPECT_EQ(list[0]["serial"], "KX4P0001");
    EXPECT_EQ(list[0]["result"], "ok") << list[0].dump();
    EXPECT_NE(readFile(f.err).find("Station: 1 done, 0 failed, 0 in progress"), std::string::npos)
        << readFile(f.err);
}

// `kx40 station ... 2>&1 | logger` whose logger exits mid-job: the job
// goes on to its record; the exit status is the station's, not SIGPIPE's.
TEST(Program, AReaderThatLeavesDoesNotStopTheJob)
{
    StationFiles f("pipe");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0); // the program holds no reader of its own
    const pid_t pid = startOn(kOneUnit, {"station", "--update", f.kxu, "--log", f.log, "--yes"}, fds[1], fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    // The reader follows until the unit is being erased, then leaves.
    std::string seen;
    char buffer[512];
    ssize_t n;
    while (seen.find("KX4P0001 erase") == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) > 0)
        seen.append(buffer, size_t(n));
    close(fds[0]);
    ASSERT_NE(seen.find("KX4P0001 erase"), std::string::npos) << seen;

    const bool recorded = waitUntil(pid, [&] { return lineCount(readFile(f.log)) >= 1; });
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(waitEnd(pid, status, std::chrono::seconds(15)));
    EXPECT_EQ(describe(status), "exit 130");
    ASSERT_TRUE(recorded);
    const auto list = records(f.log);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["result"], "ok") << list[0].dump();
}

// A reader that stops reading (a paused pager, a stuck logger) holds up no
// unit: the event lines wait in the program, the jobs go on and are recorded.
TEST(Program, AReaderThatStopsReadingDoesNotHoldUpTheJobs)
{
    StationFiles f("stalled");
    std::string schedule = "[";
    for (int i = 1; i <= 16; ++i)
        schedule += std::string(i > 1 ? "," : "") + "{\"at\":0,\"plug\":\"KX4P" + (i < 10 ? "000" : "00") +
                    std::to_string(i) + "\"}";
    schedule += "]";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0); // the lines of a few units fill it
    const pid_t pid = startOn(schedule, {"station", "--update", f.kxu, "--log", f.log, "--yes"}, fds[1], fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    const bool recorded = waitUntil(pid, [&] { return lineCount(readFile(f.log)) >= 16; }, std::chrono::seconds(30));
    kill(pid, SIGINT);
    // Now read: the program writes what waited and ends.
    std::string seen;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        seen.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_TRUE(waitEnd(pid, status, std::chrono::seconds(15)));
    EXPECT_EQ(describe(status), "exit 130");
    EXPECT_TRUE(recorded) << lineCount(readFile(f.log)) << " records";
    EXPECT_NE(seen.find("Station: 16 done, 0 failed"), std::string::npos) << seen.substr(seen.size() > 400 ? seen.size() - 400 : 0);
}

// A log that is not a regular file is refused at once, before any unit is
// opened: opening a FIFO without a reader must not hang the station.
TEST(Program, ALogThatIsNoRegularFileIsRefused)
{
    StationFiles f("fifo");
    const std::string fifo = (f.dir / "log.fifo").string(), trace = (f.dir / "trace.txt").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &log : {fifo, f.dir.string(), std::string("/dev/null")}) {
        const int err = open(f.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid =
            startOn(kOneUnit, {"station", "--update", f.kxu, "--log", log, "--yes", "--trace", trace}, err, err);
        close(err);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_TRUE(waitEnd(pid, status, std::chrono::seconds(10))) << log << " hangs";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << log;
        EXPECT_EQ(describe(status), "exit 2") << log;
        const std::string text = readFile(f.err);
        EXPECT_NE(text.find("Can't write the log " + log + ": "), std::string::npos) << text;
        EXPECT_NE(text.find("not a regular file"), std::string::npos) << text;
        EXPECT_EQ(readFile(trace).find("open"), std::string::npos) << log << ": a unit was opened";
    }
}

namespace {

// Runs kx40-sim on a terminal of its own (the demo bench), waits for its
// question and types `keys`; the program's exit and what the terminal showed.
std::pair<std::string, std::string> answerOnTerminal(const std::vector<std::string> &args, const std::string &keys)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
            signal(s, SIG_DFL);
        unsetenv("KX40_SIM_SCHEDULE");
        unsetenv("KX40_SIM_UNITS");
        execProgram(KX40_SIM, args);
    }
    if (pid < 0)
        return {"no terminal", ""};
    std::string seen;
    auto drain = [&](int ms) {
        pollfd p{master, POLLIN, 0};
        char buffer[512];
        ssize_t n;
        if (poll(&p, 1, ms) > 0 && (n = read(master, buffer, sizeof buffer)) > 0)
            seen.append(buffer, size_t(n));
    };
    const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find("[y/N]") == std::string::npos && std::chrono::steady_clock::now() < asked)
        drain(100);
    if (seen.find("[y/N]") != std::string::npos && write(master, keys.data(), keys.size()) != ssize_t(keys.size()))
        seen += "(the keys could not be typed)";
    // The terminal is kept drained while the program ends.
    int status = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < limit)
        drain(10);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // What it wrote last may still wait in the terminal.
    for (size_t before = seen.size() + 1; before != seen.size();) {
        before = seen.size();
        drain(50);
    }
    close(master);
    return {ended ? describe(status) : "hangs", seen};
}

} // namespace

// Ctrl-C at the terminal's question is an interrupt (130), not a refusal (2).
TEST(Program, CtrlCAtTheQuestionIsAnInterrupt)
{
    StationFiles f("question");
    struct Case {
        std::vector<std::string> args;
        const char *keys;
        const char *exit;
        bool nothingDone;
    };
    const Case cases[] = {
        {{"update", f.kxu, "--all"}, "\x03", "exit 130", false},
        {{"station", "--update", f.kxu}, "\x03", "exit 130", false},
        {{"update", f.kxu, "--all"}, "n\r", "exit 2", true},
        {{"station", "--update", f.kxu}, "\x04", "exit 2", true}, // Ctrl-D: the end of the input
    };
    for (const auto &c : cases) {
        const auto [exit, seen] = answerOnTerminal(c.args, c.keys);
        EXPECT_EQ(exit, c.exit) << c.args[0] << " " << c.keys << ": " << seen;
        EXPECT_EQ(seen.find("Nothing done") != std::string::npos, c.nothingDone) << seen;
    }
}

// A password in a --db URI is masked in the station's own arguments once it
// runs, as ps and /proc/PID/cmdline show them; no message holds it.
TEST(Program, TheDatabasePasswordLeavesTheArguments)
{
    const auto dir = std::filesystem::temp_directory_path() / ("kx40-station-db-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string kxu = (dir / "fw.kxu").string(), log = (dir / "station.log").string(),
                      errPath = (dir / "err.txt").string();
    const auto file = kxu::buildFlashFile({{0x0000, 1, std::vector<uint8_t>(64, 0x5A)}});
    std::ofstream(kxu, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    // No server on that socket: the station goes on, its records waiting.
    const std::string url = "postgresql://kx40:Sw0rdfish-77@/factory?host=" + (dir / "nosocket").string();
    const pid_t pid = startStation("[]", {"station", "--update", kxu, "--log", log, "--yes", "--db", url}, errPath);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (readFile(errPath).find("Records go to") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string err = readFile(errPath);
    EXPECT_NE(cmdline.find("--db postgresql://kx40:***@/factory?host="), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("Sw0rdfish"), std::string::npos) << cmdline;
    EXPECT_EQ(err.find("Sw0rdfish"), std::string::npos) << err;
    EXPECT_NE(err.find("database: can't reach postgresql://kx40:***@/factory"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}
