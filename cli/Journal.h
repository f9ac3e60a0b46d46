#pragma once

// The station's journal: one record a line, appended and on the disk before
// the caller goes on, so a crash or a full disk never leaves half a record
// for the next one to join.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace kx40::cli {

class Journal {
public:
    using WriteFn = ssize_t (*)(int fd, const void *data, size_t size);

    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();

    // Opens `path` for appending: an existing regular file, or a new one
    // (created 0644, then its folder is synced so the new name survives a
    // crash).  Anything else (a FIFO, a device, a folder, a socket) is refused
    // without blocking.  False with a one-line reason in `error`, naming the
    // path.
    bool open(const std::string &path, std::string &error);
    bool isOpen() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }

    // Appends `line` (it must hold no line break) and "\n" as one record and
    // syncs the file.  A short write is continued, EINTR/EAGAIN retried; after
    // an error the file is cut back to its length before the record, so no
    // partial line stays, and the whole record is tried again a few times.
    // True only when the whole line is on the disk; false with the reason in
    // *error.  Records from several threads never interleave.
    bool append(const std::string &line, std::string *error = nullptr);

    // Tests: the write call to use instead of ::write.
    void setWriteFunction(WriteFn fn);

    static constexpr int kAttempts = 3; // whole-record tries before giving up

private:
    bool appendOnce(const std::string &record, std::string &error, bool &again);

    int m_fd = -1;
    std::string m_path;
    WriteFn m_write = nullptr;
    std::mutex m_mutex;
};

} // namespace kx40::cli
