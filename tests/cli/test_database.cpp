// The station's shared database on a real PostgreSQL server: records arrive
// once each, wait while the server is away, are sent by the next start, and
// read back by report.  The server is started once for the suite (see
// pg_server.h); the stations run on the bench's virtual clock.

#include "Database.h"
#include "KxuPack.h"
#include "cli_fixture.h"
#include "pg_server.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>

using namespace kx40;

namespace {

// The password as the URI writes it and as the server takes it: neither may
// show anywhere.
bool holdsSecret(const std::string &text, const char *other = nullptr)
{
    return text.find(PgServer::kPassword) != std::string::npos ||
           text.find(PgServer::kPasswordInUrl) != std::string::npos ||
           (other && text.find(other) != std::string::npos);
}

} // namespace

// The URI's secrets masked: in the user part (as libpq finds it: up to the
// first '@' before any '/') and in the password parameters.
TEST(DbUrl, SecretsAreMasked)
{
    const struct {
        const char *url, *masked;
    } cases[] = {
        {"postgresql://kx40:secret@db1/factory", "postgresql://kx40:***@db1/factory"},
        {"postgres://u:p%40ss%3A@db1:5433/f?sslmode=require", "postgres://u:***@db1:5433/f?sslmode=require"},
        {"postgresql://u@db1/f?password=secret&sslpassword=key&application_name=x",
         "postgresql://u@db1/f?password=***&sslpassword=***&application_name=x"},
        {"postgresql://u:a@b@db1/f", "postgresql://u:***@b@db1/f"},
        {"postgresql:///factory?host=/run/postgresql", "postgresql:///factory?host=/run/postgresql"},
        {"postgresql://db1/f?user=u", "postgresql://db1/f?user=u"},
        {"postgresql://u:@db1/f", "postgresql://u:@db1/f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli::maskedDbUrl(c.url), c.masked) << c.url;

    // libpq's messages may quote a piece of the URI.
    const std::string url = "postgresql://u:sec%zzret@db1/f";
    std::string error;
    EXPECT_FALSE(cli::checkDbUrl(url, error));
    EXPECT_EQ(error.find("sec"), std::string::npos) << error;
    EXPECT_NE(error.find("postgresql://u:***@db1/f"), std::string::npos) << error;
    EXPECT_FALSE(cli::checkDbUrl("host=db1 password=secret", error));
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_TRUE(cli::checkDbUrl("postgresql://u:secret@db1/f", error));
    EXPECT_EQ(cli::withoutDbSecrets("for \"u:secret@db1\" and secret", "postgresql://u:secret@db1/f"),
              "for \"u:***@db1\" and ***");

    // Messages that quote the command line.
    EXPECT_EQ(cli::withoutDbSecretsOfArgs("not expected: postgresql://u:longsecret@db1/f -db",
                                          {"-db", "postgresql://u:longsecret@db1/f"}),
              "not expected: postgresql://u:***@db1/f -db");

    // The process's own arguments, as ps shows them.
    std::string a0 = "kx40", a1 = "station", a2 = "--db", a3 = "postgresql://u:longsecret@db1/f",
                a4 = "--db=postgresql://u:pw@db1/f";
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data()};
    cli::hideDbSecretsInArgs(5, argv);
    EXPECT_STREQ(argv[3], "postgresql://u:***@db1/f");
    EXPECT_EQ(std::string(a3.c_str(), a3.size()).find("longsecret"), std::string::npos);
    EXPECT_STREQ(argv[4], "--db=postgresql://u:**@db1/f"); // "***" would not fit
}

class DbStationTest : public ScriptedStationTest {
protected:
    static inline std::unique_ptr<PgServer> server;
    static inline std::string serverProblem;

    static void SetUpTestSuite()
    {
        if (PgServer::binDir().empty())
            return;
        server = std::make_unique<PgServer>();
        if (!server->start(serverProblem))
            server.reset();
    }
    static void TearDownTestSuite() { server.reset(); }

    std::string kxuPath, profilePath, logPath, url;

    void SetUp() override
    {
        ScriptedStationTest::SetUp();
        if (PgServer::binDir().empty())
            GTEST_SKIP() << "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/postgres): "
                            "scripts/install-deps test installs it";
        ASSERT_TRUE(server) << serverProblem;
        std::string why;
        ASSERT_TRUE(server->start(why)) << why; // a test before may have stopped it
        ASSERT_EQ(sql("DROP TABLE IF EXISTS kx40_records"), "") << "each test starts without the table";
        url = server->url();
        kxuPath = write("fw.kxu", kxu::buildFlashFile({{0x0000, 1, pattern(200, 3)}}));
        profilePath = writeText("studio.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\n");
        logPath = path("station.log");
        runScriptAtPauses(std::chrono::seconds(60));
    }

    int station(std::vector<std::string> extra, const std::string &db)
    {
        step = 0;
        interrupt = false;
        std::vector<std::string> args{"station", "--update", kxuPath, "--apply", profilePath, "--yes"};
        if (!db.empty()) {
            args.push_back("--db");
            args.push_back(db);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
    int station(std::vector<std::string> extra = {}) { return station(extra, url); }
    int stationLogged(std::vector<std::string> extra = {})
    {
        extra.insert(extra.begin(), {"--log", logPath});
        return station(extra);
    }

    // Runs a statement as the test's own client; its error text, or "".
    static std::string sql(const std::string &statement, std::vector<std::vector<std::string>> *rows = nullptr,
                           std::vector<std::vector<bool>> *nulls = nullptr)
    {
        PGconn *c = PQconnectdb(server->url().c_str());
        PGresult *r = PQexec(c, statement.c_str());
        std::string error;
        const auto status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            error = std::string("error: ") + PQerrorMessage(c);
        for (int i = 0; rows && status == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
            rows->emplace_back();
            if (nulls)
                nulls->emplace_back();
            for (int j = 0; j < PQnfields(r); ++j) {
                rows->back().push_back(PQgetvalue(r, i, j));
                if (nulls)
                    nulls->back().push_back(PQgetisnull(r, i, j));
            }
        }
        PQclear(r);
        PQfinish(c);
        return error;
    }

    // Rows in the table; -1 when it can't be read (no table, no server).
    static long rowCount()
    {
        std::vector<std::vector<std::string>> rows;
        if (!server->running() || !sql("SELECT count(*) FROM kx40_records", &rows).empty())
            return -1;
        return std::atol(rows[0][0].c_str());
    }

    std::vector<nlohmann::json> journal(const std::string &file) const
    {
        std::vector<nlohmann::json> found;
        std::istringstream in(readText(file));
        for (std::string line; std::getline(in, line);)
            found.push_back(nlohmann::json::parse(line));
        return found;
    }
    std::vector<nlohmann::json> journal() const { return journal(logPath); }

    std::function<bool()> untilLogged(size_t n, std::string file = {})
    {
        return [this, n, file] { return journal(file.empty() ? logPath : file).size() >= n; };
    }
    static std::function<bool()> untilStored(long n)
    {
        return [n] { return rowCount() >= n; };
    }
    template <typename F> static std::function<bool()> then(F f)
    {
        return [f] {
            f();
            return true;
        };
    }

    static std::set<std::string> storedIds()
    {
        std::vector<std::vector<std::string>> rows;
        sql("SELECT id::text FROM kx40_records", &rows);
        std::set<std::string> ids;
        for (const auto &r : rows)
            ids.insert(r[0]);
        return ids;
    }
    static std::set<std::string> idsOf(const std::vector<nlohmann::json> &records)
    {
        std::set<std::string> ids;
        for (const auto &r : records)
            ids.insert(r["id"].get<std::string>());
        return ids;
    }
};

// Every finished job is one line in the journal and one row in the table
// (made on first use), its columns the record's fields and its JSONB the
// record itself; a failed job too, and one cured by a retry.
TEST_F(DbStationTest, EveryJobIsOneRowWithTheJournalsFields)
{
    const std::string slots = writeText("slots.toml", "[slots]\n1 = \"1-1.1\"\n2 = \"1-1.2\"\n3 = \"1-1.3\"\n");
    addUnit("KX4T0001").faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, 1});
    addUnit("KX4T0002");
    addUnit("KX4T0003").syncIgnored = -1; // never enters its bootloader
    script = {untilLogged(3), untilStored(3)};
    EXPECT_EQ(stationLogged({"--slots", slots, "--retries", "1", "--station", "line 1", "--operator", "ana"}), 130)
        << err.str();
    const auto records = journal();
    ASSERT_EQ(records.size(), 3u) << err.str();
    EXPECT_EQ(rowCount(), 3);
    EXPECT_EQ(storedIds(), idsOf(records));

    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<bool>> nulls;
    ASSERT_EQ(sql("SELECT id::text, to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
                  "to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), station, slot, location, "
                  "operator, serial, result, failed_step, message, attempts, firmware_before, firmware_after, "
                  "update_sha256, apply_sha256, duration_s, record::text FROM kx40_records",
                  &rows, &nulls),
              "");
    ASSERT_EQ(rows.size(), 3u);
    const char *columns[] = {"id",      "time",        "started", "station",  "slot",
                             "location", "operator",   "serial",  "result",   "failed_step",
                             "message", "attempts",    "firmware_before", "firmware_after"};
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto &row = rows[i];
        const auto &record = *std::find_if(records.begin(), records.end(),
                                           [&](const nlohmann::json &r) { return r["id"] == row[0]; });
        SCOPED_TRACE(record.dump());
        for (size_t c = 0; c < std::size(columns); ++c) {
            const auto &field = record[columns[c]];
            if (field.is_null())
                EXPECT_TRUE(nulls[i][c]) << columns[c];
            else
                EXPECT_EQ(row[c], field.is_string() ? field.get<std::string>() : field.dump()) << columns[c];
        }
        EXPECT_EQ(row[14], record["job"]["update"]["sha256"]);
        EXPECT_EQ(row[15], record["job"]["apply"]["sha256"]);
        EXPECT_DOUBLE_EQ(std::stod(row[16]), record["duration_s"].get<double>());
        EXPECT_EQ(nlohmann::json::parse(row[17]), record) << "the whole record";
    }
    std::vector<std::vector<std::string>> results;
    sql("SELECT serial, result, attempts FROM kx40_records ORDER BY serial", &results);
    EXPECT_EQ(results, (std::vector<std::vector<std::string>>{
                           {"KX4T0001", "ok", "2"}, {"KX4T0002", "ok", "1"}, {"KX4T0003", "failed", "2"}}));

    const std::string masked = "postgresql://kx40:***@/factory?host=" + server->socketDir();
    EXPECT_NE(err.str().find("Records go to " + logPath + ", then to the database " + masked), std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("database: every record of " + logPath + " is in " + masked), std::string::npos)
        << err.str();
    EXPECT_FALSE(holdsSecret(err.str() + out.str() + readText(logPath) + readText(logPath + ".sent")));
}

