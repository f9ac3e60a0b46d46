// report: the station's journals read back and summed up, from hand-written
// records whose figures are known (a real station's journal is read in
// test_station.cpp).

#include "Report.h"
#include "cli_fixture.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

namespace {

// One hand-written journal record, holding only the fields the tests vary; line() fills in every
// other field with a fixed value. An empty failedStep is written as null, and update=false writes
// a null update job.
struct Rec {
    const char *id, *time, *station;
    int slot; // 0: none
    const char *result;
    int attempts;
    const char *failedStep, *message;
    bool update = true;
};

// The sha256 that each record with an update carries; the by-firmware figures expect its first
// twelve characters as the firmware label.
const char kSha[] = "2685cf7ee389f9723bdb4abc884b2da5dd34c0dadd70527b199a3fd135c34071";

// Builds one journal line: the record as a compact JSON object followed by a newline. The serial
// is "KX4T000" plus the id's second character, so "r3" gives "KX4T0003"; firmware_after is "4.8"
// only when the result is "ok".
std::string line(const Rec &r)
{
    // Stays null unless the record has an update, so r6 gets "update": null and lands in the "(no
    // update)" firmware row.
    nlohmann::ordered_json update = nullptr;
    if (r.update)
        update = {{"path", "fw.kxu"}, {"sha256", kSha}};
    // ordered_json keeps the keys in the order written here when dumped.
    const nlohmann::ordered_json o = {
        {"id", r.id},
        {"time", r.time},
        {"started", r.time},
        {"station", r.station},
        {"slot", r.slot ? nlohmann::ordered_json(r.slot) : nlohmann::ordered_json()},
        {"location", "1-1." + std::to_string(r.slot)},
        {"operator", "ana"},
        {"tool_version", "1.0"},
        {"serial", std::string("KX4T000") + r.id[1]},
        {"job", {{"update", update}, {"apply", nullptr}, {"verify", true}}},
        {"firmware_before", "4.7"},
        {"firmware_after", std::string(r.result) == "ok" ? "4.8" : "4.7"},
        {"image_before", "47000000010C01001721342B34172031"},
        {"image_after", "48000000010C01001721342B34172031"},
        {"result", r.result},
        {"failed_step", *r.failedStep ? nlohmann::ordered_json(r.failedStep) : nlohmann::ordered_json()},
        {"message", r.message},
        {"attempts", r.attempts},
        {"attempt_messages", nlohmann::ordered_json::array()},
        {"steps", nlohmann::ordered_json::array()},
        {"duration_s", 4.25},
    };
    // One record per line; SetUp joins these lines into the journal.
    return o.dump() + "\n";
}

// Six jobs on two stations: a retried ok, two failures, one unit released.
// Jobs 5 (ok 3, failed 2); first-pass ok 2 (r1, r6).
const std::vector<Rec> kShift = {
    {"r1", "2026-12-13T06:10:00Z", "line1", 1, "ok", 1, "", ""},
    {"r2", "2026-12-13T06:20:00Z", "line1", 1, "ok", 2, "", ""},
    {"r3", "2026-12-13T06:40:00Z", "line1", 2, "failed", 2, "erase", "no answer, \"ERASE\" refused"},
    {"r4", "2026-12-13T07:05:00Z", "line2", 2, "failed", 1, "program segment 1", "FAILED at program segment 1"},
    {"r5", "2026-12-13T07:30:00Z", "line2", 0, "released", 1, "", ""},
    {"r6", "2026-12-13T07:50:00Z", "line2", 1, "ok", 1, "", "", false},
};

// A section of the text report ("By slot" up to the blank line), each run of
// spaces made one.
std::string section(const std::string &text, const std::string &head)
{
    // Looks for the heading on a line of its own, so the same words inside another line do not
    // match.
    const size_t at = text.find("\n" + head + "\n");
    if (at == std::string::npos)
        return "(no section " + head + ")";
    // Steps past the newline before the heading, the heading itself and the newline after it:
    // hence the +2.
    const size_t from = at + head.size() + 2;
    const size_t end = text.find("\n\n", from);
    // Keeps the text up to and including the newline before the blank line, or everything to the
    // end when no blank line follows.
    std::string s = text.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
    // Squeezing the spaces makes the expectations independent of the column widths the report pads
    // to.
    s = std::regex_replace(s, std::regex(" +"), " ");
    return s;
}

// Returns the id column of each data row, in file order, by cutting each row at its first comma.
// An input holding only a header gives an empty list. Each id is cut before the comma, so the
// rows' trailing "\r" never reaches it.
std::vector<std::string> csvIds(const std::string &csv)
{
    std::vector<std::string> ids;
    std::istringstream in(csv);
    std::string row;
    std::getline(in, row); // the header
    while (std::getline(in, row))
        ids.push_back(row.substr(0, row.find(',')));
    return ids;
}

} // namespace

