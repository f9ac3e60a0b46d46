/*
 * Shows a station's live state on an HTTP page. Finished events feed hourly counts, a failure list
 * and per-step totals into StationState, and WebView::refresh replaces its snapshot of units,
 * totals and slots. Each change is serialised to JSON text, and the version goes up only when that
 * text differs, which wakes every waiting stream. WebServer runs an httplib server whose
 * pre-routing gate checks the token or, without one, a loopback Host. It serves the built-in page
 * files, /api/state and a server-sent event stream. StationPage checks --http and --http-token
 * before the station starts, then builds the state, view and server and registers the view with
 * the core.
 */
#include "WebView.h"

#include "UnitList.h"
#include "WebAssets.h"
#include "os_signals.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace kx40::cli {

using Json = nlohmann::ordered_json;

// The cookie that gate() sets after a correct ?token= and that requestAllowed() looks for.
const char *const kTokenCookie = "kx40_station";

namespace {

bool allDigits(const std::string &s)
{
    // An empty string fails, so parseHttpAddress rejects an empty port.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLoopback(const std::string &host)
{
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool isNumericAddress(const std::string &host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(const std::string &text)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    // SHA-256 gives every input a digest of the same length, which tokenMatches compares.
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d.data());
    return d;
}

// "2026-12-13T09:00:00Z".
std::string isoUtc(std::time_t t)
{
    std::tm tm{};
    // gmtime_r gives UTC, which the trailing Z in the format claims.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Rounds to one decimal, so 12.345 becomes 12.3.
double tenths(double seconds) { return std::round(seconds * 10) / 10; }

// Slot 0 means no slots and becomes JSON null.
Json slotJson(int slot) { return slot ? Json(slot) : Json(); }

} // namespace

bool parseHttpAddress(const std::string &text, HttpAddress &address, std::string &error)
{
    HttpAddress a;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            error = "--http " + text + ": write an IPv6 address as [ADDRESS]:PORT";
            return false;
        }
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // rfind splits at the last colon, so an unbracketed IPv6 address such as "::1:80" leaves
        // colons in the host and is rejected.
        if (a.host.find(':') != std::string::npos) {
            error = "--http " + text + ": write an IPv6 address as [ADDRESS]:PORT";
            return false;
        }
    }
    // "localhost" becomes a numeric address so that the numeric check below passes and the
    // loopback flag is set.
    if (a.host == "localhost")
        a.host = "127.0.0.1";
    // The length test runs before stoi, so a long digit string such as "99999999999" is rejected
    // without stoi overflowing.
    if (!allDigits(port) || port.size() > 5 || std::stoi(port) > 65535) {
        error = "--http " + text + ": the port must be a number from 0 (any free one) to 65535 ([ADDRESS:]PORT)";
        return false;
    }
    a.port = std::stoi(port);
    if (!isNumericAddress(a.host)) {
        error = "--http " + text + ": \"" + a.host + "\" is not an IP address; give the address to listen on "
                "(127.0.0.1 for this machine only, 0.0.0.0 for every interface)";
        return false;
    }
    // StationPage::prepare refuses a non-loopback address that has no token.
    a.loopback = isLoopback(a.host);
    address = a;
    return true;
}

// Only the first line counts. Trailing CR, spaces and tabs and leading spaces and tabs are
// stripped, so a file written by `openssl rand -hex 32` gives its 64 hex characters.
bool loadHttpToken(const std::string &path, std::string &token, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Can't read the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    line = first == std::string::npos ? std::string() : line.substr(first);
    const bool safe = std::all_of(line.begin(), line.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '.' || c == '~';
    });
    // The token needs at least 16 characters from the allowed set. An empty or blank first line
    // fails here.
    if (line.size() < 16 || !safe) {
        error = "The token file " + path + " must hold one token of at least 16 letters, digits, '-', '_', '.' "
                "or '~' on its first line (make one with: openssl rand -hex 32 > " + path + ")";
        return false;
    }
    token = line;
    return true;
}

