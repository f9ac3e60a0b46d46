// The trace: these FT_ functions stand in front of the converter library's
// (the program's own definitions win over the shared library's) and pass every
// call on to it, found with dlsym(RTLD_NEXT).  While a trace is open, each call
// on a converter is written with its time stamp, the serial number, and the
// bytes either way.

#include "Trace.h"
#include "d2xx.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
FILE *g_file = nullptr;
std::chrono::steady_clock::time_point g_start;
std::map<FT_HANDLE, std::string> g_serials;

template <typename Fn>
Fn real(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (!p) {
        std::fprintf(stderr, "kx40: the converter library has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(p);
}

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

void line(FT_HANDLE handle, const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_file)
        return;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    const auto it = g_serials.find(handle);
    std::fprintf(g_file, "%11.6f %-10s %s\n", t, it == g_serials.end() ? "?" : it->second.c_str(),
                 text.c_str());
}

bool tracing()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_file != nullptr;
}

} // namespace

namespace kx40::cli {

bool traceStart(const std::string &path, std::string &error)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "Can't write the trace " + path;
        return false;
    }
    std::setvbuf(f, nullptr, _IOLBF, 0);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_file)
        std::fclose(g_file);
    g_file = f;
    g_start = std::chrono::steady_clock::now();
    return true;
}

void traceStop()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_file)
        std::fclose(g_file);
    g_file = nullptr;
}

} // namespace kx40::cli

extern "C" {

FT_HANDLE FT_W32_CreateFile(const char *name, DWORD access, DWORD share, void *security, DWORD create,
                            DWORD flags, FT_HANDLE tmpl)
{
    static const auto fn = real<decltype(&FT_W32_CreateFile)>("FT_W32_CreateFile");
    FT_HANDLE h = fn(name, access, share, security, create, flags, tmpl);
    if (h != FT_W32_INVALID_HANDLE) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_serials[h] = name ? name : "";
    }
    if (tracing())
        line(h, std::string("open ") + (h == FT_W32_INVALID_HANDLE ? "failed" : "ok"));
    return h;
}

BOOL FT_W32_CloseHandle(FT_HANDLE h)
{
    static const auto fn = real<decltype(&FT_W32_CloseHandle)>("FT_W32_CloseHandle");
    if (tracing())
        line(h, "close");
    const BOOL ok = fn(h);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_serials.erase(h);
    return ok;
}

BOOL FT_W32_WriteFile(FT_HANDLE h, const void *buffer, DWORD size, DWORD *written, void *overlapped)
{
    static const auto fn = real<decltype(&FT_W32_WriteFile)>("FT_W32_WriteFile");
    const BOOL ok = fn(h, buffer, size, written, overlapped);
    if (tracing())
        line(h, std::string(ok ? "> " : "> (failed) ") +
                    escaped(buffer, ok && written ? std::min<DWORD>(*written, size) : 0));
    return ok;
}

BOOL FT_W32_ReadFile(FT_HANDLE h, void *buffer, DWORD size, DWORD *read, void *overlapped)
{
    static const auto fn = real<decltype(&FT_W32_ReadFile)>("FT_W32_ReadFile");
    const BOOL ok = fn(h, buffer, size, read, overlapped);
    if (tracing()) {
        const DWORD n = ok && read ? std::min<DWORD>(*read, size) : 0;
        if (!ok)
            line(h, "< (failed)");
        else if (n < size)
            line(h, "< " + escaped(buffer, n) + " (time-out after " + std::to_string(n) + " of " +
                        std::to_string(size) + ")");
        else
            line(h, "< " + escaped(buffer, n));
    }
    return ok;
}

BOOL FT_W32_SetCommState(FT_HANDLE h, FTDCB *dcb)
{
    static const auto fn = real<decltype(&FT_W32_SetCommState)>("FT_W32_SetCommState");
    const BOOL ok = fn(h, dcb);
    if (tracing() && dcb) {
        const char parity[] = "NOEMS";
        line(h, "line " + std::to_string(dcb->BaudRate) + " " + std::to_string(dcb->ByteSize) +
                    parity[dcb->Parity < 5 ? dcb->Parity : 0] + (dcb->StopBits == 2 ? "2" : "1") +
                    (ok ? "" : " (refused)"));
    }
    return ok;
}

FT_STATUS FT_SetBitMode(FT_HANDLE h, UCHAR mask, UCHAR mode)
{
    static const auto fn = real<decltype(&FT_SetBitMode)>("FT_SetBitMode");
    const FT_STATUS st = fn(h, mask, mode);
    if (tracing()) {
        char text[64];
        std::snprintf(text, sizeof text, "bitmode mask 0x%02X mode 0x%02X%s", mask, mode,
                      st == FT_OK ? "" : " (failed)");
        line(h, text);
    }
    return st;
}

} // extern "C"
