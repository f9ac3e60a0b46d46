// The journal file: whole lines only, whatever the writes do, and only a
// regular file (or a new one) as its place.

#include "Journal.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using kx40::cli::Journal;

namespace {

// The fake write, call by call: a step > 0 writes at most that many bytes,
// a step < 0 fails with errno -step.  After the script, `rest` does the same
// for every call (0: the whole write).
std::vector<int> g_script;
size_t g_call = 0;
int g_rest = 0;

ssize_t scriptedWrite(int fd, const void *data, size_t size)
{
    const int step = g_call < g_script.size() ? g_script[g_call] : g_rest;
    ++g_call;
    if (step < 0) {
        errno = -step;
        return -1;
    }
    return ::write(fd, data, step ? std::min(size, size_t(step)) : size);
}

ssize_t threeBytesAtATime(int fd, const void *data, size_t size) { return ::write(fd, data, std::min<size_t>(size, 3)); }

class JournalTest : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("kx40-journal-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        g_script.clear();
        g_call = 0;
        g_rest = 0;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string &name) const { return (dir / name).string(); }
    static std::string read(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

} // namespace

TEST_F(JournalTest, WritesThatGoWrongLeaveOnlyWholeLines)
{
    const std::string line = R"({"serial":"KX4A0001","result":"ok","message":""})";
    struct Case {
        const char *what;
        std::vector<int> script;
        int rest;
        bool ok;
    };
    const Case cases[] = {
        {"short writes are continued", {}, 3, true},
        {"EINTR and EAGAIN are retried", {-EINTR, 2, -EINTR, -EAGAIN, 7, -EINTR}, 0, true},
        {"an error after part of the line: cut back, then the whole record again", {5, 9, -ENOSPC}, 0, true},
        {"an error before any byte: tried again", {-EIO}, 0, true},
        {"the disk stays full: refused, no partial line", {4}, -ENOSPC, false},
        {"every try breaks off midway", {10, -EIO, 20, -EIO, 30, -EIO}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("journal.log");
        std::filesystem::remove(file);
        Journal journal;
        std::string error;
        ASSERT_TRUE(journal.open(file, error)) << error;
        ASSERT_TRUE(journal.append("{\"first\":1}")); // the real write
        g_script = c.script;
        g_call = 0;
        g_rest = c.rest;
        journal.setWriteFunction(scriptedWrite);
        error.clear();
        EXPECT_EQ(journal.append(line, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(read(file), "{\"first\":1}\n" + line + "\n");
        } else {
            EXPECT_EQ(read(file), "{\"first\":1}\n"); // nothing of the failed record
            EXPECT_EQ(error, std::strerror(c.rest ? -c.rest : EIO));
        }
        // The next record starts a line of its own.
        g_script.clear();
        g_rest = 0;
        EXPECT_TRUE(journal.append("{\"next\":2}"));
        EXPECT_EQ(read(file).substr(read(file).size() - 11), "{\"next\":2}\n");
    }
}

TEST_F(JournalTest, RecordsFromSeveralThreadsNeverInterleave)
{
    const std::string file = path("journal.log");
    Journal journal;
    std::string error;
    ASSERT_TRUE(journal.open(file, error)) << error;
    journal.setWriteFunction(threeBytesAtATime);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&journal, t] {
            for (int i = 0; i < 25; ++i)
                EXPECT_TRUE(journal.append("thread " + std::to_string(t) + " record " + std::to_string(i)));
        });
    for (auto &t : threads)
        t.join();
    std::istringstream in(read(file));
    std::vector<int> next(4, 0);
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "thread %d record %d", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < 4) << l;
        EXPECT_EQ(l, "thread " + std::to_string(t) + " record " + std::to_string(next[t]));
        ++next[t];
    }
    EXPECT_EQ(lines, 100);
}

TEST_F(JournalTest, ALineBreakInARecordIsRefused)
{
    const std::string file = path("journal.log");
    Journal journal;
    std::string error;
    ASSERT_TRUE(journal.open(file, error)) << error;
    EXPECT_FALSE(journal.append("one\ntwo", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read(file), "");
}

TEST_F(JournalTest, ANewFileIsCreatedAndAnExistingOneAppendedTo)
{
    const std::string fresh = path("new.log");
    {
        Journal journal;
        std::string error;
        ASSERT_TRUE(journal.open(fresh, error)) << error;
        EXPECT_TRUE(journal.isOpen());
        EXPECT_EQ(journal.path(), fresh);
        EXPECT_TRUE(journal.append("a"));
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(fresh));
#ifdef _WIN32
    // (Windows files take the folder's access list, and links need a privilege.)
    for (const std::string &name : {fresh, fresh}) {
#else
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

    // Opened again (and through a link to it): appended, nothing lost.
    std::filesystem::create_symlink(fresh, path("link.log"));
    for (const std::string &name : {fresh, path("link.log")}) {
#endif
        Journal journal;
        std::string error;
        ASSERT_TRUE(journal.open(name, error)) << error;
        EXPECT_TRUE(journal.append("b"));
    }
    EXPECT_EQ(read(fresh), "a\nb\nb\n");
}

// A record a crash cut off (no line end) is ended when the journal is opened
// again, so the next record stays a line of its own.
TEST_F(JournalTest, ALineACrashCutOffDoesNotSwallowTheNext)
{
    const std::string file = path("cut.log");
    std::ofstream(file, std::ios::binary) << "{\"id\":\"a\"}\n{\"id\":\"b\",\"ti";
    Journal journal;
    std::string error;
    ASSERT_TRUE(journal.open(file, error)) << error;
    EXPECT_TRUE(journal.append("{\"id\":\"c\"}"));
    EXPECT_EQ(read(file), "{\"id\":\"a\"}\n{\"id\":\"b\",\"ti\n{\"id\":\"c\"}\n");
}

#ifndef _WIN32 // FIFOs and /dev/null: POSIX
TEST_F(JournalTest, AnythingButARegularFileIsRefused)
{
    const std::string fifo = path("journal.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        const char *kind;
    };
    const Case cases[] = {
        {fifo, "not a regular file (a FIFO)"},
        {dir.string(), "not a regular file (a folder)"},
        {"/dev/null", "not a regular file (a character device)"},
        {path("missing/journal.log"), std::strerror(ENOENT)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Journal journal;
        std::string error;
        // A FIFO without a reader must not hold the opening up: if it does,
        // a reader comes after a while and the test fails instead of hanging.
        auto opened = std::async(std::launch::async, [&] { return journal.open(c.path, error); });
        if (opened.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            ADD_FAILURE() << "open() waits";
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            opened.wait();
            ::close(reader);
        }
        EXPECT_FALSE(opened.get());
        EXPECT_FALSE(journal.isOpen());
        EXPECT_EQ(error, "Can't write the log " + c.path + ": " + c.kind);
        EXPECT_FALSE(journal.append("x"));
    }
}
#endif