bool tokenMatches(const std::string &given, const std::string &token)
{
    // Digests of equal length: the comparison's time tells nothing of the
    // token, not even its length.
    const auto a = digest(given), b = digest(token);
    // The byte comparison runs before the empty check, so an empty token never matches, not even
    // an empty given string.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && !token.empty();
}

bool hostIsLoopback(const std::string &hostHeader)
{
    std::string host = hostHeader;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos || (close + 1 < host.size() && host[close + 1] != ':'))
            return false;
        host = host.substr(1, close - 1);
    } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return host == "localhost" || isLoopback(host);
}

bool requestAllowed(const std::string &token, const std::string &authorization, const std::string &cookieHeader)
{
    // An empty token lets every request through, and gate() then limits it to a loopback Host.
    if (token.empty())
        return true;
    bool ok = false;
    static const std::string kBearer = "Bearer ";
    // The "Bearer " prefix is matched case-sensitively. Any match, by header or by cookie, allows
    // the request.
    if (authorization.compare(0, kBearer.size(), kBearer) == 0)
        ok |= tokenMatches(authorization.substr(kBearer.size()), token);
    // "a=1; kx40_station=TOKEN; b=2": every cookie of that name is tried.
    const std::string name = std::string(kTokenCookie) + "=";
    for (size_t at = 0; at < cookieHeader.size();) {
        size_t end = cookieHeader.find(';', at);
        if (end == std::string::npos)
            end = cookieHeader.size();
        std::string pair = cookieHeader.substr(at, end - at);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        if (pair.compare(0, name.size(), name) == 0)
            ok |= tokenMatches(pair.substr(name.size()), token);
        // The next pair starts past the ';'. Leading spaces are dropped above, but the value keeps
        // anything after the name.
        at = end + 1;
    }
    return ok;
}

std::vector<WebUnit> webUnits(const StationCore &core)
{
    const bool slots = !core.slots().empty();
    std::vector<WebUnit> out;
    for (const auto &u : core.units()) {
        WebUnit w;
        w.serial = u->serial;
        w.location = u->location;
        // The slot it is in now; its last job's while it is out.
        if (slots)
            w.slot = u->present || !u->run ? u->slot : u->run->slot;
        const UnitRun *run = u->run.get();
        if (u->noAccess) {
            w.step = std::string("-"); // (assigning the literal: a g++ 12 -Wrestrict false alarm)
            w.result = "no access";
            w.message = oneLine(noPermissionText(u->serial));
        } else if (!run) {
            w.step = "waiting";
            w.result = "waiting";
        } else if (!run->finished) {
            w.step = run->stepText();
            w.progress = run->percent();
            w.durationS = tenths(run->elapsed());
            w.attempts = run->attempts;
            // A running job whose unit was pulled shows "unplugged" until its job ends.
            w.result = u->leftMidJob ? "unplugged" : "running";
        } else {
            w.result = outcomeWord(run->outcome);
            // A failed unit shows the step it failed at. Any other finished outcome shows "done".
            w.step = run->outcome == Outcome::Failed ? run->failedStep : std::string("done");
            w.progress = run->percent();
            w.message = oneLine(run->message);
            w.durationS = tenths(run->seconds);
            w.attempts = run->attempts;
        }
        out.push_back(std::move(w));
    }
    return out;
}

// ---------------------------------------------------------------------------