// Before each test, a fresh station.log is written from kShift into CliTest's working folder, and
// journal holds its path.
class ReportTest : public CliTest {
protected:
    std::string journal;

    void SetUp() override
    {
        CliTest::SetUp();
        std::string text;
        for (const auto &r : kShift)
            text += line(r);
        journal = writeText("station.log", text);
    }
};

// Yields leave out released units. Of the 5 jobs, r1 and r6 passed at the first attempt (2 of 5 =
// 40.0%), and r1, r2 and r6 passed in the end (3 of 5 = 60.0%).
TEST_F(ReportTest, TextFigures)
{
    ASSERT_EQ(run({"report", journal}), 0) << err.str();
    const std::string text = out.str();
    EXPECT_EQ(err.str(), "");
    // The range runs from the first record's time to the last one's.
    EXPECT_NE(text.find("Records from 2026-12-13T06:10:00Z to 2026-12-13T07:50:00Z\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Units done: 6 (3 ok, 2 failed, 1 released untouched)\n"), std::string::npos) << text;
    // The retried ok counts for the final yield only.
    EXPECT_NE(text.find("First-pass yield: 40.0% (2 of 5 ok at the first attempt)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Final yield: 60.0% (3 of 5 ok)\n"), std::string::npos) << text;
    // line1 has r1 and r2 ok and r3 failed: first pass 1 of 3 = 33.3%, final 2 of 3 = 66.7%. line2
    // has r4 failed, r5 released and r6 ok: 1 of 2 = 50.0% both ways.
    EXPECT_EQ(section(text, "By station"), " STATION OK FAILED RELEASED FIRST-PASS YIELD\n"
                                           " line1 2 1 0 33.3% 66.7%\n"
                                           " line2 1 1 1 50.0% 50.0%\n");
    // A null slot shows as "-". Because it holds only the released r5, it has no yield. Slot 1
    // holds r1, r2 and r6, with 2 of 3 ok at the first attempt.
    EXPECT_EQ(section(text, "By slot"), " SLOT OK FAILED RELEASED FIRST-PASS YIELD\n"
                                        " - 0 0 1 - -\n"
                                        " 1 3 0 0 66.7% 100.0%\n"
                                        " 2 0 2 0 0.0% 0.0%\n");
    // Only r6 has no update; the other five share kSha. Among those, r5 is released, leaving four
    // jobs: r1 passed first time (1 of 4 = 25.0%), and r1 and r2 passed in the end (2 of 4 =
    // 50.0%).
    EXPECT_EQ(section(text, "By firmware"), " FIRMWARE OK FAILED RELEASED FIRST-PASS YIELD\n"
                                            " (no update) 1 0 0 100.0% 100.0%\n"
                                            " 2685cf7ee389 2 2 1 25.0% 50.0%\n");
    EXPECT_EQ(section(text, "Failures by step"), " STEP FAILURES\n"
                                                 " erase 1\n"
                                                 " program segment 1 1\n");
    // Units are grouped by the hour of their time: 06:10, 06:20 and 06:40 fall in the first hour,
    // and 07:05, 07:30 and 07:50 in the second.
    EXPECT_EQ(section(text, "Units per hour"), " HOUR UNITS OK FAILED RELEASED\n"
                                               " 2026-12-13T06:00Z 3 2 1 0\n"
                                               " 2026-12-13T07:00Z 3 1 1 1\n");
    // Each failed record is listed with its message as the journal holds it, inner quotes
    // included.
    EXPECT_EQ(section(text, "Failures"),
              " TIME STATION SLOT SERIAL STEP MESSAGE\n"
              " 2026-12-13T06:40:00Z line1 2 KX4T0003 erase no answer, \"ERASE\" refused\n"
              " 2026-12-13T07:05:00Z line2 2 KX4T0004 program segment 1 FAILED at program segment 1\n");
}

