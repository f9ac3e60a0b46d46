/*
 * Reads station records from journal files of JSON lines, or from the database, and turns them
 * into a text, CSV, JSON or HTML report. readJournals checks and parses each line through
 * parseRecord, skips bad or repeated lines with a warning and sorts what is left by time.
 * filterRecords then applies the time window and station. summarize folds the records into Tally
 * counts, overall and per station, slot, firmware and hour, plus failures by step, and the text
 * and JSON writers lay those groups out. cmdReport runs these steps in that order and sends the
 * result to the console or to a file.
 */
#include "Report.h"
#include "Database.h"
#include "ReportHtml.h"
#include "TextFile.h"

#include "CliInternal.h"
#include "os_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kx40::cli {

using Json = nlohmann::ordered_json;

namespace {

// Returns an empty string when the key is missing or holds a non-string, so an absent field and an
// empty one read the same to callers.
std::string str(const Json &o, const char *key)
{
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The job's firmware: its update file by hash (as short as git's), or by
// path when the record has no hash.
std::string firmwareKey(const Json &record)
{
    const auto job = record.find("job");
    if (job == record.end() || !job->is_object())
        return "(no update)";
    const auto update = job->find("update");
    if (update == job->end() || !update->is_object())
        return "(no update)";
    const std::string sha = str(*update, "sha256");
    if (!sha.empty())
        return sha.substr(0, 12);
    const std::string path = str(*update, "path");
    // A job with no update object, and an update with neither hash nor path, all fall into the one
    // "(no update)" group.
    return path.empty() ? "(no update)" : path;
}

std::string jobFileField(const Json &record, const char *file, const char *field)
{
    const auto job = record.find("job");
    if (job == record.end() || !job->is_object())
        return {};
    const auto f = job->find(file);
    return f != job->end() && f->is_object() ? str(*f, field) : std::string();
}

// A field as CSV text: strings as they are, null as nothing, the rest as JSON.
std::string fieldText(const Json &record, const char *key)
{
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return {};
    // A number, bool, array or object is written as compact JSON, so attempts 2 becomes "2".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Counts of one group of records.
struct Tally {
    // firstPass counts only ok results reached in at most one attempt, so it never exceeds ok.
    size_t ok = 0, failed = 0, released = 0, firstPass = 0;

    void add(const StationRecord &r)
    {
        if (r.result == "ok") {
            ++ok;
            // The bool adds 0 or 1; attempts is at least 1 after parseRecord, so only a
            // first-attempt success counts.
            firstPass += r.attempts <= 1;
        } else if (r.result == "failed") {
            ++failed;
        } else {
            // parseRecord admits only ok, failed and released, so this branch counts released
            // units.
            ++released;
        }
    }
    size_t jobs() const { return ok + failed; } // released units had no job run
    size_t units() const { return ok + failed + released; }
};

// Returns nullopt when there are no jobs, so percent prints "-" and tallyJson writes null instead
// of dividing by zero.
std::optional<double> ratio(size_t part, size_t whole)
{
    if (whole == 0)
        return std::nullopt;
    return double(part) / double(whole);
}

// For 7 of 8 the ratio is 0.875, printed as "87.5%".
std::string percent(size_t part, size_t whole)
{
    const auto r = ratio(part, whole);
    if (!r)
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", *r * 100);
    return text;
}

// A record without a slot shows as "-".
std::string slotName(const std::optional<int> &slot) { return slot ? std::to_string(*slot) : "-"; }

// "2026-12-13T06" → the hour the record ended in.
std::string hourOf(const StationRecord &r) { return r.time.substr(0, 13) + ":00Z"; }

// std::map keeps every group sorted by key; the fixed-width hour keys therefore come out in time
// order. failures points into the vector given to summarize and is valid only while that vector
// lives.
struct Summary {
    Tally all;
    std::map<std::string, Tally> byStation, byFirmware, byHour;
    std::map<std::optional<int>, Tally> bySlot; // no slot first
    std::map<std::string, size_t> byStep;       // failures at each step
    std::vector<const StationRecord *> failures;
};

// Each record counts once in all and once in each grouping; failures keep the order of the input.
Summary summarize(const std::vector<StationRecord> &records)
{
    Summary s;
    for (const auto &r : records) {
        s.all.add(r);
        s.byStation[r.station].add(r);
        s.bySlot[r.slot].add(r);
        s.byFirmware[firmwareKey(r.json)].add(r);
        s.byHour[hourOf(r)].add(r);
        if (r.result == "failed") {
            // A failure with no failed_step is counted under "(none)".
            ++s.byStep[r.failedStep.empty() ? "(none)" : r.failedStep];
            s.failures.push_back(&r);
        }
    }
    return s;
}

// Columns padded to their widest cell, two spaces apart, indented.
std::string table(const std::vector<std::vector<std::string>> &rows)
{
    // width[i] becomes the widest cell of column i across all rows, and rows may have different
    // lengths.
    std::vector<size_t> width;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // The resize sits inside the loop so that a row longer than any earlier one grows
            // width before it is indexed.
            width.resize(std::max(width.size(), row.size()));
            width[i] = std::max(width[i], row[i].size());
        }
    std::string text;
    for (const auto &row : rows) {
        // The leading space plus each cell's own leading space gives a two-space indent. With a
        // width of 4, cell "ab" is followed by 3 pad spaces and then " c", so the columns end up
        // two spaces apart.
        std::string line = " ";
        for (size_t i = 0; i < row.size(); ++i) {
            line += " " + row[i];
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 1, ' ');
        }
        text += trimEnd(line) + "\n";
    }
    return text;
}

