// The builds without the shared database and the station's page (Windows:
// no libpq or cpp-httplib for mingw-w64).  This file stands in for
// Database.cpp, RecordSender.cpp and WebView.cpp: --db and --http are still
// taken, and answer that this build has no such thing before anything starts.

#include "CliInternal.h"
#include "Database.h"
#include "RecordSender.h"
#include "WebView.h"

namespace kx40::cli {

namespace {

constexpr char kNoDatabase[] = "--db: the shared database is not available in this build";
constexpr char kNoPage[] = "--http: the station's page is not available in this build";

} // namespace

std::string maskedDbUrl(const std::string &url) { return url.empty() ? url : std::string("***"); }

std::string withoutDbSecrets(const std::string &text, const std::string &url)
{
    std::string out = text;
    if (url.empty())
        return out;
    for (size_t at = out.find(url); at != std::string::npos; at = out.find(url, at + 3))
        out.replace(at, url.size(), "***");
    return out;
}

// Nothing here reads a URI, so none is quoted at all: the whole value of
// --db stands masked.
std::string withoutDbSecretsOfArgs(std::string text, const std::vector<std::string> &args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--db" && i + 1 < args.size())
            text = withoutDbSecrets(text, args[i + 1]);
        else if (args[i].rfind("--db=", 0) == 0)
            text = withoutDbSecrets(text, args[i].substr(5));
    }
    return text;
}

bool checkDbUrl(const std::string &, std::string &error)
{
    error = kNoDatabase;
    return false;
}

void hideDbSecretsInArgs(int, char **) {}

RecordDatabase::RecordDatabase(std::string url, int statementTimeoutMs)
    : m_url(std::move(url)), m_masked(maskedDbUrl(m_url)), m_statementTimeoutMs(statementTimeoutMs)
{
}
RecordDatabase::~RecordDatabase() = default;

RecordRead readDatabase(const std::string &, const ReportFilter &)
{
    RecordRead read;
    read.error = kNoDatabase;
    return read;
}

// Never made: checkDbUrl() refuses every URI first.
RecordSender::RecordSender(std::string url, std::string journalPath)
    : m_db(std::move(url)), m_journal(std::move(journalPath))
{
}
RecordSender::~RecordSender() = default;
void RecordSender::start() {}
void RecordSender::recordAdded() {}
void RecordSender::refresh() {}
size_t RecordSender::finish(std::chrono::milliseconds) { return m_waiting; }
std::string RecordSender::headText() const { return {}; }
std::vector<std::string> RecordSender::news() { return {}; }
std::string RecordSender::problem() const { return kNoDatabase; }

void WebView::onEvent(const StationEvent &) {}
void WebView::refresh() {}

struct WebServer::Impl {};
WebServer::~WebServer() = default;
void WebServer::stop() {}

int StationPage::prepare(Console &con, const StationJob &job)
{
    if (job.http.empty() && job.httpToken.empty())
        return kExitOk;
    con.err(kNoPage);
    return kExitUsage;
}

int StationPage::start(Console &, StationCore &, const std::string &) { return kExitOk; }
void StationPage::stop() {}

} // namespace kx40::cli
