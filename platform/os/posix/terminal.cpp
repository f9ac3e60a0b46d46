/*
 * Answers terminal questions with isatty, the TIOCGWINSZ ioctl on the error stream, and poll on
 * standard input.
 */
#include "os_terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kx40::os {

bool isTerminal(Stream stream)
{
    return isatty(stream == Stream::In ? STDIN_FILENO : stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO);
}

// POSIX terminals take the cursor sequences as they are, so nothing has to be switched on.
bool enableTerminalSequences() { return true; }

std::pair<int, int> terminalSize()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return {80, 24};
    return {size.ws_col, size.ws_row};
}

int readInputByte(char &c, int ms)
{
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, ms);
    // A signal interrupting the poll counts as nothing read yet, so the caller may ask again.
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1); // a byte at a time: nothing past the line is taken
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    return n == 1 ? 1 : -1;
}

} // namespace kx40::os
