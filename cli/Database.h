#pragma once

// The shared PostgreSQL database of station records (libpq).
//
// A record lives in the table kx40_records: its main fields as columns, the
// whole record as JSONB, its id the primary key, so a record sent twice is
// stored once.  The tool creates the table on first use.  Every statement
// takes what comes from outside (records, report filters) as parameters,
// never as SQL text.
//
// A connection URI may hold a password: nothing here prints, logs or stores
// it.  Texts naming the database show it masked ("***").

#include "Report.h"

#include <cstddef>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kx40::cli {

inline constexpr char kRecordsTable[] = "kx40_records";

// Bounds on every exchange with the server, so no caller waits long on a
// database that has gone away.
inline constexpr int kDbConnectTimeoutS = 5;     // per address tried
inline constexpr int kDbStatementTimeoutMs = 10000; // server side, per statement
inline constexpr int kDbReportTimeoutMs = 60000;    // a report's one query over many records
inline constexpr int kDbUnackedTimeoutMs = 10000;   // TCP data left unacknowledged

// The URI with every secret (the password in its user part, and the values
// of parameters such as password= or sslpassword=) replaced by "***".
std::string maskedDbUrl(const std::string &url);

// `text` with every secret of `url` replaced by "***": libpq's own messages
// may quote pieces of the URI.
std::string withoutDbSecrets(const std::string &text, const std::string &url);

// `text` without the secrets of any connection URI among `args` (as given,
// or as --db=URI): for messages that quote the command line.
std::string withoutDbSecretsOfArgs(std::string text, const std::vector<std::string> &args);

// A connection URI libpq can read (postgresql://… or postgres://…); false
// with a reason that names it masked.
bool checkDbUrl(const std::string &url, std::string &error);

// Overwrites the secrets of a --db URI in the process's own arguments, so
// ps and /proc/PID/cmdline show it masked from then on.
void hideDbSecretsInArgs(int argc, char **argv);

// One connection, used by one thread at a time.
class RecordDatabase {
public:
    explicit RecordDatabase(std::string url, int statementTimeoutMs = kDbStatementTimeoutMs);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase &) = delete;
    RecordDatabase &operator=(const RecordDatabase &) = delete;

    const std::string &masked() const { return m_masked; }

    // Connects (bounded by the time-outs) and, for a writer, creates the
    // table and its index when they are missing.  False with the reason,
    // masked.
    bool connect(std::string &error, bool createTable = true);
    bool connected() const;
    void disconnect();

    enum class Sent {
        Stored,      // every record is in the table (new, or there already)
        Unreachable, // the connection failed or broke: nothing can be said; try again later
        Refused,     // the server refused the data (a record it cannot take)
    };
    // Stores records (each a journal line) in one statement: all or none.
    // `added` counts those that were not in the table already.
    Sent store(const std::vector<std::string> &lines, size_t &added, std::string &error);

    // The records that match the filter, in order of time; sets read.error
    // when the database cannot be read.
    void read(const ReportFilter &filter, RecordRead &read);

private:
    bool ensureTable(std::string &error);
    std::string problem(const char *what, const pg_result *result = nullptr) const;

    std::string m_url;
    std::string m_masked;
    int m_statementTimeoutMs;
    pg_conn *m_conn = nullptr;
};

// The records of a report from the database (connects, reads, disconnects).
RecordRead readDatabase(const std::string &url, const ReportFilter &filter);

// A record read back from JSONB (which keeps its keys in an order of its
// own) with its fields in the order the station writes them.
nlohmann::ordered_json inRecordOrder(const nlohmann::ordered_json &record);

} // namespace kx40::cli
