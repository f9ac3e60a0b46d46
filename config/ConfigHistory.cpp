/*
 * Records each change of a unit's configuration as two JSON lines appended to a shared history
 * file, and reads them back. appendLine is the only path to the disk. It creates the folder when
 * missing, opens without waiting, insists on a regular file, then blocks, locks, starts a fresh
 * line after a cut-off one, writes, syncs, and truncates on failure. HistoryWriter::begin writes
 * the entry under a new id and complete writes the completion naming it. RecordedChange holds that
 * id between the two calls, and writeRecorded writes no byte until begin has succeeded.
 * readHistory pairs completions with earlier entries by id, then keeps one serial's entries.
 */
#include "ConfigHistory.h"

#include "UnitConfig.h"

#include <nlohmann/json.hpp>

#include "os_files.h"
#include "os_time.h"
#include "os_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kx40::history {

namespace {

// The count restarts whenever a write takes bytes. So 100 results in a row of 0, EINTR or EAGAIN
// end the record as failed: with EIO after a 0, else with the last errno.
constexpr int kMaxStalls = 100; // writes in a row that took nothing before giving up

std::string reason(int error) { return std::strerror(error); }

// Milliseconds since the epoch are split into whole seconds for the calendar fields and a
// remainder for the fraction. For example, 12345 ms gives seconds 12 and ".345".
std::string nowText()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = std::time_t(ms / 1000);
    const std::tm utc = os::utcTime(secs);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
    return text;
}

// Unique among processes (the pid) and threads (the counter).
std::string newId()
{
    // Static and atomic, so calls within one process never share a last part, even in the same
    // nanosecond. The first call gives 1.
    static std::atomic<unsigned> counter{0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char text[64];
    std::snprintf(text, sizeof text, "%llx-%ld-%u", static_cast<unsigned long long>(ns), os::processId(),
                  counter.fetch_add(1) + 1);
    return text;
}

// So that a new file's name survives a crash.
void syncFolder(const std::filesystem::path &folder)
{
    os::syncFolder(folder.string());
}

// Closes the file, and with it the lock, on every way out.
struct Fd {
    int fd = -1;
    // Closing the descriptor also releases the lock taken on it, so every early return lets other
    // writers in.
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// An empty result makes appendLine fail with the no-home message, and makes readHistory return an
// empty history.
std::string defaultPath()
{
    namespace fs = std::filesystem;
    const std::string state = os::userStateFolder();
    if (state.empty())
        return {};
    return (fs::path(state) / "kx40" / "history.jsonl").string();
}

// High nibble first, upper case: byte 0x4A becomes "4A", so the 16-byte image becomes 32 digits.
std::string imageToHex(const ConfigImage &image)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : image) {
        s += hex[b >> 4];
        s += hex[b & 0x0F];
    }
    return s;
}