void StationState::onEvent(const StationEvent &event, std::time_t now)
{
    if (event.kind != StationEvent::Kind::Finished || !event.run)
        return;
    const UnitRun &run = *event.run;
    // Released and Skipped runs count neither as passes nor as failures.
    if (run.outcome != Outcome::Ok && run.outcome != Outcome::Failed)
        return; // released untouched: not a unit done
    std::time_t ended = std::chrono::system_clock::to_time_t(run.ended);
    // A run with no end time is filed at the event's time.
    if (ended <= 0)
        ended = now;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts are bucketed by the start of the hour: an end at 7325 seconds goes into the 7200
    // bucket. The pair holds ok first, failed second.
    auto &hour = m_perHour[ended - ended % 3600];
    if (run.outcome == Outcome::Ok) {
        ++hour.first;
    } else {
        ++hour.second;
        const std::string step = run.failedStep.empty() ? "(none)" : run.failedStep;
        ++m_failedSteps[step];
        // The newest failure goes first, and the oldest drops off beyond kLastFailures.
        m_failures.push_front({isoUtc(ended), run.serial, step, oneLine(run.message), run.slot});
        if (m_failures.size() > kLastFailures)
            m_failures.pop_back();
    }
    if (m_perHour.size() > kHoursShown)
        m_perHour.erase(m_perHour.begin());
    // Called under the lock, so the text and version change together with the data.
    changed();
}

void StationState::setNow(const std::vector<WebUnit> &units, const StationTotals &totals,
                          const std::map<int, SlotCount> &slots, const SlotMap &slotPorts, bool stopping)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The snapshot is replaced whole on every refresh. Only onEvent adds to the history fields.
    m_units = units;
    m_totals = totals;
    m_slots = slots;
    m_slotPorts = slotPorts;
    m_stopping = stopping;
    changed();
}

// Callers hold m_mutex. Yield is rounded to three decimals: 2 ok and 1 failed give 0.667, and a
// slot with no jobs gives null.
Json StationState::build() const
{
    Json units = Json::array();
    for (const auto &u : m_units)
        units.push_back({{"serial", u.serial},
                         {"slot", slotJson(u.slot)},
                         {"location", u.location},
                         {"step", u.step},
                         {"progress", u.progress},
                         {"result", u.result},
                         {"message", u.message},
                         {"duration_s", u.durationS},
                         {"attempts", u.attempts}});
    Json totals = {{"done", m_totals.done},
                   {"failed", m_totals.failed},
                   {"released", m_totals.released},
                   {"running", m_totals.running},
                   {"units", m_totals.units}};
    Json slots = Json::array();
    for (const auto &[slot, c] : m_slots) {
        const auto port = m_slotPorts.find(slot);
        const size_t jobs = c.ok + c.failed;
        slots.push_back({{"slot", slot},
                         {"location", port == m_slotPorts.end() ? std::string() : port->second},
                         {"ok", c.ok},
                         {"failed", c.failed},
                         {"yield", jobs ? Json(std::round(double(c.ok) / double(jobs) * 1000) / 1000) : Json()},
                         {"failures_in_row", c.failuresInRow},
                         {"alarm", c.alarm ? Json(slotAlarmText(slot, c.failuresInRow)) : Json()}});
    }
    Json failures = Json::array();
    for (const auto &f : m_failures)
        failures.push_back({{"time", f.time},
                            {"serial", f.serial},
                            {"slot", slotJson(f.slot)},
                            {"step", f.step},
                            {"message", f.message}});
    Json hours = Json::array();
    for (const auto &[start, counts] : m_perHour)
        hours.push_back({{"hour", isoUtc(start)}, {"ok", counts.first}, {"failed", counts.second}});
    Json steps = Json::array();
    for (const auto &[step, n] : m_failedSteps)
        steps.push_back({{"step", step}, {"failures", n}});
    return {{"units", units},          {"totals", totals},         {"slots", slots},
            {"station", m_station},    {"stopping", m_stopping},   {"failures", failures},
            {"per_hour", hours},       {"failed_steps", steps}};
}

void StationState::changed()
{
    // The replace error handler keeps invalid UTF-8 in a message from making dump throw.
    std::string text = build().dump(-1, ' ', false, Json::error_handler_t::replace);
    // An unchanged text leaves the version alone, so streams do not resend an identical state.
    if (text == m_text)
        return;
    m_text = std::move(text);
    ++m_version;
    m_wake.notify_all();
}

