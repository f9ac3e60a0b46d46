// The trace: a link observer that writes each converter call of every unit
// with its time stamp, the serial number, and the bytes either way.

#include "Trace.h"

#include "SerialLink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Guards g_file and g_start and keeps lines from different unit threads whole.
std::mutex g_mutex;
FILE *g_file = nullptr;
std::chrono::steady_clock::time_point g_start;

// Printable ASCII stays as it is; CR, LF and backslash become \r, \n and \\, and any other byte
// becomes \x with two hex digits, so bytes 'O', 'K', CR and 0x06 read OK\r\x06.
std::string escaped(const void *bytes, size_t count)
{
    std::string s;
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = p[i];
        if (c == '\r')
            s += "\\r";
        else if (c == '\n')
            s += "\\n";
        else if (c == '\\')
            s += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            s += char(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

void line(const std::string &serial, const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Lines arriving after traceStop() are dropped.
    if (!g_file)
        return;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    // Seconds since traceStart() with six decimals in 11 columns, then the serial padded to 10, or
    // "?" when it is empty.
    std::fprintf(g_file, "%11.6f %-10s %s\n", t, serial.empty() ? "?" : serial.c_str(), text.c_str());
}

class TraceObserver final : public ILinkObserver {
public:
    void opened(const std::string &serial, bool ok) override
    {
        line(serial, std::string("open ") + (ok ? "ok" : "failed"));
    }
    void closed(const std::string &serial) override { line(serial, "close"); }
    void lineSet(const std::string &serial, const FTDCB &dcb, bool ok) override
    {
        const char parity[] = "NOEMS";
        line(serial, "line " + std::to_string(dcb.BaudRate) + " " + std::to_string(dcb.ByteSize) +
                         parity[dcb.Parity < 5 ? dcb.Parity : 0] + (dcb.StopBits == 2 ? "2" : "1") +
                         (ok ? "" : " (refused)"));
    }
    void bitModeSet(const std::string &serial, UCHAR mask, UCHAR mode, bool ok) override
    {
        char text[64];
        std::snprintf(text, sizeof text, "bitmode mask 0x%02X mode 0x%02X%s", mask, mode,
                      ok ? "" : " (failed)");
        line(serial, text);
    }
    void wrote(const std::string &serial, const void *bytes, DWORD count, bool ok) override
    {
        line(serial, std::string(ok ? "> " : "> (failed) ") + escaped(bytes, count));
    }
    void read(const std::string &serial, const void *bytes, DWORD got, DWORD asked,
              bool ok) override
    {
        if (!ok)
            line(serial, "< (failed)");
        else if (got < asked)
            line(serial, "< " + escaped(bytes, got) + " (time-out after " + std::to_string(got) +
                             " of " + std::to_string(asked) + ")");
        else
            line(serial, "< " + escaped(bytes, got));
    }
};

TraceObserver g_observer;

} // namespace

namespace kx40::cli {

bool traceStart(const std::string &path, std::string &error)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "Can't write the trace " + path;
        return false;
    }
    // Line buffering sends each trace line to the file when its newline is written.
    std::setvbuf(f, nullptr, _IOLBF, 0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Starting again closes the earlier trace and restarts the clock.
        if (g_file)
            std::fclose(g_file);
        g_file = f;
        g_start = std::chrono::steady_clock::now();
    }
    // The observer is set only after the file is in place, so the first calls already have
    // somewhere to go.
    CSerialLink::setObserver(&g_observer);
    return true;
}

void traceStop()
{
    // The observer is removed first; closing under the lock lets any line being written finish
    // before the file goes.
    CSerialLink::setObserver(nullptr);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_file)
        std::fclose(g_file);
    g_file = nullptr;
}

} // namespace kx40::cli
