/*
 * Writes a file whole or not at all by filling a hidden temporary beside it, syncing it and
 * renaming it over the target.
 */
#include "TextFile.h"

#include "os_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kx40::cli {

bool writeFileWhole(const std::string &path, const std::string &text, std::string &why, unsigned mode)
{
    namespace fs = std::filesystem;
    const fs::path target(path);
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        why = "it is a folder";
        return false;
    }
    // The temporary sits in the same folder so the rename stays within one file system; "out.csv"
    // gets ".out.csv.XXXXXX".
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string name(1, '.');
    name.append(target.filename().string()).append(".XXXXXX");
    std::string temp = (folder / name).string();
    const int fd = os::createTemporary(temp);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    if (mode == kNewFileMode)
        mode = os::newFileMode();
    bool ok = os::setFileMode(fd, mode);
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried; a write of zero bytes counts as failure, which keeps
        // the loop from spinning.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    ok = ok && os::syncFile(fd);
    // errno is saved before close() can overwrite it.
    const int failure = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || !os::replaceFile(temp, path)) {
        // The reason comes from replaceFile when everything before it succeeded, otherwise from
        // the saved failure.
        why = std::strerror(ok ? errno : failure);
        os::removeFile(temp);
        return false;
    }
    os::syncFolder(folder.string());
    return true;
}

} // namespace kx40::cli
