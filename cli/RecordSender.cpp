/*
 * Copies journal lines into the database on a background thread, while the station thread only
 * signals it. Two offsets track the journal: m_scanOffset marks how far lines have been counted
 * into m_waiting, and m_sentOffset marks how far records are stored; the latter is saved to the
 * mark file after every step forward. start loads the mark, counts and launches loop. recordAdded
 * and refresh, which counts down the retry delay, wake the thread. finish makes one bounded last
 * pass and joins; the destructor stops the thread without one. Status goes back as news lines and
 * headText, guarded by m_mutex.
 */
#include "RecordSender.h"

#include "Report.h"
#include "TextFile.h"
#include "os_signals.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kx40::cli {

namespace {

std::string waitingText(size_t n)
{
    // The words stay the same for any count: scripts and screens match them.
    return std::to_string(n) + " records waiting";
}

// A file descriptor closed on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Reads [from, from + size) whole; false on an error or an early end.
bool readAt(int fd, std::uint64_t from, size_t size, std::string &into)
{
    // pread reads at absolute offsets, so no file position is shared between calls; an interrupted
    // read is retried, and a zero return (end of file before size bytes) fails.
    into.resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into.data() + done, size - done, off_t(from + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// 1 MiB.
constexpr size_t kReadChunk = 1 << 20; // bytes of journal read at a time

} // namespace

// The mark always sits beside the journal, under the journal's name plus ".sent".
RecordSender::RecordSender(std::string url, std::string journalPath)
    : m_db(std::move(url)), m_journal(std::move(journalPath)), m_markPath(m_journal + ".sent")
{
}

RecordSender::~RecordSender()
{
    if (m_thread.joinable()) {
        {
            // m_stop is set under the mutex, so the wait in loop cannot miss it between testing
            // its predicate and going to sleep.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
}

void RecordSender::start()
{
    // These run on the caller's thread before the sender thread exists, so the fields that belong
    // to the sender thread need no lock here.
    loadMark();
    scan();
    if (const size_t n = m_waiting) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Setting m_saidWaiting means that once these records are stored, the "every waiting
        // record is stored" line is said.
        m_saidWaiting = n;
        m_news.push_back("database: " + std::to_string(n) + (n == 1 ? " record" : " records") + " in " + m_journal +
                         " not yet in " + m_db.masked() + "; sending");
    }
    // An interrupt must land on the station's thread, which looks at its flag.
    m_thread = os::threadWithoutSignals([this] { loop(); });
}

void RecordSender::recordAdded()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_added = true;
    }
    m_wake.notify_one();
}

void RecordSender::refresh()
{
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts down once per station tick and sets m_retryDue only on the tick that reaches
        // zero. At about 100 ms a tick, the first failure retries after about 1 s and the fourth
        // after about 10 s.
        if (m_retryIn > 0 && --m_retryIn == 0)
            due = m_retryDue = true;
    }
    if (due)
        m_wake.notify_one();
}

size_t RecordSender::finish(std::chrono::milliseconds bound)
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finishing = true;
            // The deadline runs from this call; the pass checks it between batches, not in the
            // middle of one.
            m_deadline = std::chrono::steady_clock::now() + bound;
        }
        m_wake.notify_all();
        m_thread.join(); // every exchange with the server is bounded
    }
    // Read after the join, so it is the count the last pass left.
    return m_waiting;
}

std::string RecordSender::headText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Empty unless the link is Down: Unknown and Up give nothing, even while records wait.
    if (m_link != Link::Down)
        return {};
    return "database: " + waitingText(m_waiting) + "; " + m_problem;
}

std::vector<std::string> RecordSender::news()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    // The swap hands the lines over and empties the queue in one step under the lock.
    out.swap(m_news);
    return out;
}

std::string RecordSender::problem() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_problem;
}

void RecordSender::say(std::string line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_news.push_back(std::move(line));
}

void RecordSender::loop()
{
    bool first = true; // the first try tells the operator at once whether the database is there
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // On the first pass the predicate is already true, so the thread starts working without
        // being notified.
        m_wake.wait(lock, [&] { return first || m_stop || m_finishing || m_added || m_retryDue; });
        if (m_stop)
            return;
        const bool finishing = m_finishing;
        // A new record alone does not allow a reconnect: while the link is broken, records are
        // only counted until the first pass, a due retry or finish.
        const bool mayConnect = first || m_retryDue || finishing;
        // The flags are cleared before unlocking, so a notification that arrives during work is
        // kept for the next round.
        first = m_added = m_retryDue = false;
        lock.unlock();
        work(mayConnect, finishing);
        lock.lock();
        // Finishing means exactly one pass, then the thread ends.
        if (finishing)
            return;
    }
}

