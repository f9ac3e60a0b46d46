// The station's page: its address and token checks, the state it shows,
// the server's answers (with cpp-httplib's client), the refusal to show the
// station to the network without a token, and the HTML report.  The page in
// a browser is tested in tests/web.

#include "ReportHtml.h"
#include "WebView.h"
#include "cli_fixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <ctime>

using namespace kx40::cli;
using Json = nlohmann::json;

// Each case is an --http argument and, when it is accepted, the host, port and loopback flag it
// must parse to.
TEST(WebAddress, ParsedAndJudged)
{
    struct Case {
        const char *text;
        const char *host; // null: refused
        int port;
        bool loopback;
    };
    const Case cases[] = {
        {"8040", "127.0.0.1", 8040, true},
        {"0", "127.0.0.1", 0, true}, // any free port
        {"127.0.0.1:8040", "127.0.0.1", 8040, true},
        {"127.0.0.2:8040", "127.0.0.2", 8040, true},
        {"localhost:8040", "127.0.0.1", 8040, true},
        {"[::1]:8040", "::1", 8040, true},
        {"0.0.0.0:8040", "0.0.0.0", 8040, false},
        {"192.168.1.20:80", "192.168.1.20", 80, false},
        {"[::]:8040", "::", 8040, false},
        {"[::ffff:127.0.0.1]:8040", "::ffff:127.0.0.1", 8040, false}, // not ::1: treated as the network
        {"", nullptr, 0, false},
        {"station.example:8040", nullptr, 0, false},
        {":8040", nullptr, 0, false},
        {"127.0.0.1:", nullptr, 0, false},
        {"127.0.0.1:65536", nullptr, 0, false},
        {"127.0.0.1:-1", nullptr, 0, false},
        {"8040x", nullptr, 0, false},
        {"::1:8040", nullptr, 0, false},
        {"[::1]8040", nullptr, 0, false},
        {"256.0.0.1:80", nullptr, 0, false},
    };
    for (const auto &c : cases) {
        HttpAddress a;
        std::string error;
        const bool ok = parseHttpAddress(c.text, a, error);
        // ASSERT stops at the first case whose acceptance is wrong either way, printing the input
        // and the error.
        ASSERT_EQ(ok, c.host != nullptr) << c.text << ": " << error;
        if (!ok) {
            // Each refusal names the --http option.
            EXPECT_NE(error.find("--http"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.loopback, c.loopback) << c.text;
    }
}

class WebTokenTest : public CliTest {};

TEST_F(WebTokenTest, TokenFileReadCheckedAndNeverQuoted)
{
    std::string token, error;
    // Surrounding blanks and everything after the first line are dropped; letters, digits and _ -
    // . ~ are kept.
    EXPECT_TRUE(loadHttpToken(writeText("good", "  0123456789abcdef0123_-.~XYZ \r\nsecond line\n"), token, error));
    EXPECT_EQ(token, "0123456789abcdef0123_-.~XYZ");
    // Refused cases: empty, a bare newline, 15 characters, a semicolon, an inner space, a double
    // quote and non-ASCII letters.
    for (const char *bad : {"", "\n", "only-15-letters\n", "0123456789abcdef; x=1", "0123456789 abcdefg",
                            "0123456789abcdef\"", "tökentökentökentöken"}) {
        error.clear();
        EXPECT_FALSE(loadHttpToken(writeText("bad", bad), token, error)) << bad;
        EXPECT_NE(error.find("openssl rand -hex 32"), std::string::npos) << error;
        // The empty bad string is skipped, because find("") matches at position 0 in any error.
        if (*bad) {
            EXPECT_EQ(error.find(bad), std::string::npos) << "the error quotes the file: " << error;
        }
    }
    // A missing file is refused with a read error.
    EXPECT_FALSE(loadHttpToken(path("missing"), token, error));
    EXPECT_NE(error.find("Can't read the token file"), std::string::npos) << error;
}

TEST(WebToken, ComparedWhole)
{
    const std::string token = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(tokenMatches(token, token));
    // Prefixes, a longer string, one differing first or last character, an empty string and 32 NUL
    // bytes must all fail: only the whole token matches.
    for (const std::string &other : {token.substr(0, 31), token + "0", std::string("1") + token.substr(1),
                                     token.substr(0, 31) + "0", std::string(), std::string(32, '\0')})
        EXPECT_FALSE(tokenMatches(other, token)) << other;
    // An empty configured token matches nothing, not even an empty one, so a missing token can
    // never authorize.
    EXPECT_FALSE(tokenMatches("", "")); // no token is never a match

    struct Case {
        std::string authorization, cookie;
        bool allowed;
    };
    const std::string bearer = "Bearer " + token;
    const std::string cookie = std::string(kTokenCookie) + "=" + token;
    const std::string others = "a=1; " + cookie + "; b=2";
    // A wrong cookie of the same name ahead of the right one must not hide the right one.
    const std::string wrongFirst = std::string(kTokenCookie) + "=nope; " + cookie;
    // The header is checked case-sensitively as "Bearer " followed by the token. The cookie may
    // sit anywhere in the Cookie list, and either the header or the cookie carrying the right
    // token is enough.
    const Case cases[] = {
        {"", "", false},
        {bearer, "", true},
        {"bearer " + token, "", false},
        {token, "", false},
        {"Bearer " + token + "x", "", false},
        {"Bearer ", "", false},
        {"", cookie, true},
        {"", others, true},
        {"", wrongFirst, true},
        {"", "x" + cookie, false},
        {"", std::string(kTokenCookie) + "=" + token.substr(1), false},
        {"Bearer wrong", cookie, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(requestAllowed(token, c.authorization, c.cookie), c.allowed) << c.authorization << " | " << c.cookie;
        // With no token configured, requestAllowed lets everything through and leaves the decision
        // to the loopback check.
        EXPECT_TRUE(requestAllowed("", c.authorization, c.cookie)); // no token asked: the loopback decides
    }
}

// ---------------------------------------------------------------------------

namespace {

// Builds a time point for an hour and minute of one fixed day. timegm reads the fields as UTC,
// unlike mktime, so the times in the JSON come out unshifted with a Z suffix; tm_mon is
// zero-based.
std::chrono::system_clock::time_point utc(int hour, int minute)
{
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 13;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Marks a run finished with its outcome, step, message and end time, then hands it to the state as
// a Finished event.
void finish(StationState &state, UnitRun &run, Outcome outcome, int hour, int minute, const char *step = "",
            const char *message = "")
{
    run.outcome = outcome;
    run.failedStep = step;
    run.message = message;
    run.ended = utc(hour, minute);
    run.finished = true;
    state.onEvent({StationEvent::Kind::Finished, run.serial, "", &run, run.slot}, 0);
}

} // namespace

TEST(WebState, UnitsTotalsSlotsAndHistory)
{
    StationState state("line-3");
    // Versions count changes, so the test compares against the starting value and not a fixed
    // number.
    const uint64_t start = state.version();
    UnitRun a("KX4A0001"), b("KX4A0002"), c("KX4A0003"), d("KX4A0004");
    a.slot = 1;
    b.slot = c.slot = 2;
    finish(state, a, Outcome::Ok, 9, 5);
    finish(state, b, Outcome::Failed, 9, 10, "erase", "no answer\nfrom the unit");
    finish(state, c, Outcome::Failed, 10, 1, "program segment 1", "<b>left</b> the bus");
    finish(state, d, Outcome::Released, 10, 2, "", "interrupted"); // not a unit done
    // Four finishes but three version steps, because the released run is not counted.
    EXPECT_EQ(state.version(), start + 3);

    std::vector<WebUnit> units(2);
    units[0] = {"KX4A0003", 2, "1-1.2", "program segment 1", 76, "failed", "<b>left</b> the bus", 1.5, 1};
    units[1] = {"KX4A0005", 1, "1-1.1", "erase", 12, "running", "", 0.8, 2};
    StationTotals totals;
    totals.done = 1;
    totals.failed = 2;
    totals.running = 1;
    totals.units = 5;
    std::map<int, SlotCount> counts;
    counts[1] = {1, 0, 0, false};
    counts[2] = {0, 2, 2, true};
    counts[3] = {};
    // setNow replaces the live view: units, totals, per-slot counts, the slot-to-location map and
    // the stopping flag.
    state.setNow(units, totals, counts, {{1, "1-1.1"}, {2, "1-1.2"}, {3, "1-1.3"}}, false);

    // Failures are listed newest first, a newline in a message becomes a space, and markup in a
    // message is kept as is. Yield is ok/(ok+failed): 1/1 = 1.0 for slot 1, 0/2 = 0.0 for slot 2,
    // and null for slot 3, which has no runs.
    const Json expected = Json::parse(R"({
      "units": [
        {"serial": "KX4A0003", "slot": 2, "location": "1-1.2", "step": "program segment 1", "progress": 76,
         "result": "failed", "message": "<b>left</b> the bus", "duration_s": 1.5, "attempts": 1},
        {"serial": "KX4A0005", "slot": 1, "location": "1-1.1", "step": "erase", "progress": 12,
         "result": "running", "message": "", "duration_s": 0.8, "attempts": 2}],
      "totals": {"done": 1, "failed": 2, "released": 0, "running": 1, "units": 5},
      "slots": [
        {"slot": 1, "location": "1-1.1", "ok": 1, "failed": 0, "yield": 1.0, "failures_in_row": 0, "alarm": null},
        {"slot": 2, "location": "1-1.2", "ok": 0, "failed": 2, "yield": 0.0, "failures_in_row": 2,
         "alarm": "slot 2: 2 failures in a row: check its cable and fixture"},
        {"slot": 3, "location": "1-1.3", "ok": 0, "failed": 0, "yield": null, "failures_in_row": 0, "alarm": null}],
      "station": "line-3",
      "stopping": false,
      "failures": [
        {"time": "2026-12-13T10:01:00Z", "serial": "KX4A0003", "slot": 2, "step": "program segment 1",
         "message": "<b>left</b> the bus"},
        {"time": "2026-12-13T09:10:00Z", "serial": "KX4A0002", "slot": 2, "step": "erase",
         "message": "no answer from the unit"}],
      "per_hour": [{"hour": "2026-12-13T09:00:00Z", "ok": 1, "failed": 1},
                   {"hour": "2026-12-13T10:00:00Z", "ok": 0, "failed": 1}],
      "failed_steps": [{"step": "erase", "failures": 1}, {"step": "program segment 1", "failures": 1}]
    })");
    EXPECT_EQ(Json::parse(state.text()), expected);
    // The issue's three keys first, in its order.
    EXPECT_EQ(state.text().rfind(R"({"units":[{"serial":"KX4A0003","slot":2,"location":"1-1.2","step":)", 0), 0u);

    // The same again is no news; a change is, and wakes a waiting stream.
    const uint64_t v = state.version();
    // The same arguments leave the version as it was, and a 1 ms wait then times out, returning
    // the version it was given.
    state.setNow(units, totals, counts, {{1, "1-1.1"}, {2, "1-1.2"}, {3, "1-1.3"}}, false);
    EXPECT_EQ(state.version(), v);
    EXPECT_EQ(state.waitChange(v, std::chrono::milliseconds(1)), v);
    // The other thread changes the stopping flag and the slots, which wakes the waiting call with
    // the new version.
    std::thread later([&] { state.setNow(units, totals, counts, {}, true); });
    EXPECT_EQ(state.waitChange(v, std::chrono::seconds(10)), v + 1);
    later.join();

    // Only the newest failures are kept.
    UnitRun many("KX4A0009");
    // Thirty failures at minutes 0 to 29 of hour 11, all later than the earlier ones.
    for (int i = 0; i < 30; ++i)
        finish(state, many, Outcome::Failed, 11, i, "erase", std::to_string(i).c_str());
    const Json j = Json::parse(state.text());
    // Only kLastFailures entries are kept, newest first, so message "29" leads.
    ASSERT_EQ(j["failures"].size(), StationState::kLastFailures);
    EXPECT_EQ(j["failures"][0]["message"], "29");
    // The step tally has no cap: the 30 new erase failures plus b's earlier one make 31.
    EXPECT_EQ(j["failed_steps"][0], Json::parse(R"({"step": "erase", "failures": 31})"));

    // And only the newest hours in the chart.
    for (int hour = 12; hour < 24 + 12; ++hour)
        finish(state, many, Outcome::Ok, hour % 24, 0);
    // hour % 24 wraps 12..35 onto 12..23 and then 0..11 of the same day, so the chart must be in
    // time order, not arrival order: 00:00 first and 23:00 last.
    const Json hours = Json::parse(state.text())["per_hour"];
    ASSERT_EQ(hours.size(), StationState::kHoursShown);
    EXPECT_EQ(hours.front()["hour"], "2026-12-13T00:00:00Z");
    EXPECT_EQ(hours.back()["hour"], "2026-12-13T23:00:00Z");
}

TEST(WebState, InvalidUtf8NeverBreaksTheJson)
{
    // Bad bytes in the station name, a serial and a message must still give JSON that parses.
    StationState state("st\xff" "ation");
    std::vector<WebUnit> units(1);
    units[0].serial = "KX4A\xc3";
    units[0].message = "bad \xfe byte";
    state.setNow(units, {}, {}, {}, false);
    const Json j = Json::parse(state.text());
    // The truncated lead byte 0xC3 becomes U+FFFD, which is encoded as EF BF BD.
    EXPECT_EQ(j["units"][0]["serial"], "KX4A\xef\xbf\xbd");
}

// ---------------------------------------------------------------------------
// The server, on a free loopback port.

class WebServerTest : public ::testing::Test {
protected:
    const std::string token = "0123456789abcdef0123456789abcdef";
    StationState state{"line-3"};
    WebServer server{state};

    std::unique_ptr<httplib::Client> client()
    {
        // Each client talks to the port the server actually bound. The 5 s read timeout bounds a
        // request that would otherwise hang on a stream.
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        c->set_read_timeout(5, 0);
        return c;
    }

    // Seeds one running unit so the state has content, then binds port 0 to get a free port. An
    // empty withToken means no token is required.
    void start(const std::string &withToken)
    {
        std::vector<WebUnit> units(1);
        units[0] = {"KX4A0001", 0, "1-1.1", "erase", 40, "running", "", 1.2, 1};
        state.setNow(units, {}, {}, {}, false);
        HttpAddress a;
        a.port = 0;
        std::string error;
        ASSERT_TRUE(server.start(a, withToken, error)) << error;
        ASSERT_GT(server.port(), 0);
    }
};

TEST_F(WebServerTest, ServesThePageItsFilesAndNothingElse)
{
    start("");
    auto c = client();
    // Only these paths are served, each with nosniff and a Content-Security-Policy limited to the
    // page's own origin, with no 'unsafe-' source.
    for (const char *path : {"/", "/station.js", "/station.css", "/chart.umd.min.js", "/favicon.svg", "/api/state"}) {
        const auto r = c->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
        const std::string csp = r->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << path;
        EXPECT_EQ(csp.find("unsafe"), std::string::npos) << path;
    }
    EXPECT_EQ(c->Get("/api/state")->body, state.text());
    EXPECT_EQ(c->Get("/")->get_header_value("Content-Type"), "text/html;charset=utf-8");
    EXPECT_EQ(c->Get("/chart.umd.min.js")->body.find("sourceMappingURL"), std::string::npos);
    // Every other path is 404, including index.html, the report's files and traversal, both plain
    // and percent-encoded.
    for (const char *path : {"/index.html", "/report.js", "/report.css", "/etc/passwd", "/../CMakeLists.txt",
                             "/api", "/api/state/x", "/station.js.map", "/%2e%2e/etc/passwd"}) {
        const auto r = c->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
    // Without a token, only to its loopback name: not to a site whose name
    // was pointed at 127.0.0.1.
    for (const char *host : {"127.0.0.1", "127.0.0.1:8040", "localhost:8040", "[::1]:8040", "127.1.2.3"})
        EXPECT_EQ(c->Get("/api/state", {{"Host", host}})->status, 200) << host;
    for (const char *host : {"evil.example", "evil.example:8040", "127.0.0.1.evil.example", "[::1]x", "",
                             "192.168.1.20:8040"})
        EXPECT_EQ(c->Get("/api/state", {{"Host", host}})->status, 403) << host;
    // Read-only: nothing but GET.
    EXPECT_EQ(c->Post("/api/state", "{}", "application/json")->status, 404);
    EXPECT_EQ(c->Delete("/")->status, 404);
}

TEST_F(WebServerTest, TheStreamSendsTheStateAndEndsAtTheStop)
{
    start("");
    auto c = client();
    std::string received;
    std::thread change;
    // The content receiver sees each chunk of the event stream; returning false ends the request.
    const auto r = c->Get("/api/events", [&](const char *data, size_t n) {
        received.append(data, n);
        if (received.find("\"result\":\"ok\"") != std::string::npos)
            return false; // the second state came: enough
        // On the first chunk only, another thread changes the unit to done, so a second event has
        // to follow.
        if (!change.joinable())
            change = std::thread([&] {
                std::vector<WebUnit> units(1);
                units[0] = {"KX4A0001", 0, "1-1.1", "done", 100, "ok", "", 4.2, 1};
                state.setNow(units, {}, {}, {}, false);
            });
        return true;
    });
    // The thread is joined after Get returns, since it was started from inside the receiver.
    change.join();
    // The stream opens with the current state as a "data: " event, before any change.
    EXPECT_EQ(received.rfind("data: {\"units\":[{\"serial\":\"KX4A0001\"", 0), 0u) << received;
    EXPECT_NE(received.find("\"result\":\"running\""), std::string::npos);

    // A stream still open does not hold the stop.
    std::thread open([&] { client()->Get("/api/events", [](const char *, size_t) { return true; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto begun = std::chrono::steady_clock::now();
    server.stop();
    open.join();
    // stop must end open streams rather than wait for them, within three seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
}

TEST_F(WebServerTest, WithATokenEveryRequestCarriesIt)
{
    start(token);
    auto c = client();
    const std::string wrong = token.substr(0, 31) + "0";
    // With a token, every path returns 401 without it, with a wrong bearer or with a wrong cookie,
    // even a path that doesn't exist: the check comes before routing.
    for (const char *path : {"/", "/api/state", "/api/events", "/station.js", "/nothing"}) {
        EXPECT_EQ(c->Get(path)->status, 401) << path;
        EXPECT_EQ(c->Get(path, {{"Authorization", "Bearer " + wrong}})->status, 401) << path;
        EXPECT_EQ(c->Get(path, {{"Cookie", std::string(kTokenCookie) + "=" + wrong}})->status, 401) << path;
    }
    const auto refused = c->Get("/api/state");
    // The refusal never echoes the token and still carries nosniff.
    EXPECT_EQ(refused->body.find(token), std::string::npos);
    EXPECT_EQ(refused->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(c->Get("/?token=" + wrong)->status, 401);
    EXPECT_EQ(c->Get("/api/state", {{"Authorization", "Bearer " + token}})->body, state.text());
    // Once authorized, an unknown path falls through to 404.
    EXPECT_EQ(c->Get("/nothing", {{"Authorization", "Bearer " + token}})->status, 404);

    // The token once in the address: a cookie for the rest, and back to /.
    const auto opened = c->Get("/?token=" + token);
    ASSERT_TRUE(opened);
    // The 303 sends the browser on to /, so the next address no longer holds the token. The cookie
    // is HttpOnly, SameSite=Strict and valid for every path.
    EXPECT_EQ(opened->status, 303);
    EXPECT_EQ(opened->get_header_value("Location"), "/");
    const std::string cookie = opened->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.rfind(std::string(kTokenCookie) + "=" + token + ";", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
    EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
    // Only the name=value part before the first ';' is sent back, as a browser would send it.
    EXPECT_EQ(c->Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}})->status, 200);
}

// ---------------------------------------------------------------------------

class WebStationTest : public CliTest {};

TEST_F(WebStationTest, OffTheLoopbackOnlyWithAToken)
{
    // The file is not a flash file, so each case must be refused on its options with exit 2 before
    // the file is read.
    const std::string kxu = writeText("fw.kxu", "not read: refused before");
    // Any non-loopback address needs a token.
    for (const char *address : {"0.0.0.0:8040", "192.168.1.20:8040", "[::]:8040"}) {
        EXPECT_EQ(run({"station", "--update", kxu, "--yes", "--http", address}), 2) << address;
        EXPECT_NE(err.str().find("without a token: give --http-token FILE"), std::string::npos) << err.str();
    }
    EXPECT_EQ(run({"station", "--update", kxu, "--yes", "--http", "station.example:8040"}), 2);
    EXPECT_NE(err.str().find("is not an IP address"), std::string::npos) << err.str();
    // --http-token without --http is refused too.
    EXPECT_EQ(run({"station", "--update", kxu, "--yes", "--http-token", writeText("t", "0123456789abcdef\n")}), 2);
    EXPECT_NE(err.str().find("give both or neither"), std::string::npos) << err.str();
    // A token that is not one: refused, and not shown.
    EXPECT_EQ(run({"station", "--update", kxu, "--yes", "--http", "0.0.0.0:8040", "--http-token",
                   writeText("weak", "secret\n")}),
              2);
    // Even a weak token's text must not appear in the error.
    EXPECT_EQ(err.str().find("secret"), std::string::npos) << err.str();
    // No unit is touched in any of the refused runs.
    EXPECT_FALSE(touched());
}

// ---------------------------------------------------------------------------

TEST(ReportHtml, SelfContainedAndEscaped)
{
    std::vector<StationRecord> records;
    // Two records: one ok, and one failed whose station and message carry markup, quotes and an
    // ampersand.
    for (const auto *line : {
             R"({"id":"r1","time":"2026-12-13T06:10:00Z","station":"line1","slot":1,"serial":"KX4T0001","result":"ok","attempts":1})",
             R"({"id":"r2","time":"2026-12-13T07:20:00Z","station":"line<1>","slot":2,"serial":"KX4T0002","result":"failed","failed_step":"erase","message":"</script><script>alert(1)</script> & \"more\"","attempts":1})",
         }) {
        StationRecord r;
        std::string why;
        ASSERT_TRUE(parseRecord(line, r, why)) << why;
        records.push_back(r);
    }
    const std::string html = reportHtml(records);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    // Nothing it would fetch: every script and style is inside.
    for (const char *outside : {" src=", " href=", "<link", "@import", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    // The chart library is inlined and found by its banner.
    EXPECT_NE(html.find("Chart.js v"), std::string::npos);
    for (const char *canvas : {"chart-hours", "chart-slots", "chart-steps"})
        EXPECT_NE(html.find(std::string("<canvas id=\"") + canvas + "\">"), std::string::npos) << canvas;
    // A record's text is only ever text.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    // In HTML text, the message is entity-escaped.
    EXPECT_NE(html.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot;"),
              std::string::npos);
    EXPECT_NE(html.find("line&lt;1&gt;"), std::string::npos);
    EXPECT_NE(html.find(R"(\u003c/script>\u003cscript>alert(1)\u003c/script>)"), std::string::npos);
    // The figures the charts are drawn from: the JSON report's summary.
    const size_t data = html.find("<script type=\"application/json\" id=\"report-data\">");
    ASSERT_NE(data, std::string::npos);
    // Reading up to the first "</script>" works only because of that escaping: the JSON can't
    // contain one.
    const size_t from = html.find('>', data) + 1;
    const Json summary = Json::parse(html.substr(from, html.find("</script>", from) - from));
    // The figures behind the charts equal the summary part of reportJson for the same records.
    EXPECT_EQ(summary, Json::parse(reportJson(records))["summary"]);
}
