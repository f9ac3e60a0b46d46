// Every exchange of Configure, a setting change, Disconnect and a whole update,
// against every fault the bench can put on it.  Each row checks what the user
// is told, how long it took on the virtual clock, what the unit, its lines and
// its memories are left with, and that the same command works again once the
// fault is gone.

#include "session_fixture.h"

#include <map>
#include <variant>

using namespace reliability;

namespace {

using U = UnitFaultKind;
using C = ConverterFaultKind;
using Fault = std::variant<UnitFaultKind, ConverterFaultKind>;

enum class Op { Configure, Change, Disconnect, Update };

// Where a fault strikes, in the command's fault-free transcript: the first
// write that begins with a record's text (or is the "U"), "lines" for the
// first control-line mask sent in bit-bang mode, "" for the command's start.
// Converter faults strike the first call of their kind from there on (plus
// `offset` further calls); unit faults the record itself.
struct Row {
    const char *name;
    Op op;
    std::string at;
    Fault fault;
    QString message; // what the user is told; empty: nothing
    char line;       // framing left on the wire: 'E' 8E1, 'N' 8N2, '-' not looked at
    int times = 1;   // -1: until cleared
    int offset = 0;
};

// Messages, as the user reads them.
const QString kRead = "Can't read configuration:\n";
const QString kWrite = "Can't write configuration:\n";
const QString kOpen = "Can't open KX40 unit!";
const QString kConnect = "Can't connect to KX40";
const QString kVersion = "Can't get ISP ROM version number:\n";
const QString kMaker = "Can't get ISP manufacturer:\n";
const QString kDevice = "Can't get ISP device:\n";
const QString kErase = "Can't erase chip";
const QString kComm = "Communication error while programming Flash:\n";
const QString kRefused = "Can't program Flash:\n";
const QString kBsb = "Can't program BSB: ";
const QString kBljb = "Can't program BLJB: ";
const QString kRestart = "Can't restart the KX40:\n";
// The loader's texts behind them.
const QString kEcho = "Echo wrong in sendIspRecord()";
const QString kResult = "Timeout in getIspResult()";
const QString kProgram = "Timeout in setIspProgram()";
const QString kBlank = "Timeout in doIspBlankCheck()";
// Causes named where no text of the protocol's own fits.
const QString kNoSync = "The bootloader did not answer \"U\"";
const QString kNoEcho = "The unit did not echo the record";
const QString kUnitRefused = "The unit refused the record";
const QString kGone = "The USB converter has left the bus";
const QString kWriteFailed = "Writing to the USB converter failed";
const QString kReadFailed = "Reading from the USB converter failed";
const QString kLines = "The USB converter did not take the control-line setting";
const QString kLineSetting = "The USB converter did not take the line setting";
const QString kNone;

// Records.
const std::string kDisplay = ":050000040000000F02E6";
const std::string kEeprom = ":010005070EE5"; // interface byte 5 := 14
const std::string kStart = kStartRecord;
const std::string kVer = ":020000050F00EA";
const std::string kMan = ":020000050000F9";
const std::string kDev1 = ":020000050001F8";
const std::string kDev2 = ":020000050002F7";
const std::string kDev3 = ":020000050003F6";
const std::string kEraseRec = ":0100000307F5";
const std::string kBsbRec = ":03000003060000F4";
const std::string kBljbRec = ":030000030A0400EC";
// Flash records by their heads: count, address, type.
const std::string kBlock1 = ":80000000";  // 128 bytes at 0x0000
const std::string kBlock2 = ":48008000";  // 72 at 0x0080
const std::string kHeader1 = ":103FF000"; // segment header at 0x3FF0
const std::string kBlock3 = ":28400000";  // 40 at 0x4000
const std::string kHeader2 = ":107FF000";

constexpr int32_t kNewInterface = 14;   // "USB"
constexpr int32_t kOtherInterface = 13; // "RS422"

std::vector<Row> matrix()
{
    const Op Cf = Op::Configure, Ch = Op::Change, Dc = Op::Disconnect, Up = Op::Update;
    std::vector<Row> rows{
        // Configure: opening, entering the bootloader, the display request.
        {"open: line settings refused", Cf, "", C::RefuseLineSetting, kOpen, '-'},
        {"entry: framing refused", Cf, "", C::RefuseLineSetting, kRead + kLineSetting, 'E', 1, 1},
        {"sync: framing refused", Cf, "U", C::RefuseLineSetting, kRead + kLineSetting, 'N', -1},
        {"reset pattern refused", Cf, "lines", C::FailBitMode, kRead + kLines, 'E', -1},
        {"reset pattern refused once", Cf, "lines", C::FailBitMode, kNone, 'N'},
        {"sync: no answer", Cf, "U", U::NoAnswer, kRead + kNoSync, 'E', -1},
        {"sync: three answers lost", Cf, "U", U::NoAnswer, kNone, 'N', 3},
        {"sync: wrong answer", Cf, "U", U::WrongEcho, kRead + kNoSync, 'E', -1},
        {"sync: write fails", Cf, "U", C::FailWrite, kRead + kWriteFailed, 'E', -1},
        {"sync: read fails", Cf, "U", C::FailRead, kRead + kReadFailed, 'E', -1},
        {"sync: unplugged", Cf, "U", C::UnplugOnWrite, kRead + kGone, '-'},
        {"display: no answer", Cf, kDisplay, U::NoAnswer, kRead + kBlank, 'E'},
        {"display: wrong echo", Cf, kDisplay, U::WrongEcho, kRead + kBlank, 'E'},
        {"display: corrupted", Cf, kDisplay, U::CorruptReply, kRead + kResult, 'E'},
        {"display: truncated", Cf, kDisplay, U::TruncateReply, kRead + kResult, 'E'},
        {"display: no reply", Cf, kDisplay, U::NoReply, kRead + kBlank, 'E'},
        {"display: unplugged", Cf, kDisplay, U::Unplug, kRead + kGone, '-'},
        {"display: write fails", Cf, kDisplay, C::FailWrite, kRead + kWriteFailed, 'E'},
        {"display: partial write", Cf, kDisplay, C::PartialWrite, kNone, 'N'},
        {"display: converter takes nothing", Cf, kDisplay, C::ZeroWrite, kRead + kWriteFailed, 'E',
         -1},
        {"display: echo read fails", Cf, kDisplay, C::FailRead, kRead + kReadFailed, 'E'},
        {"display: reply read fails", Cf, kDisplay, C::FailRead, kRead + kReadFailed, 'E', 1, 1},
        {"display: unplugged while sent", Cf, kDisplay, C::UnplugOnWrite, kRead + kGone, '-'},

        // A setting change: one EEPROM byte.
        {"EEPROM: no answer", Ch, kEeprom, U::NoAnswer, kWrite + kProgram, 'N'},
        {"EEPROM: wrong echo", Ch, kEeprom, U::WrongEcho, kWrite + kProgram, 'N'},
        {"EEPROM: corrupted", Ch, kEeprom, U::CorruptReply, kWrite + kProgram, 'N'},
        {"EEPROM: truncated", Ch, kEeprom, U::TruncateReply, kWrite + kProgram, 'N'},
        {"EEPROM: refused", Ch, kEeprom, U::Refuse, kWrite + kUnitRefused, 'N'},
        {"EEPROM: no reply", Ch, kEeprom, U::NoReply, kWrite + kProgram, 'N'},
        {"EEPROM: unplugged", Ch, kEeprom, U::Unplug, kWrite + kGone, '-'},
        {"EEPROM: write fails", Ch, kEeprom, C::FailWrite, kWrite + kWriteFailed, 'N'},
        {"EEPROM: partial write", Ch, kEeprom, C::PartialWrite, kNone, 'N'},
        {"EEPROM: converter takes nothing", Ch, kEeprom, C::ZeroWrite, kWrite + kWriteFailed, 'N',
         -1},
        {"EEPROM: echo read fails", Ch, kEeprom, C::FailRead, kWrite + kReadFailed, 'N'},
        {"EEPROM: acknowledgement read fails", Ch, kEeprom, C::FailRead, kWrite + kReadFailed, 'N',
         1, 1},
        {"EEPROM: unplugged while sent", Ch, kEeprom, C::UnplugOnWrite, kWrite + kGone, '-'},

        // Disconnect: releasing the lines, the start record, the framing.  It
        // tells nothing, whatever happens.
        {"release: lines refused", Dc, "lines", C::FailBitMode, kNone, 'E', -1},
        {"start: no answer", Dc, kStart, U::NoAnswer, kNone, 'E'},
        {"start: wrong echo", Dc, kStart, U::WrongEcho, kNone, 'E'},
        {"start: not executed", Dc, kStart, U::NoReply, kNone, 'E'},
        {"start: unplugged", Dc, kStart, U::Unplug, kNone, '-'},
        {"start: write fails", Dc, kStart, C::FailWrite, kNone, 'E'},
        {"start: partial write", Dc, kStart, C::PartialWrite, kNone, 'E'},
        {"start: echo read fails", Dc, kStart, C::FailRead, kNone, 'E'},
        {"start: unplugged while sent", Dc, kStart, C::UnplugOnWrite, kNone, '-'},
        {"start: framing refused", Dc, kStart, C::RefuseLineSetting, kNone, 'N', -1},

        // Flash Update: entry, identity, erase, flash records, BSB, BLJB, start.
        {"update sync: no answer", Up, "U", U::NoAnswer, kConnect, 'E', -1},
        {"update entry: framing refused", Up, "", C::RefuseLineSetting, kConnect, 'E', 1, 1},
        {"update: reset pattern refused", Up, "lines", C::FailBitMode, kConnect, 'E', -1},
        {"update: reset pattern refused once", Up, "lines", C::FailBitMode, kUpdateSuccess, 'N'},
        {"update sync: unplugged", Up, "U", C::UnplugOnWrite, kConnect, '-'},
        {"version: no answer", Up, kVer, U::NoAnswer, kVersion + kNoEcho, 'E'},
        {"version: wrong echo", Up, kVer, U::WrongEcho, kVersion + kEcho, 'E'},
        {"version: corrupted", Up, kVer, U::CorruptReply, kVersion + kResult, 'E'},
        {"version: truncated", Up, kVer, U::TruncateReply, kVersion + kResult, 'E'},
        {"version: no reply", Up, kVer, U::NoReply, kVersion + kResult, 'E'},
        {"version: unplugged", Up, kVer, U::Unplug, kVersion + kGone, '-'},
        {"version: read fails", Up, kVer, C::FailRead, kVersion + kReadFailed, 'E'},
        {"manufacturer: no answer", Up, kMan, U::NoAnswer, kMaker + kNoEcho, 'E'},
        {"manufacturer: wrong echo", Up, kMan, U::WrongEcho, kMaker + kEcho, 'E'},
        {"manufacturer: corrupted", Up, kMan, U::CorruptReply, kMaker + kResult, 'E'},
        {"manufacturer: truncated", Up, kMan, U::TruncateReply, kMaker + kResult, 'E'},
        {"manufacturer: no reply", Up, kMan, U::NoReply, kMaker + kResult, 'E'},
        {"manufacturer: unplugged", Up, kMan, U::Unplug, kMaker + kGone, '-'},
        {"manufacturer: write fails", Up, kMan, C::FailWrite, kMaker + kWriteFailed, 'E'},
        {"erase: no answer", Up, kEraseRec, U::NoAnswer, kErase, 'E'},
        {"erase: wrong echo", Up, kEraseRec, U::WrongEcho, kErase, 'E'},
        {"erase: corrupted", Up, kEraseRec, U::CorruptReply, kErase, 'E'},
        {"erase: truncated", Up, kEraseRec, U::TruncateReply, kErase, 'E'},
        {"erase: refused", Up, kEraseRec, U::Refuse, kErase, 'E'},
        {"erase: no reply", Up, kEraseRec, U::NoReply, kErase, 'E'},
        {"erase: unplugged", Up, kEraseRec, U::Unplug, kErase, '-'},
        {"erase: write fails", Up, kEraseRec, C::FailWrite, kErase, 'E'},
        {"erase: read fails", Up, kEraseRec, C::FailRead, kErase, 'E', 1, 1},
        {"block: write fails", Up, kBlock1, C::FailWrite, kComm + kWriteFailed, 'E'},
        {"block: partial write", Up, kBlock1, C::PartialWrite, kUpdateSuccess, 'N'},
        {"block: converter takes nothing", Up, kBlock1, C::ZeroWrite, kComm + kWriteFailed, 'E', -1},
        {"block: echo read fails", Up, kBlock1, C::FailRead, kComm + kReadFailed, 'E'},
        {"block: acknowledgement read fails", Up, kBlock2, C::FailRead, kComm + kReadFailed, 'E', 1,
         1},
        {"block: unplugged while sent", Up, kBlock3, C::UnplugOnWrite, kComm + kGone, '-'},
        {"BSB: no answer", Up, kBsbRec, U::NoAnswer, kBsb + kNoEcho, 'E'},
        {"BSB: wrong echo", Up, kBsbRec, U::WrongEcho, kBsb + kEcho, 'E'},
        {"BSB: corrupted", Up, kBsbRec, U::CorruptReply, kBsb, 'E'},
        {"BSB: truncated", Up, kBsbRec, U::TruncateReply, kBsb + kResult, 'E'},
        {"BSB: refused", Up, kBsbRec, U::Refuse, kBsb + kUnitRefused, 'E'},
        {"BSB: no reply", Up, kBsbRec, U::NoReply, kBsb + kResult, 'E'},
        {"BSB: unplugged", Up, kBsbRec, U::Unplug, kBsb + kGone, '-'},
        {"BSB: write fails", Up, kBsbRec, C::FailWrite, kBsb + kWriteFailed, 'E'},
        {"BLJB: no answer", Up, kBljbRec, U::NoAnswer, kBljb + kNoEcho, 'E'},
        {"BLJB: wrong echo", Up, kBljbRec, U::WrongEcho, kBljb + kEcho, 'E'},
        {"BLJB: corrupted", Up, kBljbRec, U::CorruptReply, kBljb, 'E'},
        {"BLJB: truncated", Up, kBljbRec, U::TruncateReply, kBljb + kResult, 'E'},
        {"BLJB: refused", Up, kBljbRec, U::Refuse, kBljb + kUnitRefused, 'E'},
        {"BLJB: no reply", Up, kBljbRec, U::NoReply, kBljb + kResult, 'E'},
        {"BLJB: unplugged", Up, kBljbRec, U::Unplug, kBljb + kGone, '-'},
        {"BLJB: read fails", Up, kBljbRec, C::FailRead, kBljb + kReadFailed, 'E'},
        // The flash is programmed.  A start record that does not go through
        // is made good by a reset into the firmware; an update whose unit
        // could not be let go of at all has failed.
        {"update start: no answer", Up, kStart, U::NoAnswer, kUpdateSuccess, 'N'},
        {"update start: wrong echo", Up, kStart, U::WrongEcho, kUpdateSuccess, 'N'},
        {"update start: not executed", Up, kStart, U::NoReply, kUpdateSuccess, 'N'},
        {"update start: unplugged", Up, kStart, U::Unplug, kRestart + kGone, '-'},
        {"update start: unplugged while sent", Up, kStart, C::UnplugOnWrite, kRestart + kGone, '-'},
        {"update start: write fails", Up, kStart, C::FailWrite, kUpdateSuccess, 'N'},
        {"update start: echo read fails", Up, kStart, C::FailRead, kUpdateSuccess, 'N'},
        // (the first of the three releases that come before the start record)
        {"update release: lines refused", Up, kStart, C::FailBitMode, kUpdateSuccess, 'N', 1, -3},
        // Every control-line setting refused from there: neither way out works.
        {"update release: lines refused for good", Up, kStart, C::FailBitMode, kRestart + kLines, 'N',
         -1, -3},
    };
    // Each device byte the same way.
    for (const std::string &dev : {kDev1, kDev2, kDev3}) {
        const std::vector<Row> device{
            {"device: no answer", Up, dev, U::NoAnswer, kDevice + kNoEcho, 'E'},
            {"device: wrong echo", Up, dev, U::WrongEcho, kDevice + kEcho, 'E'},
            {"device: corrupted", Up, dev, U::CorruptReply, kDevice + kResult, 'E'},
            {"device: truncated", Up, dev, U::TruncateReply, kDevice + kResult, 'E'},
            {"device: no reply", Up, dev, U::NoReply, kDevice + kResult, 'E'},
            {"device: unplugged", Up, dev, U::Unplug, kDevice + kGone, '-'},
        };
        rows.insert(rows.end(), device.begin(), device.end());
    }
    // Every flash record the same way: each segment's data and its header.
    for (const std::string &rec : {kBlock1, kBlock2, kHeader1, kBlock3, kHeader2}) {
        const std::vector<Row> flash{
            {"flash record: no answer", Up, rec, U::NoAnswer, kComm + kProgram, 'E'},
            {"flash record: wrong echo", Up, rec, U::WrongEcho, kComm + kProgram, 'E'},
            {"flash record: corrupted", Up, rec, U::CorruptReply, kComm + kProgram, 'E'},
            {"flash record: truncated", Up, rec, U::TruncateReply, kComm + kProgram, 'E'},
            {"flash record: refused", Up, rec, U::Refuse, kRefused + kUnitRefused, 'E'},
            {"flash record: no reply", Up, rec, U::NoReply, kComm + kProgram, 'E'},
            {"flash record: unplugged", Up, rec, U::Unplug, kComm + kGone, '-'},
        };
        rows.insert(rows.end(), flash.begin(), flash.end());
    }
    return rows;
}

// ---------------------------------------------------------------------------

constexpr double kEntryAttemptMs = 5 + 10 + 5 + 5 + 30 + 100; // reset waits + the answer to "U"
// The most a pull may cost beyond the command's fault-free time.
constexpr double kGoneMs = 10;
constexpr unsigned kUserMs = 2000;                            // between one command and the next
// One standing read time-out to clean up after a failure: the start record's
// echo when leaving, or the quiet line that ends a failed write's leftovers.
constexpr double kCleanUpMs = 100;

bool unplugs(const Fault &f)
{
    return f == Fault(U::Unplug) || f == Fault(C::UnplugOnWrite);
}

// The records a transcript's written bytes hold, in order ("U" skipped).
std::vector<std::string> records(const std::string &written)
{
    std::vector<std::string> out;
    for (size_t i = written.find(':'); i != std::string::npos; i = written.find(':', i + 1)) {
        const size_t n = std::stoul(written.substr(i + 1, 2), nullptr, 16);
        out.push_back(written.substr(i, 11 + 2 * n));
    }
    return out;
}

struct Clean {
    std::vector<Event> events;
    double ms = 0;
};

class FaultMatrixTest : public SessionTest {
protected:
    // Up to the command itself: a fresh unit and window, connected for a
    // change or a Disconnect.
    void prepare(Op op)
    {
        fresh();
        if (op == Op::Change || op == Op::Disconnect) {
            ASSERT_TRUE(configure());
        }
        prompts.boxes.clear();
        bench.transcript.clear();
    }