// First-pass and final yield are both divided by jobs(), not units(), so released units do not
// lower either figure.
std::vector<std::string> tallyCells(const std::string &name, const Tally &t)
{
    return {name, std::to_string(t.ok), std::to_string(t.failed), std::to_string(t.released),
            percent(t.firstPass, t.jobs()), percent(t.ok, t.jobs())};
}

// Five headings, in the order tallyCells writes the cells after the group's name.
const std::vector<std::string> kTallyHead{"OK", "FAILED", "RELEASED", "FIRST-PASS", "YIELD"};

// name turns a map key into the first cell's text; the header row is head followed by kTallyHead.
template <typename Map, typename Name>
std::string tallyTable(const char *head, const Map &map, Name name)
{
    std::vector<std::vector<std::string>> rows{{head}};
    rows[0].insert(rows[0].end(), kTallyHead.begin(), kTallyHead.end());
    for (const auto &[key, t] : map)
        rows.push_back(tallyCells(name(key), t));
    return table(rows);
}

// Yields are rounded to four decimals, so 2 of 3 gives 0.6667; a group with no jobs gets null.
Json tallyJson(const Tally &t)
{
    auto yield = [](const std::optional<double> &r) { return r ? Json(std::round(*r * 10000) / 10000) : Json(); };
    return {{"ok", t.ok},
            {"failed", t.failed},
            {"released", t.released},
            {"first_pass_ok", t.firstPass},
            {"first_pass_yield", yield(ratio(t.firstPass, t.jobs()))},
            {"final_yield", yield(ratio(t.ok, t.jobs()))}};
}

std::string errnoText(int e) { return std::strerror(e); }

} // namespace

// The length picks the shape: 10 characters for a date at midnight (hour, minute and second stay
// 0), or 20 for a full time. %n stores how many characters sscanf consumed, and that count must
// equal the length, so trailing text is refused.
std::optional<std::time_t> parseUtc(const std::string &text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    const bool dateOnly = text.size() == 10;
    if (dateOnly) {
        if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
            return std::nullopt;
    } else if (text.size() != 20 ||
               std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
               used != 20) {
        return std::nullopt;
    }
    // The separators sit at positions 4, 7, 10, 13, 16 and 19; a date-only text reaches just 4 and
    // 7. Every other position must be a digit.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digitPlace = !(i == 4 || i == 7 || i == 10 || i == 13 || i == 16 || i == 19);
        if (digitPlace && (c < '0' || c > '9'))
            return std::nullopt; // "%d" took a sign or a space
    }
    // Zeroed so that fields not set below hold no garbage when the conversion reads them.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // The conversion normalises tm in place, which is why the check below compares tm with what
    // was parsed.
    const std::time_t t = os::utcToTime(tm);
    // timegm carries 2026-02-30 into March: such a date is not one.
    if (tm.tm_year != y - 1900 || tm.tm_mon != mo - 1 || tm.tm_mday != d || tm.tm_hour != h || tm.tm_min != mi ||
        tm.tm_sec != s)
        return std::nullopt;
    return t;
}

