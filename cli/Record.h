#pragma once

// The record of one finished station job: one JSON object, one line of the
// journal.  Its field names are fixed: scripts and the database read them.

#include "Settings.h"
#include "UnitRun.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx40::cli {

// A file of the job as loaded: its path as given and the SHA-256 of the very
// bytes that were checked and are used.
struct JobFileRef {
    std::string path;
    std::string sha256; // 64 lower-case hex digits
};

// What every record of one station run shares.
struct RecordJob {
    std::optional<JobFileRef> update;
    std::optional<JobFileRef> apply;
    std::vector<Assignment> settings; // the profile's, each value as the window labels it
    bool verify = false;
    std::string station;  // host name unless named
    std::string operatorName; // login name unless named
};

// The record as one line of JSON (no line break); every text valid UTF-8.
std::string recordLine(const UnitRun &run, const RecordJob &job);

// 64 lower-case hex digits.
std::string sha256Hex(const std::vector<std::uint8_t> &bytes);
std::string sha256Hex(const std::string &bytes);

// A random (version 4) UUID in its usual text form, from the system's
// cryptographic random source.
std::string newRecordId();

// "2026-12-13T03:58:00Z".
std::string isoUtc(std::chrono::system_clock::time_point when);

// "4.8" for firmware byte 0x48; nothing for 0xFF (no firmware).
std::optional<std::string> firmwareVersion(std::uint8_t byte);

// The defaults of --station and --operator: the host name, and the name of
// the user the program runs as (from the user database, $USER only when it
// has none).
std::string hostName();
std::string loginName();

} // namespace kx40::cli