void RecordSender::work(bool mayConnect, bool finishing)
{
    // Counts the lines written since the last look before anything is sent.
    scan();
    auto stopped = [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop || (finishing && std::chrono::steady_clock::now() >= m_deadline);
    };
    // Runs until nothing waits, a send fails, a connect fails, or stop or the finish deadline
    // comes; at most one connect is tried per call.
    for (bool tried = false; !stopped();) {
        if (!m_db.connected()) {
            if (!mayConnect || tried)
                return;
            tried = true;
            std::string why;
            if (!m_db.connect(why)) {
                setDown(why);
                return;
            }
            setUp();
        }
        if (m_waiting == 0 || !sendNext())
            return;
        // Rescanned after each batch, to pick up lines the station appended in the meantime.
        scan();
    }
}

void RecordSender::scan()
{
    // With O_NONBLOCK the open does not hang on a special file; the S_ISREG test then rejects
    // anything that is not a regular file.
    Fd file(::open(m_journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return; // nothing to count; the journal's writer reports its own trouble
    // A journal shorter than what was counted, or with another inode, is treated as new: both
    // offsets and the count go to zero and it is counted from its start.
    if (std::uint64_t(st.st_size) < m_scanOffset || std::uint64_t(st.st_ino) != m_inode) {
        // Another journal under the name: its records are all new to us.
        m_inode = std::uint64_t(st.st_ino);
        m_sentOffset = m_scanOffset = 0;
        m_waiting = 0;
    }
    size_t found = 0;
    std::string chunk;
    // A trailing line without its newline is not counted; m_scanOffset stays just after the last
    // newline, so that part is read again on the next scan. Three whole lines and half of a fourth
    // give found = 3.
    for (std::uint64_t at = m_scanOffset; at < std::uint64_t(st.st_size);) {
        const size_t size = size_t(std::min<std::uint64_t>(kReadChunk, std::uint64_t(st.st_size) - at));
        // A read failure ends the count, but the lines found before it still count.
        if (!readAt(file.fd, at, size, chunk))
            break;
        for (size_t i = 0; i < chunk.size(); ++i)
            if (chunk[i] == '\n') {
                ++found;
                m_scanOffset = at + i + 1; // a line counts once its line end is there
            }
        at += size;
    }
    if (!found)
        return;
    m_waiting += found;
    std::lock_guard<std::mutex> lock(m_mutex);
    // While the link is down, a line is queued only when the count has changed since the last one
    // said.
    if (m_link == Link::Down && m_waiting != m_saidWaiting) {
        m_saidWaiting = m_waiting;
        m_news.push_back("database: " + waitingText(m_waiting));
    }
}

// Sends the next lines (up to a batch); false when the database stopped
// answering.
bool RecordSender::sendNext()
{
    Fd file(::open(m_journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0)
        return false;
    // Whole lines from the mark on: all of them end before m_scanOffset.
    std::string text;
    // All bytes from the mark to m_scanOffset end in a newline. If the first chunk holds none, the
    // size doubles until one appears or all of it is read: a 3 MiB line takes 1, 2, then 4 MiB, or
    // less if left is smaller.
    const std::uint64_t left = m_scanOffset - m_sentOffset;
    size_t size = size_t(std::min<std::uint64_t>(kReadChunk, left));
    for (;;) {
        if (!readAt(file.fd, m_sentOffset, size, text))
            return false;
        if (text.find('\n') != std::string::npos || size == left)
            break;
        size = size_t(std::min<std::uint64_t>(std::uint64_t(size) * 2, left)); // a line longer than a chunk
    }

    struct Line {
        std::string text;
        std::string id;
        std::uint64_t end; // journal offset after it
    };
    std::vector<Line> lines;
    size_t consumedLines = 0;
    std::uint64_t consumedTo = m_sentOffset;
    // The kBatch limit counts the placeholders for passed-over lines too.
    for (size_t at = 0; at < text.size() && lines.size() < kBatch;) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        std::string line = text.substr(at, nl - at);
        const std::uint64_t end = m_sentOffset + nl + 1;
        at = nl + 1;
        StationRecord record;
        std::string why;
        // An empty line is passed over without a word; a line that does not parse is reported and
        // then passed over.
        if (line.empty()) {
        } else if (!parseRecord(line, record, why)) {
            say("database: the line at byte " + std::to_string(end - line.size() - 1) + " of " + m_journal +
                " is not a record (" + why + "): not sent");
        } else {
            lines.push_back({std::move(line), record.id, end});
            continue;
        }
        // Not a record: passed over, but only once the records before it are stored.
        if (lines.empty()) {
            // A bad line before any record is passed at once. After a record, an empty placeholder
            // keeps its place, so the mark moves past it only together with the records before it.
            ++consumedLines;
            consumedTo = end;
        } else {
            lines.push_back({std::string(), std::string(), end});
        }
    }

    // The count is clamped at zero and cannot wrap, and the mark is saved every time the offset
    // moves.
    auto advance = [&](std::uint64_t to, size_t count) {
        m_sentOffset = to;
        m_waiting -= std::min<size_t>(count, m_waiting);
        saveMark();
    };
    if (consumedLines)
        advance(consumedTo, consumedLines);

    std::vector<std::string> batch;
    for (const auto &l : lines)
        if (!l.text.empty())
            batch.push_back(l.text);
    if (batch.empty()) {
        // Only passed-over lines were in range; returning true lets work rescan and go on.
        if (!lines.empty())
            advance(lines.back().end, lines.size());
        return true;
    }
    size_t added = 0;
    std::string why;
    switch (m_db.store(batch, added, why)) {
    case RecordDatabase::Sent::Stored:
        // The mark moves past the whole batch, placeholders included.
        advance(lines.back().end, lines.size());
        break;
    case RecordDatabase::Sent::Unreachable:
        // The offsets are left alone, so the same lines are sent again once the database answers.
        m_db.disconnect();
        setDown(why);
        return false;
    case RecordDatabase::Sent::Refused:
        // One at a time, to pass over only the record the server refuses.
        for (const auto &l : lines) {
            if (!l.text.empty()) {
                switch (m_db.store({l.text}, added, why)) {
                case RecordDatabase::Sent::Stored:
                    break;
                case RecordDatabase::Sent::Refused:
                    say("database: record " + l.id + " refused (" + why + "); it stays in " + m_journal +
                        " only");
                    break;
                case RecordDatabase::Sent::Unreachable:
                    m_db.disconnect();
                    setDown(why);
                    return false;
                }
            }
            // The mark moves after each line, so if the link drops midway, the lines already
            // handled are not sent again.
            advance(l.end, 1);
        }
        break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Said only when a waiting count had been announced before.
    if (m_waiting == 0 && m_saidWaiting) {
        m_saidWaiting = 0;
        m_news.push_back("database: every waiting record is stored");
    }
    return true;
}

void RecordSender::loadMark()
{
    // Without a usable mark, the whole journal counts as not yet stored.
    m_sentOffset = m_scanOffset = 0;
    struct stat st {};
    // With no journal, the inode stays 0.
    if (::stat(m_journal.c_str(), &st) != 0)
        return;
    m_inode = std::uint64_t(st.st_ino);
    std::ifstream in(m_markPath, std::ios::binary);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    // Parsed without exceptions; broken text gives a value that is not an object and is ignored.
    const auto mark = nlohmann::json::parse(text.str(), nullptr, false);
    if (!mark.is_object() || !mark.contains("offset") || !mark["offset"].is_number_unsigned())
        return;
    // A mark of another journal under this name, or of another database,
    // says nothing about this one: everything is sent (the database keeps
    // each record once).
    if (mark.value("database", std::string()) != m_db.masked() ||
        mark.value("journal_inode", std::uint64_t(0)) != m_inode)
        return;
    const auto offset = mark["offset"].get<std::uint64_t>();
    // The offset must lie within the journal and just after a newline; otherwise the mark is not
    // on a line boundary of this file and is ignored.
    if (offset > std::uint64_t(st.st_size))
        return;
    if (offset > 0) {
        Fd file(::open(m_journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        std::string last;
        if (file.fd < 0 || !readAt(file.fd, offset - 1, 1, last) || last != "\n")
            return;
    }
    m_sentOffset = m_scanOffset = offset;
}

void RecordSender::saveMark()
{
    // The mark ties the offset to the database (its masked form) and to the journal's inode, which
    // loadMark compares on the next start.
    const nlohmann::json mark = {{"database", m_db.masked()}, {"journal_inode", m_inode}, {"offset", m_sentOffset}};
    std::string why;
    if (writeFileWhole(m_markPath, mark.dump() + "\n", why, 0644)) {
        m_markError.clear();
        return;
    }
    // Only the first of a run of failures is said; a success clears m_markError, so a later
    // failure is reported again.
    if (m_markError.empty())
        say("database: can't keep the mark of what is stored (" + why +
            "); the next start sends this journal's records again, and the database keeps each once");
    m_markError = why;
}

void RecordSender::setDown(const std::string &why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A line is queued only on a change to Down or on a new reason; the same failure repeated
    // stays silent.
    const bool news = m_link != Link::Down || m_problem != why;
    m_link = Link::Down;
    m_problem = why;
    ++m_failures;
    constexpr int kSteps = int(std::size(kRetryTicks));
    // The n-th failure in a row waits kRetryTicks[min(n, 4) - 1] ticks: 10, 20, 50, then 100 for
    // every one after.
    m_retryIn = kRetryTicks[std::min(m_failures, kSteps) - 1];
    if (news) {
        // From here scan reports only counts that differ from this one.
        m_saidWaiting = m_waiting;
        m_news.push_back("database: " + why + "; " + waitingText(m_waiting) +
                         " (kept in the journal, sent when it answers)");
    }
}

void RecordSender::setUp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // "answers again" follows only a Down state, not the first connect from Unknown.
    if (m_link == Link::Down)
        m_news.push_back("database: " + m_db.masked() + " answers again; sending " + waitingText(m_waiting));
    m_link = Link::Up;
    m_problem.clear();
    // Resetting the failures makes the next outage start again at the shortest delay.
    m_failures = 0;
    m_retryIn = 0;
}

} // namespace kx40::cli
