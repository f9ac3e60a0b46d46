// The kx40-sim program as a process: exit codes and streams, on the demo
// bench in real time, so only commands that never wait on a unit.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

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