std::string StationState::text() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Before the first change, no text is stored yet, so one is built on demand.
    return m_text.empty() ? build().dump(-1, ' ', false, Json::error_handler_t::replace) : m_text;
}

uint64_t StationState::version() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

uint64_t StationState::waitChange(uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns on a new version, on stop or on timeout. On a timeout the returned version equals
    // `seen`, which the stream takes as nothing new.
    m_wake.wait_for(lock, timeout, [&] { return m_version != seen || m_stop; });
    return m_version;
}

void StationState::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_wake.notify_all();
}

void StationState::pause(std::chrono::milliseconds time) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Sleeps the whole time unless stop() wakes it early.
    m_wake.wait_for(lock, time, [&] { return m_stop; });
}

bool StationState::stopped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

void WebView::onEvent(const StationEvent &event)
{
    if (event.kind == StationEvent::Kind::Stopping)
        m_stopping = true; // the station's thread, like refresh
    m_state.onEvent(event, std::time(nullptr));
}

void WebView::refresh()
{
    // Rebuilds the whole unit snapshot from the core. setNow then bumps the version only if the
    // resulting text changed.
    m_state.setNow(webUnits(m_core), m_core.totals(), m_core.slotCounts(), m_core.slots(), m_stopping);
}

// ---------------------------------------------------------------------------
// The server.

namespace {

// Each live page holds one of the server's threads; a few stay free for the
// rest (the page's files, /api/state, a new page).
constexpr size_t kServerThreads = 8;
// With kServerThreads at 8, up to 5 streams still leave 3 threads for the files and /api/state.
constexpr int kMaxStreams = 5;
// A client that takes longer than this to send a request or take a reply is
// let go.
constexpr int kTimeoutS = 5;
// The stream sends a comment this often when nothing changes, so a browser
// that has gone is noticed, and at most every kPaceMs a state.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// After each chunk the stream sleeps this long, so at most four states a second go out.
constexpr auto kPaceMs = std::chrono::milliseconds(250);

// Only the station itself: no inline script or style, no frames, no forms.
const char *const kCsp = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                         "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
                         "form-action 'none'; frame-ancestors 'none'";

// The page's own files and where they are served.
const std::pair<const char *, const char *> kPageFiles[] = {
    {"/", "index.html"},
    {"/station.css", "station.css"},
    {"/station.js", "station.js"},
    {"/chart.umd.min.js", "chart.umd.min.js"},
    {"/favicon.svg", "favicon.svg"},
};

} // namespace

struct WebServer::Impl {
    explicit Impl(StationState &s) : state(s) {}

    StationState &state;
    httplib::Server server;
    std::thread thread;
    std::string token;
    int port = 0;
    std::atomic<int> streams{0};

