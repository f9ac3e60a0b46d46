// Whole configuration sessions and whole updates with the unit's replies
// corrupted by a seeded generator: bit flips, truncations, extra characters.
// Every run must end within its time-outs, tell the user only the messages
// the tool has, never report success where the protocol can see the damage,
// and leave the unit running or in its bootloader.  Failures print the seed
// and every corruption; KX40_FUZZ_SEED=<seed> replays one run.

#include "session_fixture.h"

#include <QRegularExpression>

#include <cstdlib>
#include <functional>
#include <sstream>

using namespace reliability;

namespace {

// splitmix64: the same numbers on every platform and library.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }

private:
    uint64_t m_state;
};

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

/* Which corruptions the tool must notice.
 *
 * The unit's replies carry no checksum.  A data digit of a display block or of
 * a read result that turns into another upper-case hex digit only changes the
 * value read: nothing can tell (the configuration shows another value; a wrong
 * identity byte stops the update as an unknown controller, which is no success
 * either).  A corrupted answer to "U" fails that entry attempt, and entering
 * retries by design.  The start record's echo is checked, but Disconnect never
 * reports its result, by design; an update does: a unit not let go of is a
 * failed update.  Characters nobody reads cannot be noticed.
 *
 * Every other corruption must make the command that reads it fail: an echo
 * character changed, lost or added, a terminator, an acknowledgement or a
 * display head changed, a digit turned into anything but an upper-case hex
 * digit, a reply cut short, a character added anywhere.  A character added
 * after the end of a reply is read by the next record, so it counts against
 * the command that sends that record; unless the command that read the reply
 * failed, since a failed write drops what is left of its exchange.
 *
 * And the other way round: a command that reads no corruption but harmless
 * ones succeeds, so after every failure the tool is back in step.
 */
struct Mutation {
    enum Kind { Flip, Truncate, Extra } kind;
    enum Chunk { Echo, Reply, Sync } chunk;
    int op;       // the command running as the unit sent it
    int record;   // the record being answered; -1 for the answer to "U"
    int consumer; // the record whose exchange reads the damage; -1: the answer to "U"
    size_t pos;
    std::string before, after;
    // Judged after the run:
    enum Verdict { MustFail, ValueOnly, Harmless } verdict = MustFail;
    const char *why = "must fail";
    int reader = -1; // the command that reads the damage; -1: none
};

struct Record {
    std::string text; // as the unit echoed it, before any corruption
    int op;           // the command that sent it
};

// The unit's outputFilter: classifies every chunk the unit sends (an echoed
// character, a reply, the answer to "U"), corrupts some, and logs each.
class ReplyCorrupter {
public:
    ReplyCorrupter(uint64_t seed, uint32_t echoOdds, uint32_t replyOdds)
        : m_rng(seed), m_echoOdds(echoOdds), m_replyOdds(replyOdds)
    {
    }

    int op = 0; // the command running now, set by the test
    bool startChecked = false; // the start record's echo decides the command's result
    std::vector<Record> records;
    std::vector<Mutation> mutations;
    size_t echoes = 0, replies = 0; // chunks seen

    void operator()(std::string &s)
    {
        Mutation m{};
        m.op = op;
        if (m_expectReply) {
            m_expectReply = false;
            if (s.empty())
                return; // a record without a reply
            m.chunk = Mutation::Reply;
            m.record = int(records.size()) - 1;
            ++replies;
        } else if (s == "U") {
            m.chunk = Mutation::Sync;
            m.record = -1;
            ++replies;
        } else if (s == ":" || (s.size() == 1 && !records.empty())) {
            if (s == ":")
                records.push_back({":", op});
            else
                records.back().text += s;
            m.chunk = Mutation::Echo;
            m.record = int(records.size()) - 1;
            m_expectReply = complete(records.back().text);
            ++echoes;
        } else {
            ADD_FAILURE() << "unexpected chunk " << ::testing::PrintToString(s);
            return;
        }
        const bool echo = m.chunk == Mutation::Echo;
        const uint32_t odds = echo ? m_echoOdds : m_replyOdds;
        if (odds == 0 || m_rng.below(odds) != 0)
            return;

        m.before = s;
        const uint32_t size = uint32_t(s.size());
        m.kind = Mutation::Kind(m_rng.below(3));
        switch (m.kind) {
        case Mutation::Flip:
            m.pos = m_rng.below(size);
            s[m.pos] = char(s[m.pos] ^ (1 << m_rng.below(8)));
            break;
        case Mutation::Truncate:
            m.pos = m_rng.below(size);
            s.resize(m.pos);
            break;
        case Mutation::Extra:
            // Inside an echo, or anywhere in a reply including after its end.
            m.pos = m_rng.below(echo ? size : size + 1);
            s.insert(m.pos, 1, char(m_rng.below(256)));
            break;
        }
        m.after = s;
        const bool spills = !echo && m.kind == Mutation::Extra && m.pos == size;
        m.consumer = spills ? int(records.size()) : m.record;
        mutations.push_back(m);
    }

