#pragma once

// Files, the same way on every system: paths are UTF-8, nothing opened here
// is inherited by the programs this one starts, and "on the disk" means what
// the system can promise.  Descriptors are the C runtime's (read, write,
// close, fstat work on them everywhere).  Failures leave errno set.
#include <cstddef>
#include <string>

namespace kx40::os {

enum OpenFlags : unsigned {
    kReadOnly = 0,
    kWriteAppend = 1u << 0, // writes go to the end
    kCreate = 1u << 1,      // create when missing
    kExclusive = 1u << 2,   // with kCreate: fail when it exists
};

// Never waits for a FIFO's other end and never takes a controlling terminal;
// setBlocking() turns the wait back on for the reads and writes.  -1 on failure.
int openFile(const std::string &path, unsigned flags, unsigned mode = 0644);
bool setBlocking(int fd);

// A new file from a template ending in XXXXXX (replaced by the name made),
// open for writing.  -1 on failure.
int createTemporary(std::string &pathTemplate);

// What a new file's permissions are (0666 less the umask), and setting them.
unsigned newFileMode();
bool setFileMode(int fd, unsigned mode);

// The file's data on the disk (fsync, FlushFileBuffers).
bool syncFile(int fd);
// The names in a folder on the disk, so that a new or renamed file survives a
// crash.  True where the file system has nothing more to give.
bool syncFolder(const std::string &folder);

// `from` renamed to `to`, replacing any file there.
bool replaceFile(const std::string &from, const std::string &to);
bool removeFile(const std::string &path);
bool truncateFile(int fd, long long size);
// Reads at `offset`; moves the descriptor's own position where the system
// has no positioned read.
long long readAt(int fd, void *buffer, std::size_t count, long long offset);

// Waits for the file's exclusive lock among writers (released when it is
// closed); readers are not held up.
bool lockFile(int fd);
// Waits at most `ms` for a descriptor that took nothing (EAGAIN) to take more.
void waitWritable(int fd, int ms);

// Whether this program may create files in `folder`.
bool canWriteIn(const std::string &folder);

// "a folder", "a FIFO", ... for a file that is not a regular one (st_mode).
const char *kindOfFile(unsigned mode);

} // namespace kx40::os
