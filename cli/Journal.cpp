#include "Journal.h"

#include "os_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kx40::cli {

namespace {

ssize_t systemWrite(int fd, const void *data, size_t size) { return ::write(fd, data, size); }

// Short writes that took nothing, EINTR and EAGAIN in a row before a write
// counts as failed.
constexpr int kMaxStalls = 100;

std::string reason(int error) { return std::strerror(error); }

// So that a new file's name survives a crash.  A file system that cannot
// sync folders (EINVAL) has nothing more to give.
bool syncFolderOf(const std::string &path, std::string &error)
{
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty())
        folder.assign(1, '.'); // (not = ".": g++ 12 warns of a memcpy overlap there)
    if (os::syncFolder(folder))
        return true;
    error = std::string("can't sync its folder ").append(folder).append(": ").append(reason(errno));
    return false;
}

} // namespace

Journal::~Journal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Journal::open(const std::string &path, std::string &error)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_path = path;
    const std::string lead = "Can't write the log " + path + ": ";
    if (path.empty()) {
        error = "Can't write the log: no file named";
        return false;
    }

    // Not waiting: opening a FIFO for writing would otherwise wait for a reader.
    int fd = -1;
    bool created = false;
    for (int tries = 0; tries < 3; ++tries) {
        fd = os::openFile(path, os::kWriteAppend);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = os::openFile(path, os::kWriteAppend | os::kCreate | os::kExclusive, 0644);
        if (fd >= 0) {
            created = true;
            break;
        }
        if (errno != EEXIST)
            break; // else someone made it meanwhile: open that one
    }
    if (fd < 0) {
        const int openError = errno;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            error = lead + "not a regular file (" + os::kindOfFile(st.st_mode) + ")";
        else
            error = lead + reason(openError);
        return false;
    }

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = lead + reason(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = lead + "not a regular file (" + os::kindOfFile(st.st_mode) + ")";
        ::close(fd);
        return false;
    }
    if (!os::setBlocking(fd)) {
        error = lead + reason(errno);
        ::close(fd);
        return false;
    }
    // A crash (a power cut) in the middle of a record may have left its start
    // without a line end: ended here, it stays one bad line of its own
    // instead of swallowing the next record.
    char last = '\n';
    if (st.st_size > 0) {
        // (The journal is open for writing only: its last byte is read
        // through a second descriptor, of the same file.)
        const int reader = os::openFile(path, os::kReadOnly);
        struct stat same {};
        if (reader >= 0 && ::fstat(reader, &same) == 0 && same.st_ino == st.st_ino && same.st_dev == st.st_dev &&
            os::readAt(reader, &last, 1, st.st_size - 1) != 1)
            last = '\n';
        if (reader >= 0)
            ::close(reader);
    }
    if (last != '\n' && (::write(fd, "\n", 1) != 1 || !os::syncFile(fd))) {
        error = lead + "can't end the line a crash cut off: " + reason(errno);
        ::close(fd);
        return false;
    }
    std::string why;
    if (created && !syncFolderOf(path, why)) {
        error = lead + why;
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void Journal::setWriteFunction(WriteFn fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_write = fn;
}

bool Journal::append(const std::string &line, std::string *error)
{
    std::string why;
    bool ok = false;
    if (line.find('\n') != std::string::npos) {
        why = "a record must be one line";
    } else {
        const std::string record = line + "\n";
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0)
            why = "the log is not open";
        bool again = m_fd >= 0;
        for (int attempt = 0; again && attempt < kAttempts && !ok; ++attempt)
            ok = appendOnce(record, why, again);
    }
    if (!ok && error)
        *error = why;
    return ok;
}

// One try at the whole record.  On failure nothing of it stays in the file;
// when it cannot be cut off, `again` is cleared: a retry would join it.
bool Journal::appendOnce(const std::string &record, std::string &error, bool &again)
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        error = reason(errno);
        return false;
    }
    const off_t before = st.st_size; // O_APPEND: the record starts here
    const WriteFn write = m_write ? m_write : systemWrite;

    size_t done = 0;
    int stalls = 0;
    int failure = 0;
    while (done < record.size()) {
        const ssize_t n = write(m_fd, record.data() + done, record.size() - done);
        if (n > 0) {
            done += size_t(n);
            stalls = 0;
            continue;
        }
        const bool stalled = n == 0 || errno == EINTR || errno == EAGAIN;
        if (stalled && ++stalls < kMaxStalls) {
            if (n < 0 && errno == EAGAIN) {
                os::waitWritable(m_fd, 10);
            }
            continue;
        }
        failure = n < 0 ? errno : EIO;
        break;
    }
    if (!failure && !os::syncFile(m_fd))
        failure = errno;
    if (!failure)
        return true;

    error = reason(failure);
    if (done > 0 && !os::truncateFile(m_fd, before)) {
        error += "; the partial record could not be cut off: " + reason(errno);
        again = false;
        return false;
    }
    if (done > 0)
        os::syncFile(m_fd); // the cut reaches the disk if it can; the next record's sync tries again
    return false;
}

} // namespace kx40::cli