    // After the run: who read each corruption, and whether it must be noticed.
    void judge(const std::function<bool(int op)> &failed)
    {
        for (Mutation &m : mutations) {
            const bool read = m.consumer >= 0 && m.consumer < int(records.size());
            m.reader = read ? records[size_t(m.consumer)].op : -1;
            const auto set = [&m](Mutation::Verdict v, const char *why) {
                m.verdict = v;
                m.why = why;
            };
            if (m.consumer != m.record && m.reader != m.op && failed(m.op)) {
                m.reader = m.op;
                set(Mutation::Harmless, "behind the reply of a failed command: dropped");
            } else if (m.consumer < 0) {
                m.reader = m.op;
                set(Mutation::Harmless, "answer to U: the entry tries again");
            } else if (!read) {
                set(Mutation::Harmless, "never read");
            } else if (records[size_t(m.consumer)].text == kStartRecord && !startChecked) {
                set(Mutation::Harmless, "read by the start record: leaving reports nothing");
            } else if (dataDigit(m)) {
                set(Mutation::ValueOnly, "a data digit that is still an upper-case hex digit");
            }
        }
    }

    // Commands that read a corruption they must notice.
    std::vector<int> mustFail() const
    {
        std::vector<int> ops;
        for (const Mutation &m : mutations)
            if (m.verdict == Mutation::MustFail)
                ops.push_back(m.reader);
        return ops;
    }

    // A command that read nothing but harmless corruptions must succeed: the
    // tool is back in step after every failure before it.
    bool mustSucceed(int op) const
    {
        return std::none_of(mutations.begin(), mutations.end(), [op](const Mutation &m) {
            return m.reader == op && m.verdict != Mutation::Harmless;
        });
    }

    // Configuration bytes whose shown value may differ from the unit's.
    std::vector<size_t> changedDataBytes() const
    {
        std::vector<size_t> bytes;
        for (const Mutation &m : mutations)
            if (m.verdict == Mutation::ValueOnly && type(m) == "04")
                bytes.push_back((m.pos - 7) / 2);
        return bytes;
    }

    std::string describe() const
    {
        std::ostringstream out;
        for (const Mutation &m : mutations) {
            out << "\n  "
                << (m.kind == Mutation::Flip       ? "flip"
                    : m.kind == Mutation::Truncate ? "cut"
                                                   : "extra")
                << (m.chunk == Mutation::Echo    ? " in the echo of "
                    : m.chunk == Mutation::Reply ? " in the reply to "
                                                 : " in the answer to U")
                << (m.record >= 0 ? records[size_t(m.record)].text : "") << " at " << m.pos << ": "
                << ::testing::PrintToString(m.before) << " -> " << ::testing::PrintToString(m.after)
                << " (" << m.why << ")";
        }
        return out.str();
    }

private:
    static bool complete(const std::string &rec)
    {
        if (rec.size() < 3 || !isHexDigit(rec[1]) || !isHexDigit(rec[2]))
            return false;
        return rec.size() == 11 + 2 * std::stoul(rec.substr(1, 2), nullptr, 16);
    }

    std::string type(const Mutation &m) const
    {
        return m.record < 0 ? std::string() : records[size_t(m.record)].text.substr(7, 2);
    }

    // A flip of a data digit of a display block ("\r\nAAAA=" digits "\r\n")
    // or of a read result (digits ".\r\n") into another upper-case hex digit.
    bool dataDigit(const Mutation &m) const
    {
        if (m.kind != Mutation::Flip || m.chunk != Mutation::Reply)
            return false;
        const size_t n = m.before.size();
        const bool data =
            (type(m) == "04" && m.pos >= 7 && m.pos + 2 < n) || (type(m) == "05" && m.pos + 3 < n);
        return data && isHexDigit(m.before[m.pos]) && isHexDigit(m.after[m.pos]);
    }

    Rng m_rng;
    uint32_t m_echoOdds, m_replyOdds; // one chunk in so many is corrupted; 0: none
    bool m_expectReply = false;
};

