/*
 * Provides the reader's two byte sources behind IFlashFile: a descriptor opened from a path, and a
 * vector in memory. System errors become message text through errno's generic category and are
 * kept for errorText(). The memory source never fails and records the furthest byte read.
 */
#include "FlashFileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "os_files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string systemText(int error)
{
    return std::generic_category().message(error); // errno values, on every system
}

} // namespace

std::unique_ptr<CDiskFlashFile> CDiskFlashFile::open(const std::string &path, std::string *reason)
{
    // Non-blocking only for the open itself: a FIFO must not hang the program.
    int fd = kx40::os::openFile(path, kx40::os::kReadOnly);
    if (fd < 0) {
        if (reason)
            *reason = systemText(errno);
        return nullptr;
    }
    struct stat st;
    const char *refusal = nullptr;
    std::string statError;
    // fstat examines the opened descriptor itself, so the type test and the later reads concern
    // the same file. A directory gets the system's EISDIR text; any other non-regular type gets a
    // fixed refusal.
    if (::fstat(fd, &st) != 0)
        statError = systemText(errno);
    else if (S_ISDIR(st.st_mode))
        statError = systemText(EISDIR);
    else if (!S_ISREG(st.st_mode))
        refusal = "Not a regular file";
    if (refusal || !statError.empty()) {
        if (reason)
            *reason = refusal ? refusal : statError;
        ::close(fd);
        return nullptr;
    }
    kx40::os::setBlocking(fd);
    return std::unique_ptr<CDiskFlashFile>(new CDiskFlashFile(fd));
}

CDiskFlashFile::~CDiskFlashFile()
{
    ::close(m_fd);
}

long long CDiskFlashFile::read(void *buffer, std::size_t count)
{
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, count);
        if (n >= 0)
            return n;
        // A read interrupted by a signal is retried; any other failure is kept for errorText().
        if (errno != EINTR) {
            m_error = systemText(errno);
            return -1;
        }
    }
}

bool CDiskFlashFile::seek(std::uint64_t offset)
{
    // An offset beyond off_t's range would turn negative in the cast, so it fails as EINVAL
    // instead.
    if (offset > std::uint64_t(std::numeric_limits<off_t>::max())) {
        m_error = systemText(EINVAL);
        return false;
    }
    if (::lseek(m_fd, off_t(offset), SEEK_SET) == off_t(-1)) {
        m_error = systemText(errno);
        return false;
    }
    return true;
}

long long CMemoryFlashFile::read(void *buffer, std::size_t count)
{
    if (m_pos >= m_bytes.size())
        return 0;
    std::size_t n = std::min<std::uint64_t>(count, m_bytes.size() - m_pos);
    if (n)
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
    m_pos += n;
    m_highWater = std::max(m_highWater, m_pos);
    return (long long)n;
}

bool CMemoryFlashFile::seek(std::uint64_t offset)
{
    // Any offset is accepted, even one past the end; read then answers 0 because m_pos is at or
    // beyond the size.
    m_pos = offset;
    return true;
}
