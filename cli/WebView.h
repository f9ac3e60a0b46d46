#pragma once

// The station's web page: a view of the core like the terminal's table.  The
// core's events and the station thread's refresh feed one snapshot of the
// station under a mutex; the HTTP server's own threads only ever read that
// snapshot, so a slow or stuck browser never holds a unit's job.

#include "StationCore.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kx40::cli {

// Where `--http [ADDRESS:]PORT` listens.
struct HttpAddress {
    std::string host = "127.0.0.1"; // numeric IPv4 or IPv6, without brackets
    int port = 0;
    bool loopback = true; // 127.0.0.0/8 or ::1: only this machine can connect
};

// "8040", "127.0.0.1:8040", "0.0.0.0:8040", "[::1]:8040"; "localhost" stands
// for 127.0.0.1.  Host names are refused: whether the page leaves the machine
// must be plain from the command line.  False with the reason.
bool parseHttpAddress(const std::string &text, HttpAddress &address, std::string &error);

// The token of `--http-token FILE`: the file's first line, trimmed.  It goes
// into an address and a cookie, so only the characters of a URL-safe
// Base64 or hex token are accepted, and at least 16 of them.  The error never
// quotes the file's content.
bool loadHttpToken(const std::string &path, std::string &token, std::string &error);

// Compares in a time that does not depend on where the two differ, nor on the
// given one's length.
bool tokenMatches(const std::string &given, const std::string &token);

// Whether a request may see the page: with no token, anyone who can reach the
// (loopback) address; with one, a request that carries it as
// "Authorization: Bearer TOKEN" or in the station's cookie.
bool requestAllowed(const std::string &token, const std::string &authorization, const std::string &cookieHeader);

// A request's Host header names this machine's loopback: 127.0.0.1:8040,
// [::1]:8040, localhost:8040 (without a token nothing else is served).
bool hostIsLoopback(const std::string &hostHeader);

// The cookie that carries the token, and its name.
extern const char *const kTokenCookie;

// One unit as the page shows it.
struct WebUnit {
    std::string serial;
    int slot = 0; // 0: the station has no slots
    std::string location;
    std::string step;   // "erase", "program segment 2", ...; the failed step once failed
    int progress = 0;   // 0 to 100
    std::string result; // "running", "waiting", "ok", "failed", "released", "skipped", "unplugged", "no access"
    std::string message;
    double durationS = 0;
    int attempts = 1;
};

// The units as the station thread sees them now.
std::vector<WebUnit> webUnits(const StationCore &core);

// The station as the page and /api/state show it.  onEvent from any thread,
// setUnits from the station's; json and waitChange from the server's.
class StationState {
public:
    static constexpr size_t kLastFailures = 20;
    static constexpr size_t kHoursShown = 24; // the chart of units per hour: the newest hours with units

    explicit StationState(std::string station = {}) : m_station(std::move(station)) {}

    void onEvent(const StationEvent &event, std::time_t now);
    void setNow(const std::vector<WebUnit> &units, const StationTotals &totals, const std::map<int, SlotCount> &slots,
                const SlotMap &slotPorts, bool stopping);

    // The state as JSON, compact (invalid UTF-8 replaced): {"units": [...],
    // "totals": {...}, "slots": [...], and what the charts and the failure
    // list need}.
    std::string text() const;
    uint64_t version() const;
    // Until the state is newer than `seen`, `timeout` passes or stop() is
    // called; the current version.
    uint64_t waitChange(uint64_t seen, std::chrono::milliseconds timeout) const;
    // Waits `time`, or until stop().
    void pause(std::chrono::milliseconds time) const;
    void stop();
    bool stopped() const;

private:
    nlohmann::ordered_json build() const; // with m_mutex held
    void changed();                       // with m_mutex held: a new version if the JSON differs

    const std::string m_station;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wake;
    uint64_t m_version = 0;
    bool m_stop = false;
    std::string m_text; // text() of this version

    std::vector<WebUnit> m_units;
    StationTotals m_totals;
    std::map<int, SlotCount> m_slots;
    SlotMap m_slotPorts;
    bool m_stopping = false;
    struct Failure {
        std::string time, serial, step, message;
        int slot = 0;
    };
    std::deque<Failure> m_failures; // newest first
    std::map<std::time_t, std::pair<size_t, size_t>> m_perHour; // hour start (UTC) -> ok, failed
    std::map<std::string, size_t> m_failedSteps;
};

// The view that feeds a StationState.
class WebView final : public IStationView {
public:
    WebView(const StationCore &core, StationState &state) : m_core(core), m_state(state) {}
    void onEvent(const StationEvent &event) override;
    void refresh() override;

private:
    const StationCore &m_core;
    StationState &m_state;
    bool m_stopping = false;
};

// The HTTP server of the page, on threads of its own.
class WebServer {
public:
    explicit WebServer(StationState &state);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds and starts serving; false with the reason (the address taken,
    // say).  An empty token: no token asked (loopback only, checked by the
    // caller).
    bool start(const HttpAddress &address, const std::string &token, std::string &error);
    int port() const; // the bound port (useful with port 0)
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// `kx40 station --http [ADDRESS:]PORT [--http-token FILE]`.
class StationPage {
public:
    ~StationPage() { stop(); }
    // The options checked, before any unit is touched: kExitOk, or
    // kExitUsage with the reason said.  Off the loopback a token is a must.
    int prepare(Console &con, const StationJob &job);
    // Listens and adds the page's view to the core (nothing without --http).
    int start(Console &con, StationCore &core, const std::string &station);
    void stop();

private:
    bool m_wanted = false;
    HttpAddress m_address;
    std::string m_token;
    std::unique_ptr<StationState> m_state;
    std::unique_ptr<WebView> m_view;
    std::unique_ptr<WebServer> m_server;
};

} // namespace kx40::cli