// Parsing with exceptions off and no callback turns malformed JSON into a discarded value instead
// of a throw.
bool parseRecord(const std::string &line, StationRecord &record, std::string &why)
{
    Json o = Json::parse(line, nullptr, false);
    if (o.is_discarded() || !o.is_object()) {
        why = "not a JSON object";
        return false;
    }
    // The record is filled in a local copy, so the caller's record is left unchanged when the line
    // is refused.
    StationRecord r;
    r.id = str(o, "id");
    r.time = str(o, "time");
    r.result = str(o, "result");
    const auto when = parseUtc(r.time);
    // A record needs an id, a time in parseUtc's full or date-only shape, and one of the three
    // results.
    if (r.id.empty() || !when || (r.result != "ok" && r.result != "failed" && r.result != "released")) {
        why = "not a station record (no id, time or result)";
        return false;
    }
    r.when = *when;
    r.station = str(o, "station");
    r.serial = str(o, "serial");
    r.failedStep = str(o, "failed_step");
    r.message = str(o, "message");
    if (const auto it = o.find("slot"); it != o.end() && it->is_number_integer())
        r.slot = it->get<int>();
    if (const auto it = o.find("attempts"); it != o.end() && it->is_number_integer())
        r.attempts = std::max(1, it->get<int>());
    // The whole object is kept, so CSV and JSON output can show fields not copied above.
    r.json = std::move(o);
    record = std::move(r);
    return true;
}

// A single id set spans all the paths, so a record repeated in a second file is caught too. The
// first unreadable file stops the read with error set, and cmdReport then writes nothing.
RecordRead readJournals(const std::vector<std::string> &paths)
{
    RecordRead read;
    std::set<std::string> ids;
    for (const auto &path : paths) {
        std::error_code ec;
        // Passing ec keeps a failed check from throwing; a path that can't be examined goes on to
        // the open below.
        if (std::filesystem::is_directory(path, ec)) {
            read.error = "Can't read the journal " + path + ": it is a folder";
            return read;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            read.error = "Can't read the journal " + path + ": " + errnoText(errno);
            return read;
        }
        std::ostringstream all;
        all << in.rdbuf();
        // bad() catches a read error partway through the file, after the open succeeded.
        if (in.bad()) {
            read.error = "Can't read the journal " + path + ": " + errnoText(errno);
            return read;
        }
        const std::string text = all.str();
        auto skip = [&](size_t lineNo, const std::string &why) {
            read.warnings.push_back(path + ":" + std::to_string(lineNo) + ": " + why + "; skipped");
        };
        size_t lineNo = 0;
        // lineNo counts every line, empty ones included, so a warning's line number matches the
        // file.
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const bool whole = end != std::string::npos;
            const std::string line = text.substr(at, whole ? end - at : std::string::npos);
            // A final piece with no '\n' moves at to the end, which ends the loop.
            at = whole ? end + 1 : text.size();
            ++lineNo;
            // Blank lines, including the empty piece after a final '\n', are skipped without a
            // warning.
            if (line.empty())
                continue;
            // The journal writes a record and its line end at once: a line
            // without one is a record a crash cut off.
            if (!whole) {
                skip(lineNo, "a line cut off (a crash while it was written)");
                continue;
            }
            StationRecord r;
            std::string why;
            if (!parseRecord(line, r, why)) {
                skip(lineNo, why);
                continue;
            }
            // The first record with an id wins; later ones with the same id are skipped with a
            // warning.
            if (!ids.insert(r.id).second) {
                skip(lineNo, "record " + r.id + " was already read");
                continue;
            }
            read.records.push_back(std::move(r));
        }
    }
    // The sort is stable, so records with the same second keep their file order and the order of
    // the paths.
    std::stable_sort(read.records.begin(), read.records.end(),
                     [](const StationRecord &a, const StationRecord &b) { return a.when < b.when; });
    return read;
}

// since is inclusive, until is exclusive, and the station must match exactly, case included.
std::vector<StationRecord> filterRecords(std::vector<StationRecord> records, const ReportFilter &filter)
{
    std::erase_if(records, [&](const StationRecord &r) {
        return (filter.since && r.when < *filter.since) || (filter.until && r.when >= *filter.until) ||
               (!filter.station.empty() && r.station != filter.station);
    });
    return records;
}

