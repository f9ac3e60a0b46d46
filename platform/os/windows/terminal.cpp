/*
 * Windows console helpers that report whether a standard stream is a console, switch on
 * escape-sequence handling for standard error, measure standard error's visible window and read
 * single input bytes with a time limit. Every function resolves its stream through handleOf, which
 * calls GetStdHandle each time, so nothing is cached between calls. readInputByte first checks a
 * console, a pipe or any other handle in its own way, and all three then share one blocking
 * ReadFile.
 */
#include "os_terminal.h"

#include <windows.h>

namespace kx40::os {

namespace {

HANDLE handleOf(Stream stream)
{
    // Any value other than In or Out selects standard error.
    return GetStdHandle(stream == Stream::In    ? STD_INPUT_HANDLE
                        : stream == Stream::Out ? STD_OUTPUT_HANDLE
                                                : STD_ERROR_HANDLE);
}

} // namespace

bool isTerminal(Stream stream)
{
    DWORD mode = 0;
    // GetConsoleMode fails on a file or pipe handle, so success is the sign of a console.
    return GetConsoleMode(handleOf(stream), &mode) != 0;
}

bool enableTerminalSequences()
{
    const HANDLE err = handleOf(Stream::Err);
    DWORD mode = 0;
    if (!GetConsoleMode(err, &mode))
        return false;
    // Already on, so SetConsoleMode is not called.
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return true;
    return SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::pair<int, int> terminalSize()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handleOf(Stream::Err), &info))
        return {80, 24};
    // srWindow is the visible part of the buffer and inclusive at both ends: Left 0 and Right 119
    // give 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    // A zero or negative span falls back to 80 by 24, the same as a failed query.
    if (columns <= 0 || rows <= 0)
        return {80, 24};
    return {columns, rows};
}

// Returns 1 with a byte in c, 0 when nothing usable arrived within ms or the byte is skipped, and
// -1 when input is missing, closed or failing.
int readInputByte(char &c, int ms)
{
    const HANDLE in = handleOf(Stream::In);
    if (in == nullptr || in == INVALID_HANDLE_VALUE)
        return -1;
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode)) {
        // The console signals on any input event; the read then waits for
        // the line (Ctrl-C ends that read).
        if (WaitForSingleObject(in, DWORD(ms)) != WAIT_OBJECT_0)
            return 0;
        INPUT_RECORD record{};
        DWORD seen = 0;
        if (PeekConsoleInputW(in, &record, 1, &seen) && seen == 1 &&
            !(record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)) {
            ReadConsoleInputW(in, &record, 1, &seen); // not a key press: drop it
            return 0;
        }
    } else if (GetFileType(in) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr))
            return -1; // the writer has gone
        if (available == 0) {
            // The wait is capped at 10 ms per call, so a caller that asked for longer polls again.
            Sleep(DWORD(ms < 10 ? ms : 10));
            return 0;
        }
    }
    DWORD n = 0;
    // Reached by a key press on a console, by a pipe with bytes waiting, or by any other handle
    // such as a file.
    if (!ReadFile(in, &c, 1, &n, nullptr))
        return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
    if (n == 0)
        return -1;
    if (c == '\r')
        return 0; // the console's line ends in CR LF: the LF ends it
    return 1;
}

} // namespace kx40::os
