#pragma once

// In a forked child: replaces it with `path` run with `args` (argv[0] is the
// path).  Only returns by exiting 127 when the program cannot be started.

#include <unistd.h>

#include <string>
#include <vector>

[[noreturn]] inline void execProgram(const char *path, const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>(path)};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
}