// For example, 5" disk holds a quote and becomes "5"" disk", while plain text is returned
// unquoted.
std::string csvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The columns are fixed. The four update and apply columns come from the nested job object; every
// other column is the record's top-level field of that name, empty when it is missing.
std::string reportCsv(const std::vector<StationRecord> &records)
{
    static const char *const kColumns[] = {
        "id",          "time",           "started",         "station",       "slot",
        "location",    "operator",       "tool_version",    "serial",        "result",
        "failed_step", "message",        "attempts",        "firmware_before", "firmware_after",
        "update_path", "update_sha256",  "apply_path",      "apply_sha256",  "duration_s",
    };
    std::string text;
    auto row = [&](const std::vector<std::string> &cells) {
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i)
                text += ',';
            text += csvField(cells[i]);
        }
        text += "\r\n"; // RFC 4180's line end
    };
    // The header row is the column names, passed through the same quoting.
    row({std::begin(kColumns), std::end(kColumns)});
    for (const auto &r : records) {
        std::vector<std::string> cells;
        for (const char *column : kColumns) {
            const std::string c = column;
            if (c == "update_path")
                cells.push_back(jobFileField(r.json, "update", "path"));
            else if (c == "update_sha256")
                cells.push_back(jobFileField(r.json, "update", "sha256"));
            else if (c == "apply_path")
                cells.push_back(jobFileField(r.json, "apply", "path"));
            else if (c == "apply_sha256")
                cells.push_back(jobFileField(r.json, "apply", "sha256"));
            else
                cells.push_back(fieldText(r.json, column));
        }
        row(cells);
    }
    return text;
}

// The first and last records give the period, which assumes the records are in time order as
// readJournals returns them.
std::string reportText(const std::vector<StationRecord> &records)
{
    const Summary s = summarize(records);
    std::ostringstream text;
    if (records.empty()) {
        text << "No records\n";
        return text.str();
    }
    text << "Records from " << records.front().time << " to " << records.back().time << "\n";
    text << "Units done: " << s.all.units() << " (" << s.all.ok << " ok, " << s.all.failed << " failed, "
         << s.all.released << " released untouched)\n";
    // The yields use jobs() as the denominator, so the "of" count excludes released units.
    text << "First-pass yield: " << percent(s.all.firstPass, s.all.jobs()) << " (" << s.all.firstPass << " of "
         << s.all.jobs() << " ok at the first attempt)\n";
    text << "Final yield: " << percent(s.all.ok, s.all.jobs()) << " (" << s.all.ok << " of " << s.all.jobs()
         << " ok)\n";

    text << "\nBy station\n" << tallyTable("STATION", s.byStation, [](const std::string &k) { return k; });
    // slotName shows the group without a slot as "-"; it sorts first.
    text << "\nBy slot\n" << tallyTable("SLOT", s.bySlot, slotName);
    text << "\nBy firmware\n" << tallyTable("FIRMWARE", s.byFirmware, [](const std::string &k) { return k; });

    text << "\nFailures by step\n";
    if (s.byStep.empty()) {
        text << "  none\n";
    } else {
        std::vector<std::vector<std::string>> rows{{"STEP", "FAILURES"}};
        for (const auto &[step, n] : s.byStep)
            rows.push_back({step, std::to_string(n)});
        text << table(rows);
    }

    text << "\nUnits per hour\n";
    // UNITS includes released units, unlike the yield figures.
    std::vector<std::vector<std::string>> hours{{"HOUR", "UNITS", "OK", "FAILED", "RELEASED"}};
    for (const auto &[hour, t] : s.byHour)
        hours.push_back({hour, std::to_string(t.units()), std::to_string(t.ok), std::to_string(t.failed),
                         std::to_string(t.released)});
    text << table(hours);

    text << "\nFailures\n";
    if (s.failures.empty()) {
        text << "  none\n";
    } else {
        // Failures are listed in input order, with slot shown through slotName.
        std::vector<std::vector<std::string>> rows{{"TIME", "STATION", "SLOT", "SERIAL", "STEP", "MESSAGE"}};
        for (const auto *r : s.failures)
            rows.push_back({r->time, r->station, slotName(r->slot), r->serial, r->failedStep, r->message});
        text << table(rows);
    }
    return text.str();
}