// Every CSV row, the header included, ends in "\r\n".
TEST_F(ReportTest, CsvColumnsAndQuoting)
{
    ASSERT_EQ(run({"report", journal, "--format", "csv"}), 0) << err.str();
    const std::string csv = out.str();
    const std::string header = "id,time,started,station,slot,location,operator,tool_version,serial,result,"
                               "failed_step,message,attempts,firmware_before,firmware_after,update_path,"
                               "update_sha256,apply_path,apply_sha256,duration_s\r\n";
    ASSERT_EQ(csv.substr(0, header.size()), header);
    // r3's message holds a comma and quotes, so the field is wrapped in quotes with each inner
    // quote doubled. The two empty apply fields follow the update ones because the apply job is
    // null.
    EXPECT_NE(csv.find("\r\nr3,2026-12-13T06:40:00Z,2026-12-13T06:40:00Z,line1,2,1-1.2,ana,1.0,KX4T0003,failed,"
                       "erase,\"no answer, \"\"ERASE\"\" refused\",2,4.7,4.7,fw.kxu," +
                       std::string(kSha) + ",,,4.25\r\n"),
              std::string::npos)
        << csv;
    // No slot, no update: empty fields.
    EXPECT_NE(csv.find("\r\nr5,2026-12-13T07:30:00Z,2026-12-13T07:30:00Z,line2,,1-1.0,"), std::string::npos) << csv;
    // After firmware_after 4.8 come four empty fields (update_path, update_sha256, apply_path,
    // apply_sha256), then the duration.
    EXPECT_NE(csv.find(",4.8,,,,,4.25\r\n"), std::string::npos) << csv; // r6
    // Rows keep the journal's order.
    EXPECT_EQ(csvIds(csv), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6"}));

    // Only fields holding a comma, a quote, LF or CR get quotes. An empty field stays empty, and a
    // lone quote becomes four quotes: two to wrap the field and two for the doubled quote.
    const std::pair<std::string, std::string> fields[] = {
        {"plain", "plain"},   {"", ""},
        {"a,b", "\"a,b\""},   {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""},
        {"\"", "\"\"\"\""},
    };
    for (const auto &[in, quoted] : fields)
        EXPECT_EQ(kx40::cli::csvField(in), quoted) << in;
}

TEST_F(ReportTest, JsonRecordsAndSummary)
{
    ASSERT_EQ(run({"report", journal, "--format", "json"}), 0) << err.str();
    const auto o = nlohmann::json::parse(out.str());
    ASSERT_EQ(o["records"].size(), 6u);
    // The records as the journal holds them.
    EXPECT_EQ(o["records"][2], nlohmann::json::parse(line(kShift[2])));
    const auto &s = o["summary"];
    EXPECT_EQ(s["units"], 6);
    EXPECT_EQ(s["ok"], 3);
    EXPECT_EQ(s["failed"], 2);
    EXPECT_EQ(s["released"], 1);
    EXPECT_EQ(s["first_pass_ok"], 2);
    // The JSON summary gives yields as fractions, not percentages.
    EXPECT_DOUBLE_EQ(s["first_pass_yield"].get<double>(), 0.4);
    EXPECT_DOUBLE_EQ(s["final_yield"].get<double>(), 0.6);
    EXPECT_EQ(s["from"], "2026-12-13T06:10:00Z");
    EXPECT_EQ(s["to"], "2026-12-13T07:50:00Z");
    // Index 0 is the null slot and index 2 is slot 2, the same order as the text table.
    ASSERT_EQ(s["by_slot"].size(), 3u);
    EXPECT_TRUE(s["by_slot"][0]["slot"].is_null());
    EXPECT_TRUE(s["by_slot"][0]["final_yield"].is_null()); // released only: no job ran
    EXPECT_EQ(s["by_slot"][2]["slot"], 2);
    EXPECT_EQ(s["by_slot"][2]["failed"], 2);
    EXPECT_EQ(s["by_station"][0]["station"], "line1");
    // 2 of 3 appears as exactly 0.6667, rounded to four decimals.
    EXPECT_DOUBLE_EQ(s["by_station"][0]["final_yield"].get<double>(), 0.6667);
    EXPECT_EQ(s["by_failed_step"],
              nlohmann::json::parse(R"([{"step":"erase","failures":1},{"step":"program segment 1","failures":1}])"));
    EXPECT_EQ(s["per_hour"][1], nlohmann::json::parse(
                                    R"({"hour":"2026-12-13T07:00Z","units":3,"ok":1,"failed":1,"released":1})"));
    ASSERT_EQ(s["failures"].size(), 2u);
    EXPECT_EQ(s["failures"][0]["serial"], "KX4T0003");
    // Index 1 is the kSha row; "(no update)" comes first, as in the text table.
    EXPECT_EQ(s["by_firmware"][1]["firmware"], "2685cf7ee389");

    // Nothing left after the filter is still a report.
    ASSERT_EQ(run({"report", journal, "--format", "json", "--station", "line9"}), 0) << err.str();
    const auto none = nlohmann::json::parse(out.str());
    EXPECT_EQ(none["records"], nlohmann::json::array());
    EXPECT_EQ(none["summary"]["units"], 0);
    // With no jobs, the overall yield is null, just as for the released-only slot.
    EXPECT_TRUE(none["summary"]["final_yield"].is_null());
}

// --since keeps a record at exactly that time and --until drops one: r2 at 06:20 is in the third
// case, while r4 at 07:05 is out. A bare date counts from midnight, so the 13th to the 14th takes
// every record.
TEST_F(ReportTest, Filters)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {{"--since", "2026-12-13T07:00:00Z"}, {"r4", "r5", "r6"}},
        {{"--until", "2026-12-13T07:00:00Z"}, {"r1", "r2", "r3"}},
        {{"--since", "2026-12-13T06:20:00Z", "--until", "2026-12-13T07:05:00Z"}, {"r2", "r3"}},
        {{"--station", "line2"}, {"r4", "r5", "r6"}},
        {{"--station", "line1", "--since", "2026-12-13T06:15:00Z"}, {"r2", "r3"}},
        {{"--since", "2026-12-13", "--until", "2026-12-14"}, {"r1", "r2", "r3", "r4", "r5", "r6"}},
        {{"--since", "2026-12-14"}, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"report", journal, "--format", "csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Labels any failure with the case's last argument.
        SCOPED_TRACE(args.back());
        ASSERT_EQ(run(args), 0) << err.str();
        EXPECT_EQ(csvIds(out.str()), c.ids);
    }
    // In text format, an empty selection prints just "No records", while the csv runs above still
    // print a header.
    ASSERT_EQ(run({"report", journal, "--since", "2026-12-14"}), 0);
    EXPECT_EQ(out.str(), "No records\n");
}