// Either case is accepted. On a bad digit the bytes before it are already overwritten, so callers
// discard the image on false.
bool imageFromHex(const std::string &hex, ConfigImage &image)
{
    if (hex.size() != 2 * image.size())
        return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < image.size(); ++i) {
        const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        image[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool HistoryWriter::appendLine(const std::string &line, std::string &error)
{
    namespace fs = std::filesystem;
    if (m_path.empty()) {
        error = std::string("Can't record the change in the configuration history: no home folder (set ")
                    .append(os::userStateVariable())
                    .append(")");
        return false;
    }
    const std::string lead = "Can't record the change in the configuration history " + m_path + ": ";
    const fs::path folder = fs::path(m_path).parent_path();
    std::error_code ec;
    // The folder is created only when missing. Syncing its parent keeps the new folder's name
    // after a crash.
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
            error = lead + ec.message();
            return false;
        }
        syncFolder(folder.parent_path());
    }

    // Not waiting: a FIFO in its place must not hold the writer up.
    Fd file;
    bool created = false;
    file.fd = os::openFile(m_path, os::kWriteAppend);
    // An existing file is opened first, and it is created only on ENOENT. `created` is true only
    // when this call made the file, and then its folder is synced at the end.
    if (file.fd < 0 && errno == ENOENT) {
        file.fd = os::openFile(m_path, os::kWriteAppend | os::kCreate, 0644);
        created = file.fd >= 0;
    }
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        error = lead + reason(errno);
        return false;
    }
    // Anything but a regular file is refused before the lock is taken or a byte written.
    if (!S_ISREG(st.st_mode)) {
        error = lead + "not a regular file";
        return false;
    }
    if (!os::setBlocking(file.fd)) {
        error = lead + reason(errno);
        return false;
    }
    if (!os::lockFile(file.fd)) {
        error = lead + "can't lock it: " + reason(errno);
        return false;
    }

    // Under the lock: the length is ours until we let go.
    if (::fstat(file.fd, &st) != 0) {
        error = lead + reason(errno);
        return false;
    }
    // The length under the lock is where a failed write is cut back to.
    const off_t before = st.st_size;
    std::string record = line + "\n";
    if (before > 0) {
        // A line cut off by a crash stays a line of its own.
        char last = '\n';
        // The last byte is read through a second, read-only descriptor. If that open or read
        // fails, the file is taken to end with a newline.
        const int rfd = os::openFile(m_path, os::kReadOnly);
        if (rfd >= 0) {
            if (os::readAt(rfd, &last, 1, before - 1) != 1)
                last = '\n';
            ::close(rfd);
        }
        // A file ending in an unfinished line gets "\n" + line + "\n". The broken piece stays on
        // its own line, which the reader skips, and the new record is whole.
        if (last != '\n')
            record.insert(record.begin(), '\n');
    }

    size_t done = 0;
    int stalls = 0, failure = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(file.fd, record.data() + done, record.size() - done);
        if (n > 0) {
            done += size_t(n);
            stalls = 0;
        } else if ((n == 0 || errno == EINTR || errno == EAGAIN) && ++stalls < kMaxStalls) {
            continue;
        } else {
            failure = n < 0 ? errno : EIO;
            break;
        }
    }
    // Success requires the sync too. A fully written record that fails to reach the disk is
    // treated like a failed write and truncated away.
    if (!failure && !os::syncFile(file.fd))
        failure = errno;
    if (failure) {
        error = lead + reason(failure);
        // No partial line stays for the next writer to join.
        if (done > 0 && os::truncateFile(file.fd, before))
            os::syncFile(file.fd);
        return false;
    }
    // "." stands for the current folder when the path has no folder part.
    if (created)
        syncFolder(folder.empty() ? fs::path(".") : folder);
    return true;
}

bool HistoryWriter::begin(const std::string &serial, const std::string &source, const ConfigImage &before,
                          std::string &id, std::string &error)
{
    // The id reaches the caller only after the line is on the disk. On failure `id` is left as it
    // was.
    const std::string newOne = newId();
    nlohmann::ordered_json o = {{"id", newOne},
                                {"time", nowText()},
                                {"serial", serial},
                                {"source", source},
                                {"image_before", imageToHex(before)}};
    // An indent of -1 keeps the record on one line, which the line-based reader needs. `replace`
    // puts a substitute in place of invalid UTF-8 in the serial or source instead of throwing.
    if (!appendLine(o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), error))
        return false;
    id = newOne;
    return true;
}

bool HistoryWriter::complete(const std::string &id, const std::string &serial, const ConfigImage &after,
                             bool ok, const std::string &message, bool afterRead, std::string &error)
{
    nlohmann::ordered_json o = {{"id", id},
                                {"time", nowText()},
                                {"serial", serial},
                                {"result", ok ? "ok" : "failed"},
                                {"image_after", imageToHex(after)},
                                {"after_read", afterRead}};
    // The key is left out when there is no message, and the reader then gives an empty string.
    if (!message.empty())
        o["message"] = message;
    return appendLine(o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), error);
}

