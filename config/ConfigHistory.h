#pragma once

// The configuration history: every change of a unit's configuration image,
// whoever makes it (the window, `set`, `apply`, the station, `restore`), as
// lines of JSON appended to one file, by default
// $XDG_STATE_HOME/kx40/history.jsonl (~/.local/state/kx40/history.jsonl).
//
// A change takes two lines.  Its entry is on the disk before the first byte
// goes to the unit:
//
//   {"id":"…","time":"2025-03-04T10:15:02.123Z","serial":"KX4A0001",
//    "source":"set","image_before":"48000000010C01001721…"}
//
// and once the writing has ended a completion names the entry by its id:
//
//   {"id":"…","time":"…","serial":"KX4A0001","result":"ok",
//    "image_after":"…","after_read":true}
//
// `result` is "ok" or "failed" (then `message` says why); `image_after` is
// what the unit holds afterwards: read back from it after a failure
// (`after_read` true), or, when that failed or was not tried (the window),
// the bytes that were accepted (`after_read` false).  An entry without its completion is a
// change cut off by a crash: the unit may hold any part of it.
//
// Writers from several processes and threads append whole lines under an
// exclusive flock, each line with one write and synced before the lock is
// let go.  A line left unfinished by a crash is skipped by the reader with a
// warning; the next writer starts on a fresh line, so nothing before or after
// it is lost.  No toolkit: the window and the command line both use it.

#include "ConfigImage.h"

class CUnitConfig;

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kx40::history {

// The words of `source`.
inline constexpr const char *kSourceWindow = "window";
inline constexpr const char *kSourceSet = "set";
inline constexpr const char *kSourceApply = "apply";
inline constexpr const char *kSourceStation = "station";
inline constexpr const char *kSourceRestore = "restore";

// $XDG_STATE_HOME/kx40/history.jsonl when XDG_STATE_HOME is an absolute path,
// else $HOME/.local/state/kx40/history.jsonl; empty when there is no home.
std::string defaultPath();

// 32 upper-case hex digits, and back (false for anything else).
std::string imageToHex(const ConfigImage &image);
bool imageFromHex(const std::string &hex, ConfigImage &image);

struct Entry {
    std::string id;
    std::string time;   // UTC, ISO 8601 with milliseconds
    std::string serial;
    std::string source;
    ConfigImage before{};
    // Filled by the completion; empty while there is none.
    std::optional<ConfigImage> after;
    std::string result; // "ok", "failed"; empty without a completion
    std::string message;
    bool afterRead = true;
    std::string finished; // the completion's time
};

// Appends to a history file; each call opens, locks, writes, syncs and
// closes, so any number of writers may share the file.
class HistoryWriter {
public:
    explicit HistoryWriter(std::string path = defaultPath()) : m_path(std::move(path)) {}
    const std::string &path() const { return m_path; }

    // Records an entry before a write; its id in `id`.  False, with a one-line
    // reason naming the file, when it is not on the disk: then the unit must
    // not be written.
    bool begin(const std::string &serial, const std::string &source, const ConfigImage &before,
               std::string &id, std::string &error);

    // Completes the entry `id` once the writing has ended.
    bool complete(const std::string &id, const std::string &serial, const ConfigImage &after, bool ok,
                  const std::string &message, bool afterRead, std::string &error);

private:
    bool appendLine(const std::string &line, std::string &error);
    std::string m_path;
};

struct ReadResult {
    std::vector<Entry> entries; // in the order their entries were written
    std::vector<std::string> warnings; // one per skipped line, naming the file and line
    std::string error;                 // the file exists but can't be read
};

// Reads the whole file; a missing file is an empty history.  Only `serial`'s
// entries when it is given.
ReadResult readHistory(const std::string &path, const std::string &serial = {});

// One configuration write made safe: the entry before it, the completion
// after it.  begin() must succeed before a byte is written.
class RecordedChange {
public:
    explicit RecordedChange(HistoryWriter writer = HistoryWriter()) : m_writer(std::move(writer)) {}

    bool begin(const std::string &serial, const std::string &source, const ConfigImage &before,
               std::string &error);
    // Completion; a failure to write it is given back but changes nothing
    // about the unit's write.
    bool finish(const ConfigImage &after, bool ok, const std::string &message, bool afterRead,
                std::string *error = nullptr);
    bool begun() const { return !m_id.empty(); }

private:
    HistoryWriter m_writer;
    std::string m_id, m_serial;
};

struct ByteWrite {
    int byte;
    uint8_t value;
};

struct RecordedWrite {
    bool recorded = false; // the entry reached the disk; without it nothing was written
    bool ok = false;       // every byte was accepted
    size_t written = 0;    // bytes accepted, from the first
    ConfigImage after{};   // what the unit holds afterwards
    bool afterRead = false; // after a failure: `after` was read back from the unit
    std::string error;      // the history's reason, or the loader's text of the failed write
    std::string completionError; // the completion could not be written
};

// Writes the bytes in order to a unit held in its bootloader, stopping at the
// first failure, with the entry on the disk before the first byte and its
// completion after the last.  `before` is the unit's stored (raw) image; each
// value goes into config.image before its write.  After a failure, with
// `readBack`, the image is read back for the record (config.image is left as
// it was); without it (the window: its exchanges stay as they were) the
// record holds the bytes that were accepted, marked as not read.
// `written(i)` runs after byte i was accepted.
RecordedWrite writeRecorded(CUnitConfig &config, const std::string &serial, const std::string &source,
                            const ConfigImage &before, const std::vector<ByteWrite> &bytes, bool readBack,
                            const std::function<void(size_t)> &written = {},
                            const HistoryWriter &writer = HistoryWriter());

} // namespace kx40::history