    // A 401 response that names both ways to send the token.
    void unauthorized(httplib::Response &res)
    {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"kx40 station\"");
        res.set_content("401 Unauthorized: this station's page needs its token. Open /?token=TOKEN once, or send "
                        "Authorization: Bearer TOKEN.\n",
                        "text/plain; charset=utf-8");
    }

    // Before any route: the token, and its exchange for the cookie.
    httplib::Server::HandlerResponse gate(const httplib::Request &req, httplib::Response &res)
    {
        // With no token, a request whose Host is not loopback gets a 403 before any route runs.
        if (token.empty()) {
            // Without a token only this machine may look: a web site whose
            // name was pointed at 127.0.0.1 (DNS rebinding) is not this
            // machine, and its pages name it in Host.
            if (!hostIsLoopback(req.get_header_value("Host"))) {
                res.status = 403;
                res.set_content("403 Forbidden: without a token this page answers only to its loopback address\n",
                                "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // The query token is taken only at "/". A wrong one gets a 401, and a right one sets the
        // cookie and redirects with 303 to plain "/". The Max-Age is one year in seconds.
        if (req.path == "/" && req.has_param("token")) {
            if (!tokenMatches(req.get_param_value("token"), token)) {
                unauthorized(res);
                return httplib::Server::HandlerResponse::Handled;
            }
            // Once: the cookie carries it from now on, and the address bar
            // (and the history) no longer show it.
            res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + token +
                                             "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
            res.set_redirect("/", 303);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Every other request needs the token, by header or by cookie.
        if (!requestAllowed(token, req.get_header_value("Authorization"), req.get_header_value("Cookie"))) {
            unauthorized(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void events(const httplib::Request &, httplib::Response &res)
    {
        // The counter is raised first and lowered again on refusal, so concurrent requests cannot
        // all slip under the limit.
        if (++streams > kMaxStreams) {
            --streams;
            res.status = 503;
            res.set_header("Retry-After", "10");
            res.set_content("Too many live pages on this station\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_header("X-Accel-Buffering", "no"); // a proxy in front must pass each event on
        // The provider lambda may be copied, so the last sent version lives in a shared_ptr.
        // UINT64_MAX marks that nothing has been sent.
        auto seen = std::make_shared<uint64_t>(UINT64_MAX);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen](size_t, httplib::DataSink &sink) {
                if (state.stopped())
                    return false;
                // The first call takes the current version without waiting, which differs from
                // UINT64_MAX, so a new page gets the state at once.
                const uint64_t now = *seen == UINT64_MAX ? state.version() : state.waitChange(*seen, kKeepAlive);
                if (state.stopped())
                    return false;
                std::string chunk;
                if (now == *seen) {
                    // A line starting with ':' is an SSE comment. Browsers ignore it, but its
                    // write fails once the client has gone.
                    chunk = ": still here\n\n";
                } else {
                    chunk = "data: " + state.text() + "\n\n";
                    *seen = now;
                }
                // A failed write ends the stream, and the release callback below lowers the count.
                if (!sink.write(chunk.data(), chunk.size()))
                    return false;
                // No faster than a screen needs; wakes at once on stop.
                state.pause(kPaceMs);
                return !state.stopped();
            },
            [this](bool) { --streams; });
    }
};

WebServer::WebServer(StationState &state) : m_impl(std::make_unique<Impl>(state)) {}

WebServer::~WebServer() { stop(); }

int WebServer::port() const { return m_impl->port; }

// Everything is set up before binding. The server thread starts only after the bind succeeds, and
// start returns while it listens.
bool WebServer::start(const HttpAddress &address, const std::string &token, std::string &error)
{
    Impl &m = *m_impl;
    m.token = token;
    httplib::Server &s = m.server;
    s.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    s.set_read_timeout(kTimeoutS, 0);
    s.set_write_timeout(kTimeoutS, 0);
    // An idle keep-alive connection holds a pool thread, so a short timeout frees threads and lets
    // stop() finish quickly.
    s.set_keep_alive_timeout(1); // an idle connection holds a thread, and the stop, this long
    s.set_keep_alive_max_count(100);
    s.set_payload_max_length(4096); // the page sends nothing; GET only
    s.set_default_headers({{"Content-Security-Policy", kCsp},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"},
                           {"Cache-Control", "no-store"}});
    s.set_pre_routing_handler([&m](const httplib::Request &req, httplib::Response &res) { return m.gate(req, res); });
    // Each page file must be built in. A missing one fails the start before anything listens.
    for (const auto &[path, name] : kPageFiles) {
        const WebAsset *asset = findWebAsset(name);
        if (!asset) {
            error = std::string("The station's page was built without ") + name;
            return false;
        }
        s.Get(path, [asset](const httplib::Request &, httplib::Response &res) {
            res.set_content(reinterpret_cast<const char *>(asset->data), asset->size, asset->type);
        });
    }
    // A single snapshot, in the same JSON that the event stream sends.
    s.Get("/api/state", [&m](const httplib::Request &, httplib::Response &res) {
        res.set_content(m.state.text(), "application/json");
    });
    s.Get("/api/events", [&m](const httplib::Request &req, httplib::Response &res) { m.events(req, res); });
    s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.status == 404)
            res.set_content("404 Not Found\n", "text/plain; charset=utf-8");
    });
    s.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.status = 500;
        res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
    });

    if (address.port == 0) {
        // Port 0 lets the system choose a port. The chosen port is kept so the printed URL is
        // usable.
        m.port = s.bind_to_any_port(address.host);
        if (m.port <= 0) {
            error = "Can't listen on " + address.host + " for the station's page";
            return false;
        }
    } else {
        if (!s.bind_to_port(address.host, address.port)) {
            error = "Can't listen on " + address.host + ":" + std::to_string(address.port) +
                    " for the station's page: another program may have that port, or the address is not "
                    "this machine's";
            return false;
        }
        m.port = address.port;
    }
    // The server's threads take no signal: an interrupt reaches a thread
    // that looks at its flag.
    m.thread = os::threadWithoutSignals([&s] { s.listen_after_bind(); });
    return true;
}

void WebServer::stop()
{
    // After the join the thread is no longer joinable, so a second stop(), such as the
    // destructor's, returns at once.
    if (!m_impl->thread.joinable())
        return;
    // Stopping the state first wakes streams waiting in waitChange or pause, so they end and the
    // join does not wait out a keep-alive.
    m_impl->state.stop();
    m_impl->server.stop();
    m_impl->thread.join();
}

} // namespace kx40::cli