// "records" holds each record's original JSON unchanged; "summary" holds the same figures as
// reportText, with ratios as rounded numbers or null.
std::string reportJson(const std::vector<StationRecord> &records)
{
    const Summary s = summarize(records);
    Json list = Json::array();
    for (const auto &r : records)
        list.push_back(r.json);
    // units is set first so it leads the ordered object; update then appends the tally fields
    // after it.
    Json summary = {{"units", s.all.units()}};
    summary.update(tallyJson(s.all));
    // from and to are null when there are no records; reportHtml relies on from being a string
    // only when records exist.
    summary["from"] = records.empty() ? Json() : Json(records.front().time);
    summary["to"] = records.empty() ? Json() : Json(records.back().time);
    // Each group becomes an object with its key field first, followed by the tally fields.
    auto grouped = [](const char *key, const auto &map, auto name) {
        Json a = Json::array();
        for (const auto &[k, t] : map) {
            Json o = {{key, name(k)}};
            o.update(tallyJson(t));
            a.push_back(o);
        }
        return a;
    };
    auto same = [](const std::string &k) { return Json(k); };
    summary["by_station"] = grouped("station", s.byStation, same);
    // The group with no slot is written with slot null.
    summary["by_slot"] = grouped("slot", s.bySlot, [](const std::optional<int> &k) { return k ? Json(*k) : Json(); });
    summary["by_firmware"] = grouped("firmware", s.byFirmware, same);
    Json steps = Json::array();
    for (const auto &[step, n] : s.byStep)
        steps.push_back({{"step", step}, {"failures", n}});
    summary["by_failed_step"] = steps;
    Json hours = Json::array();
    for (const auto &[hour, t] : s.byHour)
        hours.push_back({{"hour", hour}, {"units", t.units()}, {"ok", t.ok}, {"failed", t.failed},
                         {"released", t.released}});
    summary["per_hour"] = hours;
    Json failures = Json::array();
    for (const auto *r : s.failures)
        failures.push_back({{"id", r->id},
                            {"time", r->time},
                            {"station", r->station},
                            {"slot", r->slot ? Json(*r->slot) : Json()},
                            {"serial", r->serial},
                            {"failed_step", r->failedStep},
                            {"message", r->message}});
    summary["failures"] = failures;
    // The output is indented by two spaces and ends with a newline.
    return Json{{"records", list}, {"summary", summary}}.dump(2) + "\n";
}

// The loop runs since and until through one parse and one error message; a bound left empty stays
// unset and filters nothing.
int cmdReport(Console &con, const ReportOptions &options)
{
    ReportFilter filter;
    filter.station = options.station;
    for (auto [text, bound] : {std::pair{&options.since, &filter.since}, std::pair{&options.until, &filter.until}}) {
        if (text->empty())
            continue;
        *bound = parseUtc(*text);
        if (!*bound) {
            con.err("\"" + *text + "\" is not a UTC time: write 2026-12-13T06:00:00Z or 2026-12-13");
            return kExitUsage;
        }
    }
    // until must be strictly after since; equal bounds would select nothing and are refused.
    if (filter.since && filter.until && *filter.until <= *filter.since) {
        con.err("--until " + options.until + " is not after --since " + options.since);
        return kExitUsage;
    }

    // At least one source is needed; when a database URL is given, the journals are not read.
    if (options.journals.empty() && options.db.empty()) {
        con.err("JOURNAL is required: name the station journals to read, or --db URL");
        return kExitUsage;
    }
    // The one place records come in: the journals, or the database with the
    // same filter in its query (the filter below then changes nothing).
    const RecordRead read = options.db.empty() ? readJournals(options.journals) : readDatabase(options.db, filter);
    // A source that could not be read stops the command before any output.
    if (!read.error.empty()) {
        con.err(read.error + "; no report written");
        return kExitUsage;
    }
    // Warnings go to the error stream and do not stop the report.
    for (const auto &w : read.warnings)
        con.err("Warning: " + w);

    const auto records = filterRecords(read.records, filter);
    std::string text;
    // Any format other than csv, json or html produces the text report.
    if (options.format == "csv")
        text = reportCsv(records);
    else if (options.format == "json")
        text = reportJson(records);
    else if (options.format == "html")
        text = reportHtml(records);
    else
        text = reportText(records);

    // Without an output path, the report goes to the console.
    if (options.output.empty()) {
        con.out(text);
        return kExitOk;
    }
    std::string error;
    if (!writeFileWhole(options.output, text, error)) {
        con.err("Can't write the report to " + options.output + ": " + error);
        return kExitUsage;
    }
    return kExitOk;
}

} // namespace kx40::cli