    void run(Op op)
    {
        switch (op) {
        case Op::Configure: configure(); break;
        case Op::Change: change(kNewInterface); break;
        case Op::Disconnect: disconnect(); break;
        case Op::Update: update(); break;
        }
    }

    const Clean &clean(Op op)
    {
        auto it = m_clean.find(op);
        if (it != m_clean.end())
            return it->second;
        prepare(op);
        const double t0 = bench.nowMs();
        run(op);
        Clean c{bench.transcript.events, bench.nowMs() - t0};
        return m_clean.emplace(op, std::move(c)).first->second;
    }

    // Index of the row's exchange in the fault-free transcript.
    static size_t anchor(const std::string &where, const std::vector<Event> &events)
    {
        if (where.empty())
            return 0;
        for (size_t i = 0; i < events.size(); ++i) {
            const Event &e = events[i];
            if (where == "lines" ? e.call == "FT_SetBitMode" && e.args.at(1) == 0x20
                                 : e.call == "FT_W32_WriteFile" && e.data.rfind(where, 0) == 0)
                return i;
        }
        ADD_FAILURE() << "no exchange " << where;
        return events.size();
    }

    static int callsBefore(const std::vector<Event> &events, size_t end, const char *call)
    {
        return int(std::count_if(events.begin(), events.begin() + long(end),
                                 [&](const Event &e) { return e.call == call; }));
    }