// The server stopped mid-run: units go on, their records wait (and the
// screen says how many); when it is back they arrive, each once.
TEST_F(DbStationTest, AServerThatGoesAwayDelaysRecordsAndLosesNone)
{
    addUnit("KX4T0001");
    addUnit("KX4T0002");
    addUnit("KX4T0003");
    bench.unplug("KX4T0002");
    bench.unplug("KX4T0003");
    long whileAway = -2;
    script = {
        untilStored(1),
        then([] { server->stop(); }),
        then([&] {
            bench.plug("KX4T0002");
            bench.plug("KX4T0003");
        }),
        untilLogged(3), // the units went on without the database
        then([&] {
            whileAway = rowCount();
            std::string why;
            EXPECT_TRUE(server->start(why)) << why;
        }),
        untilStored(3),
    };
    EXPECT_EQ(stationLogged(), 130) << err.str();
    EXPECT_EQ(whileAway, -1);
    const auto records = journal();
    ASSERT_EQ(records.size(), 3u);
    for (const auto &r : records)
        EXPECT_EQ(r["result"], "ok") << r;
    EXPECT_EQ(rowCount(), 3);
    EXPECT_EQ(storedIds(), idsOf(records));
    const std::string text = err.str();
    EXPECT_NE(text.find("database: 2 records waiting"), std::string::npos) << text;
    EXPECT_NE(text.find(" answers again; sending 2 records waiting"), std::string::npos) << text;
    EXPECT_NE(text.find("database: every waiting record is stored"), std::string::npos) << text;
    EXPECT_FALSE(holdsSecret(text));
}

