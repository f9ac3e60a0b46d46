#include "Journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kx40::cli {

Journal::~Journal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Journal::open(const std::string &path, std::string &error)
{
    m_path = path;
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        error = "Can't write the log " + path;
        return false;
    }
    return true;
}

bool Journal::append(const std::string &text, std::string *error)
{
    const std::string line = text + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = (m_write ? m_write : ::write)(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (error)
                *error = std::strerror(errno);
            return false;
        }
        done += size_t(n);
    }
    return ::fsync(m_fd) == 0;
}

} // namespace kx40::cli
