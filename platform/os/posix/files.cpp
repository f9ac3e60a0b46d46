/*
 * Maps the portable file calls onto POSIX system calls: every descriptor opened here gets
 * close-on-exec, opens do not wait, and each helper reports the call's success while leaving errno
 * as the system set it.
 */
#include "os_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kx40::os {

int openFile(const std::string &path, unsigned flags, unsigned mode)
{
    int f = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    f |= (flags & kWriteAppend) ? O_WRONLY | O_APPEND : O_RDONLY;
    if (flags & kCreate)
        f |= O_CREAT;
    if (flags & kExclusive)
        f |= O_EXCL;
    return ::open(path.c_str(), f, mode_t(mode));
}

bool setBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// mkostemp writes the name made into the string's own buffer, and O_CLOEXEC gives the temporary
// file the same no-inheritance rule as openFile.
int createTemporary(std::string &pathTemplate) { return ::mkostemp(pathTemplate.data(), O_CLOEXEC); }

unsigned newFileMode()
{
    // The umask can only be read by setting it, so it is set to 0 and put straight back; with a
    // umask of 022 the result is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool setFileMode(int fd, unsigned mode) { return ::fchmod(fd, mode_t(mode)) == 0; }

bool syncFile(int fd) { return ::fsync(fd) == 0; }

bool syncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A file system that cannot sync folders (EINVAL) has nothing more to give.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    // close may change errno, so the errno from fsync is saved and put back for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool replaceFile(const std::string &from, const std::string &to) { return std::rename(from.c_str(), to.c_str()) == 0; }

bool removeFile(const std::string &path) { return ::unlink(path.c_str()) == 0; }

bool truncateFile(int fd, long long size) { return ::ftruncate(fd, off_t(size)) == 0; }

long long readAt(int fd, void *buffer, std::size_t count, long long offset)
{
    return ::pread(fd, buffer, count, off_t(offset));
}

bool lockFile(int fd)
{
    int rc;
    // A signal arriving while flock waits fails it with EINTR; the wait starts again until the
    // lock is held or another error comes.
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

void waitWritable(int fd, int ms)
{
    // Only POLLOUT is asked for; readiness, a timeout or an error all simply end the wait.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, ms);
}

bool canWriteIn(const std::string &folder) { return ::access(folder.c_str(), W_OK) == 0; }

const char *kindOfFile(unsigned mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "an odd kind of file";
}

} // namespace kx40::os