    void arm(const Row &row, const Clean &c)
    {
        const size_t at = anchor(row.at, c.events);
        if (const auto *kind = std::get_if<ConverterFaultKind>(&row.fault)) {
            const char *call = *kind == C::RefuseLineSetting ? "FT_W32_SetCommState"
                               : *kind == C::FailRead        ? "FT_W32_ReadFile"
                               : *kind == C::FailBitMode     ? "FT_SetBitMode"
                                                             : "FT_W32_WriteFile";
            ConverterFault f{*kind};
            f.skip = callsBefore(c.events, at, call) + row.offset;
            f.times = row.times;
            converter().faults.push_back(f);
            return;
        }
        const UnitFaultKind kind = std::get<UnitFaultKind>(row.fault);
        if (row.at == "U") { // the answer to "U" is no record
            if (kind == U::NoAnswer)
                unit->syncIgnored = row.times;
            else
                unit->outputFilter = [left = row.times](std::string &s) mutable {
                    if (s == "U" && left != 0) {
                        s = "u";
                        if (left > 0)
                            --left;
                    }
                };
            return;
        }
        // Faults that cut a record short strike as its type arrives, the others
        // once it is complete: count the same records sent before this one.
        std::string written;
        for (size_t i = 0; i < at; ++i)
            if (c.events[i].call == "FT_W32_WriteFile")
                written += c.events[i].data;
        const std::string &rec = c.events[at].data;
        const int type = std::stoi(rec.substr(7, 2), nullptr, 16);
        const bool early = kind == U::NoAnswer || kind == U::Unplug;
        const int first = early || rec.size() < 13 ? -1 : std::stoi(rec.substr(9, 2), nullptr, 16);
        UnitFault f{kind, type, first};
        for (const std::string &r : records(written))
            f.skip += r.substr(7, 2) == rec.substr(7, 2) &&
                      (first < 0 || r.substr(9, 2) == rec.substr(9, 2));
        f.times = row.times;
        unit->faults.push_back(f);
    }