TEST_F(ReportTest, BadArgumentsAndUnreadableJournals)
{
    // After the loop, the folder must hold only station.log, report.txt and folder, so the count
    // checked at the end is 3.
    const std::string report = path("report.txt");
    // A previous report at the -o path, which each refused run must leave untouched.
    writeText("report.txt", "the report before\n");
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Times must be real UTC dates, so 30 February and a +01:00 offset are both refused. An
    // --until earlier than --since is refused too, and a journal that is missing or a folder stops
    // the run.
    const std::vector<Case> cases = {
        {{"report", journal, "--since", "yesterday"}, "\"yesterday\" is not a UTC time"},
        {{"report", journal, "--since", "2026-02-30"}, "\"2026-02-30\" is not a UTC time"},
        {{"report", journal, "--until", "2026-12-13T06:00:00+01:00"}, "is not a UTC time"},
        {{"report", journal, "--since", "2026-12-13", "--until", "2026-12-12"}, "is not after --since"},
        {{"report", journal, "--format", "xml"}, "xml"},
        {{"report"}, "JOURNAL is required"},
        {{"report", journal, path("missing.log")}, "Can't read the journal " + path("missing.log") + ": No such file"},
        {{"report", path("folder")}, "it is a folder"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        // -o comes last in each case.
        args.insert(args.end(), {"-o", report});
        SCOPED_TRACE(c.says);
        // Every case is refused with exit code 2, writes nothing to stdout and leaves the report
        // as it was.
        EXPECT_EQ(run(args), 2);
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(readText(report), "the report before\n");
    }
    // A failed write leaves no temporary file behind either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);
}

TEST_F(ReportTest, DamagedLinesSkippedWithWarning)
{
    // A stray line in the middle, the same journal named twice, and a record
    // a crash cut off at the end.
    std::string text = readText(journal);
    const size_t third = text.find("{\"id\":\"r3\"");
    text.insert(third, "not a record\n{\"id\":\"x\",\"result\":\"ok\"}\n");
    // The first 40 characters of r1's line, with no newline after them.
    text += line(kShift[0]).substr(0, 40);
    writeText("station.log", text);
    ASSERT_EQ(run({"report", journal, journal}), 0) << err.str();
    EXPECT_NE(out.str().find("Units done: 6 (3 ok, 2 failed, 1 released untouched)"), std::string::npos) << out.str();
    const std::string e = err.str();
    EXPECT_NE(e.find("Warning: " + journal + ":3: not a JSON object; skipped\n"), std::string::npos) << e;
    EXPECT_NE(e.find("Warning: " + journal + ":4: not a station record (no id, time or result); skipped\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("Warning: " + journal + ":9: a line cut off (a crash while it was written); skipped\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("Warning: " + journal + ":1: record r1 was already read; skipped\n"), std::string::npos) << e;
}

TEST_F(ReportTest, OutputFileReplacedWhole)
{
    const std::string report = path("shift.csv");
    writeText("shift.csv", "an older report, longer than the new one would be if only partly replaced\n");
    ASSERT_EQ(run({"report", journal, "--format", "csv", "-o", report}), 0) << err.str();
    EXPECT_EQ(out.str(), "");
    const std::string csv = readText(report);
    // The file now starts with the CSV header, not the old text.
    EXPECT_EQ(csv.substr(0, 8), "id,time,");
    EXPECT_EQ(csvIds(csv).size(), 6u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2); // no temporary left
    // A missing parent folder makes the write fail with exit code 2.
    EXPECT_EQ(run({"report", journal, "-o", path("no/such/folder/r.txt")}), 2);
    EXPECT_NE(err.str().find("Can't write the report to " + path("no/such/folder/r.txt")), std::string::npos)
        << err.str();
}
