#pragma once

// `kx40 report`: the station's records read back, filtered and summed up.
//
// Every source of records (the journals today; the shared database is the
// second one) yields the same StationRecord, so the filter, the summary and
// the three formats never know where a record came from.

#include <nlohmann/json.hpp>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kx40::cli {

// One finished job as the station wrote it (see recordLine).
struct StationRecord {
    nlohmann::ordered_json json; // the whole record, fields in their order
    std::string id;
    std::string time;            // when the job ended, "2026-12-13T06:00:00Z"
    std::time_t when = 0;        // the same, in seconds
    std::string station;
    std::optional<int> slot;
    std::string serial;
    std::string result;          // ok, failed or released
    std::string failedStep;
    std::string message;
    int attempts = 1;
};

// Records and what was skipped, or the reason nothing could be read.
struct RecordRead {
    std::vector<StationRecord> records; // in the order of their time
    std::vector<std::string> warnings;  // one per skipped line, naming file and line
    std::string error;                  // set: a source could not be read at all
};

// The station's record from one JSON line; false with the reason when the
// line is not one.
bool parseRecord(const std::string &line, StationRecord &record, std::string &why);

// Every record of the journals, in order of time.  A line that is not a
// record (a crash mid-line, a stray edit) is skipped with a warning; a record
// whose id was already read (the same journal named twice, a copy) too.  A
// journal that can't be read at all sets `error`.
RecordRead readJournals(const std::vector<std::string> &paths);

// "2026-12-13T06:00:00Z" or "2026-12-13" (its midnight), UTC.
std::optional<std::time_t> parseUtc(const std::string &text);

struct ReportFilter {
    std::optional<std::time_t> since; // time >= since
    std::optional<std::time_t> until; // time < until
    std::string station;              // empty: every station
};

std::vector<StationRecord> filterRecords(std::vector<StationRecord> records, const ReportFilter &filter);

// The three formats of the same records.
std::string reportText(const std::vector<StationRecord> &records);
std::string reportCsv(const std::vector<StationRecord> &records);
std::string reportJson(const std::vector<StationRecord> &records);

// One CSV field as RFC 4180 has it: quoted when it holds a comma, a quote, CR
// or LF, its quotes doubled.
std::string csvField(const std::string &text);

} // namespace kx40::cli
