#include "os_files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace kx40::os {

namespace {

std::wstring wide(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(), size);
    return out;
}

// errno for the Windows error of the last call.
void setErrno()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    default:
        errno = EIO;
    }
}

} // namespace

// Binary (no line-end translation) and not inherited (_O_NOINHERIT: the
// close-on-exec of Windows).
int openFile(const std::string &path, unsigned flags, unsigned mode)
{
    const std::wstring name = wide(path);
    if (name.empty()) {
        errno = path.empty() ? ENOENT : EINVAL;
        return -1;
    }
    int f = _O_BINARY | _O_NOINHERIT;
    f |= (flags & kWriteAppend) ? _O_WRONLY | _O_APPEND : _O_RDONLY;
    if (flags & kCreate)
        f |= _O_CREAT;
    if (flags & kExclusive)
        f |= _O_EXCL;
    // Windows knows only read-only or not.
    return _wopen(name.c_str(), f, (mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD);
}

bool setBlocking(int) { return true; }

int createTemporary(std::string &pathTemplate)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t at = pathTemplate.rfind("XXXXXX");
    if (at == std::string::npos || at + 6 != pathTemplate.size()) {
        errno = EINVAL;
        return -1;
    }
    unsigned long long seed = GetTickCount64() ^ (unsigned long long)GetCurrentProcessId() << 32;
    for (int attempt = 0; attempt < 100; ++attempt) {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL + (unsigned long long)counter.QuadPart;
        unsigned long long bits = seed;
        for (size_t i = 0; i < 6; ++i, bits /= 62)
            pathTemplate[at + i] = letters[bits % 62];
        const int fd = _wopen(wide(pathTemplate).c_str(), _O_BINARY | _O_NOINHERIT | _O_RDWR | _O_CREAT | _O_EXCL,
                              _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Windows files take their permissions from the folder's access list.
unsigned newFileMode() { return 0666; }
bool setFileMode(int, unsigned) { return true; }

bool syncFile(int fd) { return _commit(fd) == 0; } // FlushFileBuffers

// NTFS journals its names: nothing to sync in a folder.
bool syncFolder(const std::string &) { return true; }

bool replaceFile(const std::string &from, const std::string &to)
{
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    setErrno();
    return false;
}

bool removeFile(const std::string &path) { return _wunlink(wide(path).c_str()) == 0; }

bool truncateFile(int fd, long long size) { return _chsize_s(fd, size) == 0; }

long long readAt(int fd, void *buffer, std::size_t count, long long offset)
{
    if (_lseeki64(fd, offset, SEEK_SET) < 0)
        return -1;
    return _read(fd, buffer, unsigned(count));
}

bool lockFile(int fd)
{
    const HANDLE file = HANDLE(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    // Windows locks are mandatory on the bytes they cover: one byte far past
    // any real end, so that the lock keeps writers apart as flock does and
    // readers still read.
    OVERLAPPED beyond{};
    beyond.Offset = MAXDWORD;
    beyond.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &beyond))
        return true;
    setErrno();
    return false;
}

void waitWritable(int, int ms) { Sleep(DWORD(ms)); }

bool canWriteIn(const std::string &folder)
{
    const DWORD attributes = GetFileAttributesW(wide(folder).c_str());
    // (A folder's read-only mark does not stop new files; its access list decides.)
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

const char *kindOfFile(unsigned mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISCHR(mode))
        return "a device";
    return "an odd kind of file";
}

} // namespace kx40::os