    void check(const Row &row);

    std::map<Op, Clean> m_clean;
};

void FaultMatrixTest::check(const Row &row)
{
    const Clean &c = clean(row.op);
    prepare(row.op);
    arm(row, c);
    const auto eeprom = unit->eeprom;
    const double t0 = bench.nowMs();
    run(row.op);
    const double took = bench.nowMs() - t0;
    const std::vector<Event> events = bench.transcript.events;
    const std::vector<QString> messages = told();

    // What the user is told.
    EXPECT_EQ(messages,
              row.message.isEmpty() ? std::vector<QString>{} : std::vector<QString>{row.message});
    for (const ScriptedPrompts::Box &b : prompts.boxes) {
        if (b.text.startsWith("Can't program B")) {
            EXPECT_EQ(b.icon, IPrompts::Icon::Stop);
        }
    }

    // Within the time-outs: every attempt of the entry, or one time-out for
    // the struck exchange and one standing time-out to clean up after it.
    const bool entry = row.op != Op::Disconnect && (row.at == "U" || row.at == "lines");
    const double bound = c.ms + (entry ? CIspLoader::kEntryAttempts * kEntryAttemptMs
                                       : readTimeoutMs(row.at) + kCleanUpMs);
    EXPECT_LE(took, bound);
    // A converter that has left the bus ends the command at once: no attempt
    // and no wait after the pull runs out.
    if (unplugs(row.fault)) {
        EXPECT_LE(took, c.ms + kGoneMs);
    }

    // What is left: read time-outs, framing, lines, memories.
    expectTimeoutsRestored(events);
    if (row.line != '-') {
        EXPECT_EQ(converter().framing(), row.line == 'E' ? kFraming8E1 : kFraming8N2);
    }
    EXPECT_EQ(dlg->isConnected(),
              row.op == Op::Change || (row.op == Op::Configure && row.message.isEmpty()));
    std::vector<size_t> changed;
    for (size_t a = 0; a < eeprom.size(); ++a)
        if (unit->eeprom[a] != eeprom[a])
            changed.push_back(a);
    EXPECT_TRUE(changed.empty() ||
                (row.op == Op::Change && changed == std::vector<size_t>{kChangedByte}))
        << "EEPROM bytes changed: " << ::testing::PrintToString(changed);
    if (row.op == Op::Update) {
        const size_t at = anchor(row.at, c.events);
        const size_t erase = anchor(kEraseRec, c.events);
        const size_t fuses = anchor(kBljbRec, c.events);
        const bool success = row.message == kUpdateSuccess;
        if (at < erase && !success) {
            EXPECT_TRUE(std::all_of(unit->flash.begin(), unit->flash.end(), [](uint8_t b) {
                return b == kOldFirmware;
            })) << "flash touched before the erase";
        }
        if (at <= fuses && !success) {
            for (const QString &m : messages)
                EXPECT_FALSE(m.startsWith("Programming KX40 was successful.\n\n"));
        }
        if (success) {
            EXPECT_TRUE(flashHoldsTheUpdate());
        }
    }

    // A unit whose bootloader was never reached runs its own firmware again.
    if (entry && !row.message.isEmpty() && row.line != '-') {
        EXPECT_EQ(unit->state(), UnitState::Application);
    }

    // The unit runs or sits in its bootloader; the same command, with the
    // fault cleared (and the converter back), works.
    EXPECT_NE(unit->state(), UnitState::Reset);
    EXPECT_TRUE(linesReleased());
    bench.sleepMs(kUserMs); // the user reads the message, and maybe plugs the unit in again
    if (unplugs(row.fault))
        bench.plug(kSerial);
    bench.clearFaults();
    // Configured by the row itself, or holding a dead handle: start over.
    if (dlg->isConnected() && (row.op != Op::Change || unplugs(row.fault)))
        disconnect();
    prompts.boxes.clear();
    switch (row.op) {
    case Op::Configure:
        ASSERT_TRUE(configure());
        EXPECT_TRUE(imageShown());
        break;
    case Op::Change:
        if (!dlg->isConnected()) {
            ASSERT_TRUE(configure());
        }
        // Again, and then another value: the line must be back in step.
        change(kNewInterface);
        change(kOtherInterface);
        EXPECT_EQ(unit->eeprom[kChangedByte], kOtherInterface);
        break;
    case Op::Disconnect: ASSERT_TRUE(configure()); break;
    case Op::Update:
        update();
        EXPECT_TRUE(flashHoldsTheUpdate());
        break;
    }
    if (dlg->isConnected())
        disconnect();
    EXPECT_EQ(told(),
              row.op == Op::Update ? std::vector<QString>{kUpdateSuccess} : std::vector<QString>{});
    EXPECT_EQ(unit->state(), UnitState::Application);
    EXPECT_FALSE(converter().isOpen());
}

TEST_F(FaultMatrixTest, EveryFaultEndsCleanlyAndTheNextAttemptWorks)
{
    for (const Row &row : matrix()) {
        SCOPED_TRACE(row.name + std::string(" @ ") + row.at);
        check(row);
    }
}

} // namespace