// On a terminal the table's head says it.
TEST_F(DbStationTest, TheTableShowsTheRecordsWaiting)
{
    env.liveProgress = true;
    env.terminalSize = [] { return std::pair<int, int>(200, 40); };
    server->stop();
    addUnit("KX4T0001");
    // (In the table only the station's thread writes, so it may read too.)
    const std::string head = "database: 1 records waiting; can't reach postgresql://kx40:***@";
    script = {untilLogged(1), [&] { return err.str().find(head) != std::string::npos; }};
    EXPECT_EQ(stationLogged(), 130) << err.str();
    EXPECT_NE(err.str().find(head), std::string::npos) << err.str();
}

// A station that ends while the database is away says what waits; the next
// start with that journal sends it.  Should a station die after the database
// took records but before it could mark them, they are sent again and still
// stored once.
TEST_F(DbStationTest, TheNextStartSendsWhatWaits)
{
    server->stop();
    addUnit("KX4T0001");
    addUnit("KX4T0002");
    script = {untilLogged(2)};
    EXPECT_EQ(stationLogged(), 130) << "the database lagging is no unit's failure\n" << err.str();
    EXPECT_NE(err.str().find("database: 2 records still wait in " + logPath + " (can't reach postgresql://kx40:***@"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("; the next start of the station with this journal sends them"), std::string::npos)
        << err.str();
    const auto records = journal();
    ASSERT_EQ(records.size(), 2u);

    std::string why;
    ASSERT_TRUE(server->start(why)) << why;
    bench.unplug("KX4T0001");
    bench.unplug("KX4T0002");
    script = {untilStored(2)};
    EXPECT_EQ(stationLogged(), 130) << err.str();
    EXPECT_NE(err.str().find("database: 2 records in " + logPath + " not yet in postgresql://kx40:***@"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("database: every record of " + logPath + " is in "), std::string::npos) << err.str();
    EXPECT_EQ(storedIds(), idsOf(records));

    // The mark lost (the station died right after the insert): all sent again.
    std::filesystem::remove(logPath + ".sent");
    script = {then([] {}), then([] {})};
    EXPECT_EQ(stationLogged(), 130) << err.str();
    EXPECT_NE(err.str().find("database: 2 records in " + logPath + " not yet in"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("database: every record of " + logPath + " is in "), std::string::npos) << err.str();
    EXPECT_EQ(rowCount(), 2);
    EXPECT_EQ(storedIds(), idsOf(records));
    EXPECT_EQ(journal().size(), 2u);

    // And a mark that is right sends nothing more.
    script = {then([] {})};
    EXPECT_EQ(stationLogged(), 130) << err.str();
    EXPECT_EQ(err.str().find("not yet in"), std::string::npos) << err.str();
    EXPECT_EQ(rowCount(), 2);
}

// A line that is not a record, and a record the server refuses (its id is
// no UUID), are named and passed over; the records around them are stored,
// and the next start does not try them again.
TEST_F(DbStationTest, WhatTheDatabaseCannotTakeIsPassedOverAndNamed)
{
    writeText("station.log",
              "{\"id\":\"0b3a5f6e-1c2d-4e5f-8a9b-0c1d2e3f4a5b\",\"time\":\"2026-12-13T06:10:00Z\",\"result\":\"ok\"}\n"
              "{\"id\":\"r2\",\"time\":\"2026-12-13T06:11:00Z\",\"result\":\"ok\"}\n"
              "{\"id\":\"cut off\n"
              "{\"id\":\"9c8b7a6f-5e4d-4c3b-9a1f-0e9d8c7b6a5f\",\"time\":\"2026-12-13T06:12:00Z\",\"result\":\"failed\"}\n");
    script = {untilStored(2)};
    EXPECT_EQ(stationLogged(), 130) << err.str();
    EXPECT_EQ(storedIds(), (std::set<std::string>{"0b3a5f6e-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
                                                  "9c8b7a6f-5e4d-4c3b-9a1f-0e9d8c7b6a5f"}));
    EXPECT_NE(err.str().find("database: record r2 refused ("), std::string::npos) << err.str();
    EXPECT_NE(err.str().find(" is not a record (not a JSON object): not sent"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("database: every record of " + logPath + " is in "), std::string::npos) << err.str();

    script = {then([] {})};
    EXPECT_EQ(stationLogged(), 130) << err.str();
    EXPECT_EQ(err.str().find("refused"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("not yet in"), std::string::npos) << err.str();
}

// report --db gives what report gives from the journal, in all three
// formats; its filters are parameters of the query, never SQL.
TEST_F(DbStationTest, ReportFromTheDatabaseIsTheReportFromTheJournal)
{
    addUnit("KX4T0001");
    addUnit("KX4T0002").faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, 1});
    addUnit("KX4T0003").faults.push_back({sim::UnitFaultKind::Refuse, 0x00, -1, 0, -1});
    script = {untilLogged(3), untilStored(3)};
    ASSERT_EQ(stationLogged({"--retries", "1", "--station", "line1"}), 130) << err.str();
    ASSERT_EQ(rowCount(), 3);

    interrupt = false;
    env.stationPause = nullptr;
    for (const char *format : {"text", "csv", "json"}) {
        for (const std::vector<std::string> &filter :
             {std::vector<std::string>{}, {"--station", "line1"}, {"--since", "2000-01-01", "--until", "2999-01-01"}}) {
            std::vector<std::string> fromJournal{"report", logPath, "--format", format};
            std::vector<std::string> fromDb{"report", "--db", url, "--format", format};
            fromJournal.insert(fromJournal.end(), filter.begin(), filter.end());
            fromDb.insert(fromDb.end(), filter.begin(), filter.end());
            ASSERT_EQ(run(fromJournal), 0) << err.str();
            const std::string expected = out.str();
            ASSERT_EQ(run(fromDb), 0) << err.str();
            EXPECT_EQ(out.str(), expected) << format;
            EXPECT_EQ(err.str(), "");
        }
    }
    EXPECT_NE(out.str().find("\"serial\": \"KX4T0003\""), std::string::npos);

    // A text in a filter is a value, however it is quoted.
    for (const std::string station : {"line1' OR '1'='1", "line1\"; DROP TABLE kx40_records; --"}) {
        ASSERT_EQ(run({"report", "--db", url, "--station", station, "--format", "csv"}), 0) << err.str();
        EXPECT_EQ(out.str(), "id,time,started,station,slot,location,operator,tool_version,serial,result,failed_step,"
                             "message,attempts,firmware_before,firmware_after,update_path,update_sha256,apply_path,"
                             "apply_sha256,duration_s\r\n");
    }
    EXPECT_EQ(rowCount(), 3);
    ASSERT_EQ(run({"report", "--db", url, "--since", "2999-01-01"}), 0) << err.str();
    EXPECT_EQ(out.str(), "No records\n");

    // One source or the other; a database that can't be read is exit 2, and
    // a report makes no table.
    ASSERT_EQ(sql("DROP TABLE kx40_records"), "");
    EXPECT_EQ(run({"report", "--db", url}), 2);
    EXPECT_NE(err.str().find("it holds no table kx40_records"), std::string::npos) << err.str();
    EXPECT_EQ(rowCount(), -1);
    EXPECT_EQ(run({"report", logPath, "--db", url}), 2);
    EXPECT_EQ(run({"report"}), 2);
    EXPECT_NE(err.str().find("JOURNAL is required: name the station journals to read, or --db URL"),
              std::string::npos)
        << err.str();
    const std::string wrong = "postgresql://kx40:wrong-pass-77@/factory?host=" + server->socketDir();
    EXPECT_EQ(run({"report", "--db", wrong}), 2);
    EXPECT_NE(err.str().find("postgresql://kx40:***@/factory"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("password authentication failed"), std::string::npos) << err.str();
    EXPECT_FALSE(holdsSecret(err.str() + out.str(), "wrong-pass-77"));
}

// A password never shows: not in messages, the journal, the mark, nor a
// saved job file.  A wrong one keeps the station going, its records waiting;
// ~/.pgpass (here PGPASSFILE) gives it without the URI.
TEST_F(DbStationTest, PasswordsStayOutOfEverything)
{
    addUnit("KX4T0001");
    const std::string jobPath = path("line1.toml");
    EXPECT_EQ(station({"--log", logPath, "--save-job", jobPath}), 0) << err.str();
    EXPECT_FALSE(holdsSecret(readText(jobPath))) << readText(jobPath);
    EXPECT_EQ(readText(jobPath).find("db"), std::string::npos) << readText(jobPath);

    const std::string wrong = "postgresql://kx40:wrong-pass-77@/factory?host=" + server->socketDir();
    script = {untilLogged(1)};
    EXPECT_EQ(station({"--log", logPath}, wrong), 130) << err.str();
    std::string everything = err.str() + out.str() + readText(logPath) + readText(logPath + ".sent");
    EXPECT_FALSE(holdsSecret(everything, "wrong-pass-77")) << everything;
    EXPECT_NE(err.str().find("password authentication failed"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("1 record still waits in"), std::string::npos) << err.str();
    EXPECT_EQ(rowCount(), -1) << "no station got far enough to make the table";

    const std::string pgpass = path("pgpass");
    writeText("pgpass", "*:*:*:kx40:p@ss\\:w/rd-kx40\n");
    std::filesystem::permissions(pgpass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::setenv("PGPASSFILE", pgpass.c_str(), 1);
    bench.unplug("KX4T0001");
    script = {untilStored(1)};
    EXPECT_EQ(station({"--log", logPath}, server->url(PgServer::kDatabase, false)), 130) << err.str();
    ::unsetenv("PGPASSFILE");
    EXPECT_EQ(storedIds(), idsOf(journal()));
    EXPECT_FALSE(holdsSecret(err.str()));
}

// With --db alone the journal is the station's own under
// $XDG_STATE_HOME/kx40/, named after the station, so its next start finds it.
TEST_F(DbStationTest, ADatabaseAloneKeepsAJournalInTheStateFolder)
{
    const std::string state = path("state");
    const char *was = std::getenv("XDG_STATE_HOME");
    const std::string before = was ? was : "";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    addUnit("KX4T0001");
    const std::string expected = state + "/kx40/station-line_2-";
    std::string journalFile;
    script = {[&] {
                  for (const auto &e : std::filesystem::directory_iterator(state + "/kx40"))
                      if (e.path().extension() == ".jsonl" && e.path().filename().string().rfind("station-", 0) == 0)
                          journalFile = e.path().string();
                  return !journalFile.empty() && journal(journalFile).size() == 1;
              },
              untilStored(1)};
    EXPECT_EQ(station({"--station", "line/2"}), 130) << err.str();
    if (was)
        ::setenv("XDG_STATE_HOME", before.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(journalFile.rfind(expected, 0), 0u) << journalFile;
    EXPECT_TRUE(std::filesystem::exists(journalFile + ".sent"));
    EXPECT_EQ(storedIds(), idsOf(journal(journalFile)));
    EXPECT_NE(err.str().find("Records go to " + journalFile + ", then to the database"), std::string::npos)
        << err.str();
}
