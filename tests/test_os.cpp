/*
 * Gives the tests one interface to system services, with a Windows and a POSIX branch in each
 * function, chosen at compile time by _WIN32. setEnv and unsetEnv change this process's
 * environment, so programs that runProgram starts later see those changes. runProgram writes a
 * child's output to files; tests compare that text with what they expect, after passing it through
 * linesOf on Windows. sha256sum and hostName give reference values computed outside the code under
 * test. None of the functions keeps state of its own.
 */
#include "test_os.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include <cstdio>
#include <cstdlib>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
extern char **environ;
#endif

namespace kx40::test {

void setEnv(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnv(const char *name)
{
#ifdef _WIN32
    // With _putenv_s, an empty value removes the variable instead of setting it to empty text,
    // which matches unsetenv.
    _putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

// Runs `program` with `args` (no shell), its standard output and error into
// the files named, `env` ("NAME=value") set on top of this environment.
// The exit status, or 128 + the signal that ended it; -1 when it could not start.
int runProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, const std::string &outPath, const std::string &errPath)
{
#ifdef _WIN32
    // The command line as the C run-time splits it (no argument here holds a quote).
    std::string line = "\"" + program + "\"";
    // Each argument is wrapped in double quotes so that one holding spaces stays a single
    // argument: args {"a b"} give "prog" "a b".
    for (const auto &a : args)
        line.append(" \"").append(a).append("\"");
    // The entries go into this process's environment. CreateProcessA below gets a null
    // environment, so the child inherits the environment as it now stands.
    for (const auto &e : env)
        _putenv(e.c_str());
    // bInheritHandle TRUE here, together with bInheritHandles TRUE in CreateProcessA, lets the
    // child write to both files.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    int status = -1;
    // With a null application name, the first quoted token of the line names the program. The line
    // goes in through data() because that parameter is non-const.
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        status = int(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    return status;
#else
    // argv[0] is the program path, then come args, and the list ends with the null pointer that
    // posix_spawn needs.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    // Copies each inherited variable unless an entry of env replaces it.
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        // The name keeps its '=' so the prefix match is exact. If environ holds HOME=/a and env
        // holds HOME=/b, name is "HOME=", so the old entry is dropped and HOME=/b is appended
        // below. HOMEDIR=/c stays.
        const std::string name(*e, eq ? size_t(eq - *e + 1) : std::strlen(*e));
        bool replaced = false;
        for (const auto &mine : env)
            replaced = replaced || mine.compare(0, name.size(), name) == 0;
        if (!replaced)
            envStrings.push_back(*e);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child before the program starts. They open descriptors 1 and 2
    // on the output files, creating or truncating them with owner-only permissions.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int result = -1;
    // Unlike posix_spawnp, posix_spawn does not search PATH, so program must be a path to the
    // executable.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by signal 9 gives 137; a normal exit gives its own status, 0 to 255.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    return result;
#endif
}

// A file's SHA-256 as the system's own tool computes it (coreutils; Windows'
// CNG): the records' must agree.
std::string sha256sum(const std::string &file)
{
#ifdef _WIN32
    // The whole file is read into memory and hashed in a single BCryptHash call.
    std::FILE *f = std::fopen(file.c_str(), "rb");
    if (!f)
        return "(can't read " + file + ")";
    std::string bytes;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        bytes.append(chunk, n);
    std::fclose(f);
    unsigned char digest[32] = {};
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(bytes.data()), ULONG(bytes.size()), digest, 32);
    BCryptCloseAlgorithmProvider(alg, 0);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte becomes two lowercase hex digits, high nibble first, so 0x3A gives "3a".
    for (unsigned char b : digest)
        text.append(1, hex[b >> 4]).append(1, hex[b & 15]);
    return text;
#else
    // sha256sum prints the 64-digit digest before the file name, so only the first 64 characters
    // are read below.
    const std::string command = "sha256sum -b -- '" + file + "'";
    FILE *p = ::popen(command.c_str(), "r");
    if (!p)
        return "(no sha256sum)";
    char digest[65] = {};
    // A short read returns only the n characters that arrived.
    const size_t n = std::fread(digest, 1, 64, p);
    ::pclose(p);
    return std::string(digest, n);
#endif
}

std::string hostName()
{
#ifdef _WIN32
    char name[256] = {};
    DWORD size = sizeof name;
    // On success, size holds the name's length without the terminating null, so it serves as the
    // string length.
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size))
        return "localhost";
    return std::string(name, size);
#else
    // The buffer has one byte more than HOST_NAME_MAX, and the length passed is one less than the
    // buffer, so a terminating null remains even if the name is truncated.
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
#endif
}

std::string linesOf(std::string text)
{
#ifdef _WIN32
    std::string out;
    // A CR is dropped only when an LF follows it, so "a\r\nb\r" becomes "a\nb\r".
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
#else
    // POSIX text streams do not translate line ends, so the text comes back unchanged.
    return text;
#endif
}

} // namespace kx40::test
