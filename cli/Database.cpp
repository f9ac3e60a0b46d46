/*
 * Stores station records in PostgreSQL through libpq, reads them back for reports, and keeps a
 * connection URI's secrets out of every text it makes. secretSpans finds the passwords in a URI;
 * maskedDbUrl, withoutDbSecrets and hideDbSecretsInArgs build on it to mask them in the URI
 * itself, in libpq's messages and in the process's arguments. RecordDatabase holds one connection:
 * connect sets its bounds and statement time-out and, for a writer, makes sure the table exists;
 * store then sends a batch as one JSON array parameter, and read runs the filtered query and
 * parses each row. readDatabase checks, connects without creating the table, and reads;
 * inRecordOrder puts each record's keys back in station order, since JSONB reorders them.
 */
#include "Database.h"


#include <libpq-fe.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <memory>
#include <utility>

namespace kx40::cli {

using Json = nlohmann::ordered_json;

namespace {

// Put in place of each secret; being three characters long, it can make the masked URI longer than
// the original when a secret has only one or two characters, which hideDbSecretsInArgs must
// handle.
constexpr char kMask[] = "***";

// libpq's messages end in a line break and may span lines.
std::string trimmed(const std::string &text)
{
    // Turns each run of blanks, tabs and line breaks into one space, drops the ones in front (out
    // still empty) and the trailing one: "bad\n  host\n" becomes "bad host".
    std::string out;
    for (const char c : text) {
        const bool space = c == '\n' || c == '\t' || c == '\r' || c == ' ';
        if (!space)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Where the URI's scheme ends; npos when it is not a PostgreSQL URI.
size_t afterScheme(const std::string &url)
{
    for (const char *scheme : {"postgresql://", "postgres://"})
        if (startsWith(url, scheme))
            return std::strlen(scheme);
    return std::string::npos;
}

// The spans (start, length) of the URI's secrets, found the way libpq finds
// them: the password after the first ':' of the user part, which ends at the
// first '@' met before any '/'; and the value of every query parameter whose
// name holds "password" (password, sslpassword).
std::vector<std::pair<size_t, size_t>> secretSpans(const std::string &url)
{
    std::vector<std::pair<size_t, size_t>> spans;
    const size_t start = afterScheme(url);
    if (start == std::string::npos)
        return spans;
    const size_t userEnd = url.find_first_of("@/", start);
    if (userEnd != std::string::npos && url[userEnd] == '@') {
        const size_t colon = url.find(':', start);
        // colon < userEnd also rejects npos and a ':' in the host; colon + 1 < userEnd skips an
        // empty password as in "u:@h". In the example the colon is at 14, giving the span (15, 1),
        // "p".
        if (colon < userEnd && colon + 1 < userEnd)
            spans.emplace_back(colon + 1, userEnd - colon - 1);
    }
    // The query is searched for only after the user part, so a '?' inside a password is not taken
    // as its start.
    const size_t query = url.find('?', userEnd == std::string::npos ? start : userEnd);
    // `at` is at '?' or '&'; a parameter runs to the next '&' or the end, and its '=' counts only
    // inside it. The key is lowercased, so "sslPassword=abc" in "?sslPassword=abc&x=1" gives the
    // span of "abc".
    for (size_t at = query; at != std::string::npos && at < url.size();) {
        const size_t from = at + 1;
        const size_t end = std::min(url.find('&', from), url.size());
        const size_t eq = url.find('=', from);
        if (eq < end) {
            std::string key = url.substr(from, eq - from);
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            if (key.find("password") != std::string::npos && eq + 1 < end)
                spans.emplace_back(eq + 1, end - eq - 1);
        }
        at = end < url.size() ? end : std::string::npos;
    }
    return spans;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    // -1 for anything but a hex digit, so decoded leaves a malformed escape as it stands.
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A secret as libpq takes it (percent-decoding), for messages that quote it
// decoded.
std::string decoded(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two hex digits after the '%': "%41" becomes 'A' (4 * 16 + 1 = 65), while
        // a trailing "%4" is copied unchanged.
        if (raw[i] == '%' && i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
            out += char(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

void replaceAll(std::string &text, const std::string &what, const std::string &with)
{
    if (what.empty())
        return;
    // The search resumes after the inserted text, so a replacement that contains `what` is not
    // matched again and the loop ends.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Result owns a PGresult and frees it with PQclear on every return path.
struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string sqlState(const PGresult *r)
{
    // A null result (libpq out of memory) gives "", which matches no SQLSTATE tested below.
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

// The table's columns are the record's main fields, taken from the JSONB by
// the server itself so that column and record always agree.  `seq` keeps the
// order records arrived in (a station's journal order), `stored` when.
constexpr char kCreateTable[] = R"(CREATE TABLE IF NOT EXISTS kx40_records (
    id uuid PRIMARY KEY,
    time timestamptz NOT NULL,
    started timestamptz,
    station text,
    slot integer,
    location text,
    operator text,
    serial text,
    result text NOT NULL,
    failed_step text,
    message text,
    attempts integer,
    firmware_before text,
    firmware_after text,
    update_sha256 text,
    apply_sha256 text,
    duration_s double precision,
    record jsonb NOT NULL,
    seq bigint GENERATED ALWAYS AS IDENTITY,
    stored timestamptz NOT NULL DEFAULT now()
))";

// The index's columns match the ORDER BY of the report's query.
constexpr char kCreateIndex[] = "CREATE INDEX IF NOT EXISTS kx40_records_time ON kx40_records (time, seq)";

// to_regclass yields null rather than an error for a missing table, so the check needs no right to
// create anything.
constexpr char kTableExists[] = "SELECT to_regclass('kx40_records') IS NOT NULL";

// $1: a JSON array of records.
constexpr char kInsert[] = R"(INSERT INTO kx40_records (id, time, started, station, slot, location, operator,
    serial, result, failed_step, message, attempts, firmware_before, firmware_after, update_sha256,
    apply_sha256, duration_s, record)
SELECT (r->>'id')::uuid, (r->>'time')::timestamptz, (r->>'started')::timestamptz, r->>'station',
    (r->>'slot')::integer, r->>'location', r->>'operator', r->>'serial', r->>'result', r->>'failed_step',
    r->>'message', (r->>'attempts')::integer, r->>'firmware_before', r->>'firmware_after',
    r#>>'{job,update,sha256}', r#>>'{job,apply,sha256}', (r->>'duration_s')::double precision, r
FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS a(r, n)
ORDER BY n
ON CONFLICT (id) DO NOTHING)";

// $1, $2: the report's time bounds, $3 its station; null: open.
constexpr char kSelect[] = R"(SELECT record::text FROM kx40_records
WHERE ($1::timestamptz IS NULL OR time >= $1::timestamptz)
  AND ($2::timestamptz IS NULL OR time < $2::timestamptz)
  AND ($3::text IS NULL OR station = $3::text)
ORDER BY time, seq)";

} // namespace

std::string maskedDbUrl(const std::string &url)
{
    std::string masked = url;
    const auto spans = secretSpans(url);
    // Spans are replaced from the last backward so the earlier spans' offsets stay valid as
    // lengths change.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
        masked.replace(it->first, it->second, kMask);
    return masked;
}

std::string withoutDbSecrets(const std::string &text, const std::string &url)
{
    std::string out = text;
    // The whole URI first, as a message may quote it; then each secret alone, both as written and
    // percent-decoded, since libpq may quote it either way.
    replaceAll(out, url, maskedDbUrl(url));
    for (const auto &[at, length] : secretSpans(url)) {
        const std::string raw = url.substr(at, length);
        for (const std::string &secret : {raw, decoded(raw)}) {
            // A short secret is masked where a message quotes a piece of
            // the URI; a longer one wherever it stands.
            if (secret.size() >= 4) {
                replaceAll(out, secret, kMask);
                continue;
            }
            // Walks quoted pieces pair by pair; one that holds the short secret is replaced whole
            // by the mask.
            for (size_t open = out.find('"'); open != std::string::npos;) {
                const size_t close = out.find('"', open + 1);
                if (close == std::string::npos)
                    break;
                if (out.substr(open + 1, close - open - 1).find(secret) != std::string::npos) {
                    out.replace(open + 1, close - open - 1, kMask);
                    // After the replacement the closing quote sits at open + 4, so the search goes
                    // on from open + 5, just past it.
                    open = out.find('"', open + std::strlen(kMask) + 2);
                } else {
                    open = out.find('"', close + 1);
                }
            }
        }
    }
    return out;
}

std::string withoutDbSecretsOfArgs(std::string text, const std::vector<std::string> &args)
{
    // An argument that is no PostgreSQL URI has no spans and masks to itself, so only a URI's
    // secrets change the text.
    for (const auto &arg : args)
        text = withoutDbSecrets(text, startsWith(arg, "--db=") ? arg.substr(5) : arg);
    return text;
}

bool checkDbUrl(const std::string &url, std::string &error)
{
    if (afterScheme(url) == std::string::npos) {
        // Not echoed: a key=value string may hold a password.
        error = "--db takes a PostgreSQL connection URI: postgresql://USER@HOST/DATABASE";
        return false;
    }
    char *why = nullptr;
    // PQconninfoParse reads the URI without connecting; its reason string belongs to libpq and is
    // freed with PQfreemem.
    PQconninfoOption *options = PQconninfoParse(url.c_str(), &why);
    if (!options) {
        std::string reason = why ? why : "out of memory";
        PQfreemem(why);
        error = "--db " + maskedDbUrl(url) + " is not a PostgreSQL connection URI: " +
                withoutDbSecrets(trimmed(reason), url);
        return false;
    }
    PQconninfoFree(options);
    return true;
}


void hideDbSecretsInArgs(int argc, char **argv)
{
    // argv[0] is skipped; "--db URI" takes the next argument as its value and skips over it.
    for (int i = 1; i < argc; ++i) {
        char *value = nullptr;
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc)
            value = argv[++i];
        else if (std::strncmp(argv[i], "--db=", 5) == 0)
            value = argv[i] + 5;
        if (!value)
            continue;
        const std::string url = value;
        const auto spans = secretSpans(url);
        if (spans.empty())
            continue;
        const std::string masked = maskedDbUrl(url);
        // A masked URI no longer than the original is written in place and the rest zeroed, so no
        // tail of the old secret stays after the terminator: "u:secret@h" becomes "u:***@h". A
        // longer one cannot fit, so each secret byte becomes '*' instead.
        if (masked.size() <= url.size()) {
            std::memcpy(value, masked.c_str(), masked.size());
            std::memset(value + masked.size(), 0, url.size() - masked.size());
        } else {
            for (const auto &[at, length] : spans)
                std::memset(value + at, '*', length);
        }
    }
}

// The masked form is worked out once and used in every message.
RecordDatabase::RecordDatabase(std::string url, int statementTimeoutMs)
    : m_url(std::move(url)), m_masked(maskedDbUrl(m_url)), m_statementTimeoutMs(statementTimeoutMs)
{
}

RecordDatabase::~RecordDatabase() { disconnect(); }

// A connection that broke after connecting reports false here, though m_conn is still set.
bool RecordDatabase::connected() const { return m_conn && PQstatus(m_conn) == CONNECTION_OK; }

void RecordDatabase::disconnect()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

std::string RecordDatabase::problem(const char *what, const pg_result *result) const
{
    // A statement's own words, without the SQL text libpq adds.
    const char *primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    // The statement's primary message first, then the connection's message; with no connection
    // object at all, out of memory.
    std::string reason = primary ? primary : m_conn ? PQerrorMessage(m_conn) : "out of memory";
    reason = trimmed(reason);
    if (reason.empty())
        reason = "no reason given";
    return std::string(what).append(" ").append(m_masked).append(": ").append(withoutDbSecrets(reason, m_url));
}

bool RecordDatabase::connect(std::string &error, bool createTable)
{
    disconnect();
    const std::string connectTimeout = std::to_string(kDbConnectTimeoutS);
    const std::string unacked = std::to_string(kDbUnackedTimeoutMs);
    // Keywords after "dbname" (the URI) override the URI's: the bounds
    // always hold.  The ones before are defaults the URI may change.
    const char *keys[] = {"application_name", "client_encoding", "dbname", "connect_timeout", "tcp_user_timeout",
                          "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count", nullptr};
    const char *values[] = {"kx40", "UTF8", m_url.c_str(), connectTimeout.c_str(), unacked.c_str(),
                            "1", "10", "5", "2", nullptr};
    // The last argument makes libpq read the "dbname" value as a whole connection URI, which is
    // what lets later keywords override it.
    m_conn = PQconnectdbParams(keys, values, 1);
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        error = problem("can't reach");
        disconnect();
        return false;
    }
    // A session setting in milliseconds that holds for every later statement: 10000 for a writer,
    // 60000 for a report.
    const std::string timeout = "SET statement_timeout = " + std::to_string(m_statementTimeoutMs);
    Result set(PQexecParams(m_conn, timeout.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
        error = problem("can't set the time-out on", set.get());
        disconnect();
        return false;
    }
    // Readers pass false, so a report never creates the table.
    if (createTable && !ensureTable(error)) {
        disconnect();
        return false;
    }
    return true;
}

bool RecordDatabase::ensureTable(std::string &error)
{
    // A one-row boolean comes back as the text "t" for true.
    auto exists = [&] {
        Result r(PQexecParams(m_conn, kTableExists, 0, nullptr, nullptr, nullptr, nullptr, 0));
        return PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1 &&
               std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
    };
    // A user that may only write rows need not be allowed to create tables.
    if (exists())
        return true;
    // Table first, then its index, which needs the table.
    for (const char *statement : {kCreateTable, kCreateIndex}) {
        Result r(PQexecParams(m_conn, statement, 0, nullptr, nullptr, nullptr, nullptr, 0));
        if (PQresultStatus(r.get()) == PGRES_COMMAND_OK)
            continue;
        // Two stations creating it at once: one of them loses the race.
        const std::string state = sqlState(r.get());
        // 23505 and 42P07 are what a concurrent creation may raise; they count as success only
        // when the table now exists.
        if ((state == "23505" || state == "42P07") && exists())
            continue;
        error = problem("can't create the table kx40_records in", r.get());
        return false;
    }
    return true;
}

RecordDatabase::Sent RecordDatabase::store(const std::vector<std::string> &lines, size_t &added, std::string &error)
{
    // Reset first, so every failure reports no records added.
    added = 0;
    if (!connected()) {
        error = "not connected to " + m_masked;
        return Sent::Unreachable;
    }
    // Lines are joined as they are: two lines {…} and {…} become "[{…},{…}]". A line that is not
    // valid JSON makes the cast of the whole array fail, so no record is stored.
    std::string array = "[";
    for (size_t i = 0; i < lines.size(); ++i)
        array.append(i ? "," : "").append(lines[i]);
    array += "]";
    const char *params[] = {array.c_str()};
    Result r(PQexecParams(m_conn, kInsert, 1, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
        // The count of rows inserted; rows skipped by ON CONFLICT are not counted, so resending
        // three records of which one is stored gives 2.
        added = size_t(std::strtoull(PQcmdTuples(r.get()), nullptr, 10));
        return Sent::Stored;
    }
    error = problem("can't store records in", r.get());
    const std::string state = sqlState(r.get());
    // Data the server can't take (class 22: a value of the wrong form; 23: a
    // rule of the table) stays refused however often it is sent.
    if (PQstatus(m_conn) == CONNECTION_OK && (startsWith(state, "22") || startsWith(state, "23")))
        return Sent::Refused;
    return Sent::Unreachable;
}

void RecordDatabase::read(const ReportFilter &filter, RecordRead &read)
{
    // (Not through system_clock: its nanoseconds end in 2262.)
    auto when = [](const std::optional<std::time_t> &t) {
        std::tm tm{};
        char text[40] = {};
        // No bound, or a time gmtime_r can't convert, gives an empty text.
        if (t && gmtime_r(&*t, &tm))
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return std::string(text);
    };
    const std::string since = when(filter.since), until = when(filter.until);
    // A null parameter makes the query's IS NULL branch leave that bound or station open.
    const char *params[] = {filter.since ? since.c_str() : nullptr, filter.until ? until.c_str() : nullptr,
                            filter.station.empty() ? nullptr : filter.station.c_str()};
    Result r(PQexecParams(m_conn, kSelect, 3, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        // 42P01 means no such table; since a reader never creates it, no station has stored
        // anything there yet.
        if (sqlState(r.get()) == "42P01")
            read.error = "Can't read the records in " + m_masked +
                         ": it holds no table kx40_records (no station has sent it records)";
        else
            read.error = problem("Can't read the records in", r.get());
        return;
    }
    const int rows = PQntuples(r.get());
    for (int i = 0; i < rows; ++i) {
        StationRecord record;
        std::string why;
        if (!parseRecord(PQgetvalue(r.get(), i, 0), record, why)) {
            // Rows are counted from 1; a row that doesn't parse is skipped with a warning and the
            // others are still read.
            read.warnings.push_back(m_masked + ": row " + std::to_string(i + 1) + ": " + why + "; skipped");
            continue;
        }
        record.json = inRecordOrder(record.json);
        read.records.push_back(std::move(record));
    }
}

RecordRead readDatabase(const std::string &url, const ReportFilter &filter)
{
    RecordRead read;
    std::string error;
    // A malformed URI is refused before any connection; db's destructor disconnects on every
    // return.
    if (!checkDbUrl(url, error)) {
        read.error = error;
        return read;
    }
    RecordDatabase db(url, kDbReportTimeoutMs);
    if (!db.connect(error, false)) {
        read.error = "Can't read the records: " + error;
        return read;
    }
    db.read(filter, read);
    return read;
}

namespace {

// `object`'s keys in `order` first, the others after them as they come.
Json ordered(const Json &object, std::initializer_list<const char *> order)
{
    // Anything but an object is returned unchanged.
    if (!object.is_object())
        return object;
    Json out = Json::object();
    // Listed keys that are missing are skipped; the remaining keys keep their existing order after
    // them.
    for (const char *key : order)
        if (const auto it = object.find(key); it != object.end())
            out[key] = *it;
    for (const auto &[key, value] : object.items())
        if (!out.contains(key))
            out[key] = value;
    return out;
}

} // namespace

Json inRecordOrder(const Json &record)
{
    Json out = ordered(record, {"id", "time", "started", "station", "slot", "location", "operator", "tool_version",
                                "serial", "job", "firmware_before", "firmware_after", "image_before",
                                "image_after", "result", "failed_step", "message", "attempts", "attempt_messages",
                                "steps", "duration_s"});
    // The nested job object, and its update and apply entries, are reordered too.
    if (auto job = out.find("job"); job != out.end() && job->is_object()) {
        Json j = ordered(*job, {"update", "apply", "verify"});
        for (const char *file : {"update", "apply"})
            if (auto f = j.find(file); f != j.end())
                *f = ordered(*f, {"path", "sha256", "settings"});
        *job = j;
    }
    // Each step shows its name, then its seconds, then anything else.
    if (auto steps = out.find("steps"); steps != out.end() && steps->is_array())
        for (auto &step : *steps)
            step = ordered(step, {"name", "seconds"});
    return out;
}

} // namespace kx40::cli