namespace kx40::cli {

// Runs before the station starts, so a bad --http or token file stops it with a usage error.
// Without --http the page stays off.
int StationPage::prepare(Console &con, const StationJob &job)
{
    if (job.http.empty()) {
        if (!job.httpToken.empty()) {
            con.err("--http-token is for the page of --http [ADDRESS:]PORT; give both or neither");
            return kExitUsage;
        }
        return kExitOk;
    }
    std::string error;
    if (!parseHttpAddress(job.http, m_address, error)) {
        con.err(error);
        return kExitUsage;
    }
    if (!job.httpToken.empty() && !loadHttpToken(job.httpToken, m_token, error)) {
        con.err(error);
        return kExitUsage;
    }
    // A non-loopback address needs a token, because otherwise gate() would refuse every remote
    // Host anyway.
    if (!m_address.loopback && m_token.empty()) {
        con.err("--http " + job.http + " would show the station to the network without a token: give "
                "--http-token FILE (make one with: openssl rand -hex 32 > FILE), or serve on 127.0.0.1 only");
        return kExitUsage;
    }
    m_wanted = true;
    return kExitOk;
}

int StationPage::start(Console &con, StationCore &core, const std::string &station)
{
    if (!m_wanted)
        return kExitOk;
    m_state = std::make_unique<StationState>(station);
    m_view = std::make_unique<WebView>(core, *m_state);
    m_server = std::make_unique<WebServer>(*m_state);
    std::string error;
    // The view is added to the core only after the server listens, so a failed bind leaves the
    // core without it.
    if (!m_server->start(m_address, m_token, error)) {
        con.err(error);
        return kExitUsage;
    }
    core.addView(*m_view);
    const bool v6 = m_address.host.find(':') != std::string::npos;
    std::string url = "http://" + (v6 ? "[" + m_address.host + "]" : m_address.host) + ":" +
                      std::to_string(m_server->port()) + "/";
    std::string line = "Station page: " + url;
    if (!m_token.empty())
        line += " (with its token: open " + url + "?token=TOKEN once, TOKEN from the token file)";
    con.err(line);
    return kExitOk;
}

void StationPage::stop()
{
    // Does nothing unless start() created a server.
    if (m_server)
        m_server->stop();
}

} // namespace kx40::cli