// Every text the tool may show after a run: the Parts' messages with the
// loader's texts behind them.
bool knownMessage(const QString &text)
{
    static const QStringList leads{"Can't read configuration:\n",
                                   "Can't write configuration:\n",
                                   "Can't get ISP ROM version number:\n",
                                   "Can't get ISP manufacturer:\n",
                                   "Can't get ISP device:\n",
                                   "Communication error while programming Flash:\n",
                                   "Can't program Flash:\n",
                                   "Can't program BSB: ",
                                   "Can't program BLJB: ",
                                   "Can't restart the KX40:\n",
                                   ""};
    static const QStringList details{"",
                                     "Echo wrong in sendIspRecord()",
                                     "The unit did not echo the record",
                                     "Value wrong in getIspB()",
                                     "Timeout in getIspResult()",
                                     "Timeout in setIspProgram()",
                                     "Timeout in doIspBlankCheck()"};
    static const QRegularExpression identity(
        "^Flash-ROM (manufacturer 0x[0-9A-F]{2}|device 0x[0-9A-F]{6}) is unknown$");
    if (text == "Can't erase chip" || text == "Can't connect to KX40" || text == kUpdateSuccess ||
        identity.match(text).hasMatch())
        return true;
    for (const QString &lead : leads)
        for (const QString &detail : details)
            if (!(lead + detail).isEmpty() && text == lead + detail)
                return true;
    return false;
}

// Fixed seeds first (a seed that once found a fault is kept here), then a
// bounded number drawn from one master seed: every run of the suite is the same.
const std::vector<uint64_t> kFixedSeeds{1, 2, 3, 7, 42, 1999, 0x4B583430, 0xDEADBEEF};
constexpr uint64_t kMasterSeed = 0x4B5834302D46555Aull;
constexpr int kGeneratedRuns = 120;

std::vector<uint64_t> seeds()
{
    std::vector<uint64_t> out = kFixedSeeds;
    // KX40_FUZZ_SEED replays one seed.
    if (const char *one = std::getenv("KX40_FUZZ_SEED"))
        return {std::strtoull(one, nullptr, 0)};
    Rng master(kMasterSeed);
    for (int i = 0; i < kGeneratedRuns; ++i)
        out.push_back(master.next());
    return out;
}

// Entering may take every attempt when the answers to "U" are damaged; every
// other exchange at most its read time-out and the clean-up after it (one
// read that takes the rest of a reply, one that finds the line quiet).
constexpr double kEntryMs = CIspLoader::kEntryAttempts * (5 + 10 + 5 + 5 + 30 + 100);
constexpr double kCleanUpMs = 2 * 100;

class ReplyFuzzTest : public SessionTest {
protected:
    enum { kConfigure, kChange1, kChange2, kChange3, kDisconnect, kOps };
    static constexpr const char *kOpNames[kOps] = {"Configure", "change 1", "change 2", "change 3",
                                                   "Disconnect"};

    std::shared_ptr<ReplyCorrupter> corrupt(uint64_t seed, uint32_t echoOdds, uint32_t replyOdds)
    {
        auto c = std::make_shared<ReplyCorrupter>(seed, echoOdds, replyOdds);
        unit->outputFilter = [c](std::string &s) { (*c)(s); };
        return c;
    }

    // The bound a run's time-outs give, from its fault-free transcript.
    static double bound(double cleanMs, const std::vector<Event> &events)
    {
        double ms = cleanMs + kEntryMs;
        for (const Event &e : events)
            if (e.call == "FT_W32_WriteFile" && !e.data.empty() && e.data[0] == ':')
                ms += readTimeoutMs(e.data) + kCleanUpMs;
        return ms;
    }

    void expectLeftClean()
    {
        expectTimeoutsRestored(bench.transcript.events);
        EXPECT_NE(unit->state(), UnitState::Reset);
        EXPECT_TRUE(linesReleased());
        EXPECT_FALSE(converter().isOpen());
        for (const QString &text : told())
            EXPECT_TRUE(knownMessage(text)) << text.toStdString();
    }

    // Configure, three changes of the interface, Disconnect.  Returns what
    // each command reported: true for success.  A change reported as written
    // must be in the unit.
    std::vector<bool> session(ReplyCorrupter &c, const std::vector<int32_t> &codes)
    {
        std::vector<bool> ok(kOps, false);
        const auto step = [&](int op, const std::function<bool()> &act) {
            c.op = op;
            const size_t before = told().size();
            ok[size_t(op)] = act() && told().size() == before;
        };
        step(kConfigure, [&] { return configure(); });
        if (!ok[kConfigure])
            return ok;
        for (int i = 0; i < 3; ++i) {
            step(kChange1 + i, [&] {
                change(codes[size_t(i)]);
                return true;
            });
            if (ok[size_t(kChange1 + i)]) {
                EXPECT_EQ(unit->eeprom[kChangedByte], codes[size_t(i)]) << "change " << i;
            }
        }
        step(kDisconnect, [&] {
            disconnect();
            return !dlg->isConnected();
        });
        return ok;
    }
};

