#pragma once

// Placeholder until the journal lands; same interface.
#include <string>
#include <sys/types.h>
#include <mutex>

namespace kx40::cli {

class Journal {
public:
    using WriteFn = ssize_t (*)(int fd, const void *data, size_t size);
    ~Journal();
    bool open(const std::string &path, std::string &error);
    bool isOpen() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }
    bool append(const std::string &line, std::string *error = nullptr);
    void setWriteFunction(WriteFn fn) { m_write = fn; }

private:
    int m_fd = -1;
    std::string m_path;
    WriteFn m_write = nullptr;
    std::mutex m_mutex;
};

} // namespace kx40::cli
