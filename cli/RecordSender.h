#pragma once

// Copies the station's journal into the shared database, on a thread of its
// own: a unit's record is on the disk first (the journal), and a database
// that is slow or down never holds up a unit or the screen.
//
// What the database holds is remembered in a mark beside the journal
// (JOURNAL.sent: the journal's length up to which every record is stored,
// for which database).  The mark is moved only after the database has
// committed the records; should the station die between the two, the next
// start sends those records again and the database keeps each once (the id
// is its key).  So a new start with the same journal sends exactly what the
// database may lack, and nothing is lost or stored twice.

#include "Database.h"
#include "StationCore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx40::cli {

class RecordSender final : public IStationView {
public:
    static constexpr size_t kBatch = 200; // records per statement
    // Station ticks (about 100 ms each) before the next try at a database
    // that could not be reached, growing with each failure in a row.
    static constexpr int kRetryTicks[] = {10, 20, 50, 100};

    RecordSender(std::string url, std::string journalPath);
    ~RecordSender() override;

    // Reads the mark, counts the records that wait, and starts sending.
    void start();
    // A record is in the journal: send it.
    void recordAdded();

    // The station's thread: counts down to the next try.
    void onEvent(const StationEvent &) override {}
    void refresh() override;

    // One last try within `bound` (a connection already broken is tried
    // once more), then the thread ends.  The records still waiting.
    size_t finish(std::chrono::milliseconds bound);

    size_t waiting() const { return m_waiting; }
    // "database: 3 records waiting; can't reach …" while the database can't
    // be reached and records wait; empty otherwise.
    std::string headText() const;
    // What changed since the last call, as event lines.
    std::vector<std::string> news();
    // The last reason the database could not be reached; empty when it was.
    std::string problem() const;

    const std::string &masked() const { return m_db.masked(); }
    const std::string &journalPath() const { return m_journal; }
    const std::string &markPath() const { return m_markPath; }

private:
    enum class Link { Unknown, Up, Down };

    void loop();
    void work(bool mayConnect, bool finishing);
    void scan();
    bool sendNext();
    void loadMark();
    void saveMark();
    void setDown(const std::string &why);
    void setUp();
    void say(std::string line);
    void scheduleRetry();

    RecordDatabase m_db; // the sender's thread only
    const std::string m_journal;
    const std::string m_markPath;

    // The sender's thread only (and start(), before it runs).
    std::uint64_t m_sentOffset = 0; // journal bytes whose records are stored
    std::uint64_t m_scanOffset = 0; // journal bytes counted
    std::uint64_t m_inode = 0;      // of the journal the mark is for
    std::string m_markError;        // said once

    std::atomic<size_t> m_waiting{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_added = false;
    bool m_retryDue = false;
    bool m_stop = false;
    bool m_finishing = false;
    std::chrono::steady_clock::time_point m_deadline;
    int m_retryIn = 0;  // ticks; 0: none planned
    int m_failures = 0; // tries in a row that failed
    Link m_link = Link::Unknown;
    std::string m_problem;
    std::vector<std::string> m_news;
    size_t m_saidWaiting = 0; // the count the last line said while down

    std::thread m_thread;
};

} // namespace kx40::cli