TEST_F(ReplyFuzzTest, ConfigurationSessions)
{
    // The fault-free session: its length, and how many chunks the unit sends.
    fresh();
    auto counter = corrupt(0, 0, 0);
    const std::vector<int32_t> cleanCodes{13, 11, 14};
    const double t0 = bench.nowMs();
    ASSERT_EQ(session(*counter, cleanCodes), std::vector<bool>(kOps, true));
    const double limit = bound(bench.nowMs() - t0, bench.transcript.events);
    // About one corrupted echo character and one corrupted reply a session.
    const uint32_t echoOdds = uint32_t(counter->echoes);
    const uint32_t replyOdds = uint32_t(counter->replies);

    for (const uint64_t seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng pick(seed ^ 0x5EED);
        std::vector<int32_t> codes;
        for (int i = 0; i < 3; ++i)
            codes.push_back(11 + int32_t(pick.below(4)));
        fresh();
        auto c = corrupt(seed, echoOdds, replyOdds);
        const double start = bench.nowMs();
        const std::vector<bool> ok = session(*c, codes);
        if (dlg->isConnected())
            disconnect(); // a session cut short still lets the unit go
        const double took = bench.nowMs() - start;
        c->judge([&](int op) { return !ok[size_t(op)]; });
        SCOPED_TRACE("corruptions:" + c->describe());

        EXPECT_LE(took, limit);
        expectLeftClean();
        for (const int op : c->mustFail())
            EXPECT_FALSE(ok[size_t(op)]) << kOpNames[op] << " reported success";
        for (int op = 0; op < (ok[kConfigure] ? kOps : 1); ++op) {
            if (c->mustSucceed(op)) {
                EXPECT_TRUE(ok[size_t(op)]) << kOpNames[op] << " failed on a clean exchange";
            }
        }

        // What was reported as done is what the unit holds.
        if (ok[kConfigure]) {
            // The unit's image, but with the bytes whose digits changed
            // unnoticeably as they were read, and what the switches then impose.
            const ConfigImage &shown = dlg->unitConfig().image;
            ConfigImage expected;
            std::copy(kImage.begin(), kImage.end(), expected.begin());
            for (const size_t b : c->changedDataBytes())
                expected[b] = shown[b];
            applyDipSwitches(expected);
            expected[kChangedByte] = shown[kChangedByte];
            EXPECT_EQ(shown, expected);
        }
        std::vector<size_t> changed;
        for (size_t a = 0; a < unit->eeprom.size(); ++a)
            if (a != kChangedByte && unit->eeprom[a] != (a < kImage.size() ? kImage[a] : 0xFF))
                changed.push_back(a);
        EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
    }
}

TEST_F(ReplyFuzzTest, Updates)
{
    fresh();
    auto counter = corrupt(0, 0, 0);
    double t0 = bench.nowMs();
    update();
    ASSERT_EQ(told(), std::vector<QString>{kUpdateSuccess});
    const double limit = bound(bench.nowMs() - t0, bench.transcript.events);
    const uint32_t echoOdds = uint32_t(counter->echoes);
    const uint32_t replyOdds = uint32_t(counter->replies);

    for (const uint64_t seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        fresh();
        const auto eeprom = unit->eeprom;
        auto c = corrupt(seed, echoOdds, replyOdds);
        c->startChecked = true;
        t0 = bench.nowMs();
        update();
        const double took = bench.nowMs() - t0;
        const std::vector<QString> messages = told();
        ASSERT_EQ(messages.size(), 1u);
        const bool success = messages[0] == kUpdateSuccess;
        c->judge([&](int) { return !success; });
        SCOPED_TRACE("corruptions:" + c->describe());

        EXPECT_LE(took, limit);
        expectLeftClean();
        if (!c->mustFail().empty()) {
            EXPECT_FALSE(success) << "update reported success";
        }
        if (c->mustSucceed(0)) {
            EXPECT_TRUE(success) << "update failed on clean exchanges";
        }
        if (success) {
            EXPECT_TRUE(flashHoldsTheUpdate());
        }
        EXPECT_EQ(unit->eeprom, eeprom);
    }
}

} // namespace
