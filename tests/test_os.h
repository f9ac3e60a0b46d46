#pragma once

// What the tests need of the system beyond the programs' own seams
// (platform/os): the environment, running a program with its output in
// files, and the system's own view of a file's SHA-256 and the host's name.
// POSIX-only tests (FIFOs, fork, signals) are marked where they stand.

#include <string>
#include <vector>

namespace kx40::test {

void setEnv(const char *name, const std::string &value);
void unsetEnv(const char *name);

// Runs `program` with `args` (no shell), its standard output and error into
// the files named, `env` ("NAME=value") set on top of this environment.
// The exit status, or 128 + the signal that ended it; -1 when it could not start.
int runProgram(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &env, const std::string &outPath, const std::string &errPath);

// A file's SHA-256 as the system's own tool computes it (coreutils; Windows'
// CNG): the records' must agree.
std::string sha256sum(const std::string &file);

std::string hostName();

// A program's text output as written on Linux: Windows' C run-time ends the
// lines of its text streams with CR LF.
std::string linesOf(std::string text);

} // namespace kx40::test
