/*
 * Reports the user's local application-data folder, login name, host name and process id on
 * Windows. Wide strings from the Win32 calls become UTF-8 through utf8. Environment values are
 * read into a 32768-character buffer. loginName and hostName fall back to fixed text when their
 * queries fail, while userStateFolder returns an empty string.
 */
#include "os_user.h"

#include <windows.h>

#include <filesystem>
#include <string>

namespace kx40::os {

namespace {

// With length -1 the input must be NUL-terminated and the reported size includes that NUL. With an
// explicit length, no NUL is produced.
std::string utf8(const wchar_t *text, int length = -1)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length < 0)
        out.pop_back(); // the terminating NUL
    return out;
}

std::string environment(const wchar_t *name)
{
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(name, value, DWORD(std::size(value)));
    // A result at or above the buffer size means the value did not fit, and it is treated like an
    // unset variable.
    if (n == 0 || n >= std::size(value))
        return {};
    return utf8(value, int(n));
}

} // namespace

std::string userStateFolder()
{
    const std::string local = environment(L"LOCALAPPDATA");
    // A relative path is rejected the same way as a missing one.
    if (local.empty() || !std::filesystem::path(local).is_absolute())
        return {};
    return local;
}

const char *userStateVariable() { return "LOCALAPPDATA"; }

std::string loginName()
{
    wchar_t name[257];
    DWORD size = DWORD(std::size(name));
    // On success size counts the terminating NUL, so a size of 1 would be an empty name.
    if (GetUserNameW(name, &size) && size > 1)
        return utf8(name);
    if (std::string user = environment(L"USERNAME"); !user.empty())
        return user;
    return "unknown user";
}

std::string hostName()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 256];
    DWORD size = DWORD(std::size(name));
    // On success size excludes the NUL, so it serves directly as the length.
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0)
        return "localhost";
    return utf8(name, int(size));
}

long processId() { return long(GetCurrentProcessId()); }

} // namespace kx40::os