ReadResult readHistory(const std::string &path, const std::string &serial)
{
    ReadResult r;
    std::error_code ec;
    // A missing file, or no path at all, is an empty history with no error.
    if (path.empty() || !std::filesystem::exists(path, ec))
        return r;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        r.error = "Can't read the configuration history " + path + ": " + reason(errno);
        return r;
    }
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();

    std::map<std::string, size_t> byId;
    auto skip = [&](size_t lineNo, const char *why) {
        r.warnings.push_back(path + ":" + std::to_string(lineNo) + ": " + why + "; skipped");
    };
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const bool whole = end != std::string::npos;
        const std::string line = text.substr(at, whole ? end - at : std::string::npos);
        at = whole ? end + 1 : text.size();
        // Empty lines are counted too, so warning line numbers match the file's lines.
        ++lineNo;
        if (line.empty())
            continue;
        // Only the final piece can lack a newline, and it is a record cut off while being written.
        if (!whole) {
            skip(lineNo, "a line cut off (a crash while it was written)");
            continue;
        }
        // Parsing without exceptions marks bad JSON as discarded instead of throwing.
        const auto o = nlohmann::json::parse(line, nullptr, false);
        if (o.is_discarded() || !o.is_object() || !o.contains("id") || !o["id"].is_string()) {
            skip(lineNo, "not a history line");
            continue;
        }
        auto str = [&](const char *key) {
            return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
        };
        // Which image key is present decides the kind of line: `image_before` marks an entry and
        // `image_after` marks a completion.
        if (o.contains("image_before")) {
            Entry e;
            e.id = str("id");
            e.time = str("time");
            e.serial = str("serial");
            e.source = str("source");
            if (e.serial.empty() || !imageFromHex(str("image_before"), e.before)) {
                skip(lineNo, "an entry without a serial number or image");
                continue;
            }
            // A repeated id points at the later entry, so completions that follow attach to it.
            byId[e.id] = r.entries.size();
            r.entries.push_back(std::move(e));
        } else if (o.contains("image_after")) {
            const auto it = byId.find(str("id"));
            ConfigImage after{};
            if (it == byId.end() || !imageFromHex(str("image_after"), after)) {
                skip(lineNo, "a completion of no entry before it");
                continue;
            }
            Entry &e = r.entries[it->second];
            e.after = after;
            e.result = str("result");
            e.message = str("message");
            e.finished = str("time");
            // A missing or non-boolean `after_read` counts as true.
            e.afterRead = !o.contains("after_read") || !o["after_read"].is_boolean() || o["after_read"].get<bool>();
        } else {
            skip(lineNo, "not a history line");
        }
    }
    // Filtering comes after pairing, so every completion has already found its entry.
    if (!serial.empty()) {
        std::vector<Entry> mine;
        for (auto &e : r.entries)
            if (e.serial == serial)
                mine.push_back(std::move(e));
        r.entries = std::move(mine);
    }
    return r;
}

bool RecordedChange::begin(const std::string &serial, const std::string &source, const ConfigImage &before,
                           std::string &error)
{
    // Cleared first, so begun() stays false when begin fails and finish then does nothing.
    m_id.clear();
    m_serial = serial;
    return m_writer.begin(serial, source, before, m_id, error);
}

bool RecordedChange::finish(const ConfigImage &after, bool ok, const std::string &message, bool afterRead,
                            std::string *error)
{
    // Without a begun entry, finish returns false and leaves `error` untouched. Clearing the id
    // afterwards makes a second finish do the same.
    if (m_id.empty())
        return false;
    std::string why;
    const bool done = m_writer.complete(m_id, m_serial, after, ok, message, afterRead, why);
    m_id.clear();
    if (!done && error)
        *error = why;
    return done;
}

RecordedWrite writeRecorded(CUnitConfig &config, const std::string &serial, const std::string &source,
                            const ConfigImage &before, const std::vector<ByteWrite> &bytes, bool readBack,
                            const std::function<void(size_t)> &written, const HistoryWriter &writer)
{
    RecordedWrite r;
    // The image starts as `before` and gains each accepted byte, so after a failure it holds
    // exactly the accepted prefix.
    r.after = before;
    RecordedChange change(writer);
    if (!change.begin(serial, source, before, r.error))
        return r;
    r.recorded = true;
    r.ok = true;
    for (const ByteWrite &w : bytes) {
        // The value is stored in config.image before the write and stays there even when the write
        // fails.
        config.image[size_t(w.byte)] = w.value;
        if (!config.writeByte(uint16_t(w.byte), w.value)) {
            r.ok = false;
            r.error = config.loader.lastError();
            break;
        }
        r.after[size_t(w.byte)] = w.value;
        ++r.written;
        if (written)
            written(r.written - 1);
    }
    // The read-back runs only after a failure. On success `after` is `before` plus every byte.
    if (!r.ok && readBack) {
        // What the unit holds now, as far as it will tell; the caller's
        // image stays as the caller left it.
        const ConfigImage wanted = config.image;
        if (config.readImage()) {
            r.after = config.image;
            r.afterRead = true;
        }
        config.image = wanted;
    }
    // Passing `r.ok || r.afterRead` marks a successful write as read. `after_read` is false only
    // for a failure whose image was not read back. A completion error lands in completionError and
    // leaves `ok` unchanged.
    change.finish(r.after, r.ok, r.error, r.ok || r.afterRead, &r.completionError);
    return r;
}

} // namespace kx40::history
