// The Flash Update command, whole, against a simulated unit: what lands in its
// flash, what the user is told, and that the unit runs again at every ending.

#include "ConfigDlg.h"
#include "KxuPack.h"
#include "bench_fixture.h"
#include "scripted_prompts.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <fstream>
#include <memory>

using namespace kx40::sim;

namespace {

const std::vector<uint8_t> kImage{0x48, 0x00, 0x00, 0x00, 0x01, 12, 1, 0,
                                  25,   33,   43,   52,   23,   32, 49, 3};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 13);
    return v;
}

class FlashUpdateTest : public BenchTest {
protected:
    void SetUp() override
    {
        BenchTest::SetUp();
        unit = &bench.addUnit("KX4A0001");
        unit->fillEeprom(kImage);
        std::fill(unit->flash.begin(), unit->flash.end(), uint8_t(0x11)); // the old firmware
        // Two segments: 300 bytes at 0x0000, a full code area at 0x4000.
        segments = {{0x0000, 1, pattern(300, 1)}, {0x4000, 2, pattern(kxu::kCodeAreaSize, 7)}};
        path = write("good.kxu", kxu::buildFlashFile(segments));
    }

    void TearDown() override
    {
        dlg.reset();
        BenchTest::TearDown();
    }

    QString write(const char *name, const std::vector<uint8_t> &bytes)
    {
        const QString p = dir.filePath(QString::fromUtf8(name));
        std::ofstream(p.toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }

    // Answers Yes to the warning, picks `file` (empty: cancels) and runs the command.
    void update(const QString &file)
    {
        if (!dlg)
            dlg = std::make_unique<CConfigDlg>(prompts);
        prompts.watched = dlg.get();
        prompts.boxes.clear();
        prompts.answers.push_back(IPrompts::Yes);
        if (!file.isEmpty())
            prompts.files.push_back(file);
        bench.transcript.clear();
        dlg->findChild<QAction *>("ID_FILE_FLASH_UPDATE")->trigger();
    }

    const ScriptedPrompts::Box &lastBox() const { return prompts.boxes.back(); }

    bool flashHolds(uint32_t at, const std::vector<uint8_t> &bytes) const
    {
        return std::equal(bytes.begin(), bytes.end(), unit->flash.begin() + at);
    }

    Unit *unit = nullptr;
    QTemporaryDir dir;
    std::vector<kxu::SegmentSpec> segments;
    QString path;
    ScriptedPrompts prompts;
    std::unique_ptr<CConfigDlg> dlg;
};

TEST_F(FlashUpdateTest, AWholeUpdateProgramsEverySegmentAndRestartsTheUnit)
{
    const auto eeprom = unit->eeprom;
    dlg = std::make_unique<CConfigDlg>(prompts);
    dlg->show();
    bool closedDuringRun = false;
    bool progressOwnedByMain = false;
    prompts.onBox = [&](QWidget *owner) {
        // A close request in the middle of the run is ignored.
        if (owner && owner->objectName() == "CFlashProgressDlg") {
            dlg->close();
            closedDuringRun = !dlg->isVisible();
            // Kept above the main window by the window system (on Windows the
            // main window came back over it when the file dialog closed).
            progressOwnedByMain = owner->windowHandle() && owner->windowHandle()->transientParent() == dlg->windowHandle();
        }
        const QByteArray shots = qgetenv("KX40_SCREENSHOT_DIR");
        if (!shots.isEmpty() && owner && owner->objectName() == "CFlashProgressDlg")
            owner->grab().save(QString::fromUtf8(shots) + "/progress-done.png");
    };
    update(path);
    EXPECT_FALSE(closedDuringRun);
    EXPECT_TRUE(progressOwnedByMain);

    ASSERT_EQ(prompts.boxes.size(), 2u); // the warning, then the news
    EXPECT_EQ(prompts.boxes[0].text, "WARNING!\n\nThe KX40 will stop working while updating its "
                                     "flash memory.\n\nDo you want to continue?");
    EXPECT_EQ(prompts.boxes[0].defaultAnswer, IPrompts::No);
    EXPECT_EQ(lastBox().text, "Programming KX40 was successful.\n\n"
                              "Segment: 1, Size: 0x12C\nSegment: 2, Size: 0x3FF0\n");
    EXPECT_EQ(lastBox().icon, IPrompts::Icon::Information);
    EXPECT_EQ(lastBox().owner, "CFlashProgressDlg");
    EXPECT_EQ(lastBox().progressMax, int(300 + kxu::kCodeAreaSize + 5000));
    EXPECT_EQ(lastBox().progress, lastBox().progressMax); // full before the news
    EXPECT_FALSE(lastBox().watchedEnabled);               // main window off meanwhile
    EXPECT_TRUE(dlg->isEnabled());

    // Data at each load address, 0xFF after it, its header from the file at +0x3FF0.
    const auto file = kxu::buildFlashFile(segments);
    size_t at = kxu::kFileHeaderSize;
    for (const auto &s : segments) {
        EXPECT_TRUE(flashHolds(s.loadAddress, s.data)) << s.loadAddress;
        const std::vector<uint8_t> header(file.begin() + long(at), file.begin() + long(at) + 16);
        EXPECT_TRUE(flashHolds(s.loadAddress + 0x3FF0, header)) << s.loadAddress;
        at += 16 + s.data.size();
    }
    EXPECT_EQ(unit->flash[300], 0xFF);     // erased, not the old firmware
    EXPECT_EQ(unit->flash[0x8000], 0xFF);
    EXPECT_EQ(unit->bsb, 0x00);
    EXPECT_EQ(unit->bljb, 0x00);
    EXPECT_EQ(unit->eeprom, eeprom);
    EXPECT_EQ(unit->state(), UnitState::Application);
    EXPECT_FALSE(dlg->isConnected());
    EXPECT_FALSE(bench.find("KX4A0001")->isOpen()); // closed: the next command picks afresh

    // The identity was checked before the erase; BSB and BLJB came last.
    const std::string line = bench.transcript.written();
    const size_t erase = line.find(":0100000307F5");
    ASSERT_NE(erase, std::string::npos);
    EXPECT_LT(line.find(":020000050003F6"), erase);
    EXPECT_LT(line.rfind(":80"), line.find(":03000003060000F4"));
    EXPECT_LT(line.find(":03000003060000F4"), line.find(":030000030A0400EC"));
    EXPECT_EQ(prompts.beeps, 0);
}

TEST_F(FlashUpdateTest, FailuresSayWhyAndLeaveTheUnitRunning)
{
    struct Case {
        const char *name;
        std::function<void(Unit &)> arrange;
        QString message;
        IPrompts::Icon icon;
        bool erased;
        int bar; // where the bar stands under the message; it is set full after
    };
    using K = UnitFaultKind;
    const std::vector<Case> cases{
        {"manufacturer", [](Unit &u) { u.manufacturer = 0x1E; },
         "Flash-ROM manufacturer 0x1E is unknown", IPrompts::Icon::Exclamation, false, 1000},
        {"device", [](Unit &u) { u.device = {0xD7, 0xEC, 0x00}; },
         "Flash-ROM device 0xD7EC00 is unknown", IPrompts::Icon::Exclamation, false, 1000},
        {"version", [](Unit &u) { u.faults = {{K::NoReply, 0x05, 0x0F}}; },
         "Can't get ISP ROM version number:\nTimeout in getIspResult()",
         IPrompts::Icon::Exclamation, false, 1000},
        {"erase", [](Unit &u) { u.faults = {{K::NoReply, 0x03, 0x07}}; }, "Can't erase chip",
         IPrompts::Icon::Exclamation, false, 1000},
        {"refused block", [](Unit &u) { u.faults = {{K::Refuse, 0x00, -1, 1}}; },
         "Can't program Flash:\nThe unit refused the record", IPrompts::Icon::Exclamation, true,
         3300},
        {"lost block", [](Unit &u) { u.faults = {{K::NoReply, 0x00, -1, 5}}; },
         "Communication error while programming Flash:\nTimeout in setIspProgram()",
         IPrompts::Icon::Exclamation, true, 3000 + 300 + 16 + int(kxu::kCodeAreaSize)},
        {"BSB", [](Unit &u) { u.faults = {{K::NoReply, 0x03, 0x06}}; },
         "Can't program BSB: Timeout in getIspResult()", IPrompts::Icon::Stop, true,
         3000 + 300 + 16 + int(kxu::kCodeAreaSize) + 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One window for every case: no failure may show the text of the one before.
        std::fill(unit->flash.begin(), unit->flash.end(), uint8_t(0x11));
        unit->faults.clear();
        unit->manufacturer = 0x58;
        unit->device = {0xD7, 0xEC, 0xEF};
        c.arrange(*unit);
        update(path);
        EXPECT_EQ(lastBox().text, c.message);
        EXPECT_EQ(lastBox().icon, c.icon);
        EXPECT_EQ(lastBox().progress, c.bar);
        EXPECT_EQ(lastBox().progressMax, int(300 + kxu::kCodeAreaSize + 5000));
        EXPECT_EQ(prompts.boxes.size(), 2u);
        EXPECT_EQ(unit->flash[0x2000] == 0xFF, c.erased);
        EXPECT_EQ(bench.transcript.written().find(":030000030A0400EC"), std::string::npos);
        EXPECT_EQ(unit->state(), UnitState::Application);
        EXPECT_FALSE(dlg->isConnected());
        EXPECT_TRUE(dlg->isEnabled());
    }
}

TEST_F(FlashUpdateTest, EndingsBeforeTheProgressWindow)
{
    // No or Cancel: the unit is not even opened.
    for (int answer : {IPrompts::No, IPrompts::Cancel}) {
        dlg = std::make_unique<CConfigDlg>(prompts);
        bench.transcript.clear();
        prompts.answers.push_back(answer);
        dlg->OnFlashUpdate();
        EXPECT_TRUE(bench.transcript.events.empty());
    }

    // A cancelled file dialog: no message, the bootloader is left again.
    update(QString());
    EXPECT_EQ(prompts.lastFilter, "Flash update files (*.kxu);;All files (*.*)");
    EXPECT_EQ(prompts.lastSuffix, "kxu");
    EXPECT_FALSE(prompts.watchedEnabledAtFile); // the owner is off while the dialog is open
    EXPECT_TRUE(dlg->isEnabled());
    EXPECT_EQ(prompts.boxes.size(), 1u);
    EXPECT_NE(bench.transcript.written().find(":0400000303010000F5"), std::string::npos);
    EXPECT_EQ(unit->state(), UnitState::Application);

    // A file that fails its header test: the reader's message, no progress window.
    std::vector<uint8_t> bad = kxu::buildFlashFile(segments);
    bad[0] = 'X';
    update(write("bad.kxu", bad));
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_NE(lastBox().owner, "CFlashProgressDlg");
    EXPECT_EQ(prompts.beeps, 1);
    EXPECT_EQ(lastBox().icon, IPrompts::Icon::Stop);
    EXPECT_EQ(unit->state(), UnitState::Application);
    EXPECT_EQ(unit->flash[0], 0x11);

    // A segment that fails verification: over the progress window, bar empty.
    std::vector<uint8_t> corrupt = kxu::buildFlashFile(segments);
    corrupt.back() ^= 0x01;
    update(write("corrupt.kxu", corrupt));
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_EQ(lastBox().owner, "CFlashProgressDlg");
    EXPECT_EQ(lastBox().progress, 0);
    EXPECT_EQ(unit->flash[0], 0x11);
    EXPECT_EQ(unit->state(), UnitState::Application);

    // A unit that never answers: the command says so, and the controller is
    // reset once more with line 2 released, into its own firmware.
    unit->syncIgnored = -1;
    update(path);
    EXPECT_EQ(lastBox().text, "Can't connect to KX40");
    EXPECT_TRUE(prompts.files.size() == 1); // the file dialog never came
    const auto modes = bench.transcript.bitModes();
    ASSERT_GE(modes.size(), 5u);
    using Masks = std::vector<std::pair<uint8_t, uint8_t>>;
    const Masks closing{{0x00, 0x20}, {0x22, 0x20}, {0x20, 0x20}, {0x00, 0x20}, {0x00, 0x00}};
    EXPECT_EQ(Masks(modes.end() - 5, modes.end()), closing);
    bench.sleepMs(50);
    EXPECT_EQ(unit->state(), UnitState::Application);
    EXPECT_EQ(bench.find("KX4A0001")->framing(), kFraming8E1);
    EXPECT_FALSE(bench.find("KX4A0001")->isOpen());
}

// Checksums all right, blocks not: nothing is erased, the unit runs on.
TEST_F(FlashUpdateTest, AFileWhoseBlocksLeaveTheFlashIsRefusedBeforeTheErase)
{
    const struct {
        const char *name;
        std::vector<kxu::SegmentSpec> segments;
        const char *message;
    } cases[] = {
        {"wraps", {{0xC100, 1, pattern(200, 3)}},
         "Flash update segment 1 at 0xC100 does not fit in the flash (its block would end at "
         "0x10100, past 0x10000)"},
        {"same address", {{0x4000, 1, pattern(20, 3)}, {0x4000, 2, pattern(30, 4)}},
         "Flash update segment 2 at 0x4000 overlaps segment 1 at 0x4000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        update(write("layout.kxu", kxu::buildFlashFile(c.segments)));
        ASSERT_EQ(prompts.boxes.size(), 2u);
        EXPECT_EQ(lastBox().text, c.message);
        EXPECT_EQ(lastBox().icon, IPrompts::Icon::Stop);
        EXPECT_EQ(lastBox().owner, "CFlashProgressDlg");
        EXPECT_EQ(bench.transcript.written().find(":0100000307F5"), std::string::npos);
        EXPECT_TRUE(std::all_of(unit->flash.begin(), unit->flash.end(),
                                [](uint8_t b) { return b == 0x11; }));
        EXPECT_EQ(unit->state(), UnitState::Application);
    }
}

// What was verified is what gets programmed, whatever happens to the file after.
TEST_F(FlashUpdateTest, AFileChangedAfterItsVerificationCannotReachTheFlash)
{
    const std::vector<uint8_t> original = kxu::buildFlashFile(segments);
    const struct {
        const char *name;
        std::vector<uint8_t> replacement;
    } cases[] = {
        {"replaced", kxu::buildFlashFile({{0x0000, 1, pattern(300, 99)}})},
        {"cut short", std::vector<uint8_t>(original.begin(), original.begin() + 400)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(unit->flash.begin(), unit->flash.end(), uint8_t(0x11));
        const QString file = write("changing.kxu", original);
        // The identity reads come after the verification: rewrite the file then.
        bool rewritten = false;
        std::string sent;
        unit->outputFilter = [&](std::string &chunk) {
            sent += chunk;
            if (!rewritten && sent.find(":020000050F00EA") != std::string::npos) {
                rewritten = true;
                write("changing.kxu", c.replacement);
            }
        };
        update(file);
        unit->outputFilter = nullptr;
        ASSERT_TRUE(rewritten);
        EXPECT_EQ(lastBox().icon, IPrompts::Icon::Information) << lastBox().text.toStdString();
        for (const auto &s : segments)
            EXPECT_TRUE(flashHolds(s.loadAddress, s.data)) << s.loadAddress;
        EXPECT_EQ(unit->state(), UnitState::Application);
    }
}

// The progress window is painted before the verification, the identity reads
// and the erase hold the thread.
TEST_F(FlashUpdateTest, TheProgressWindowIsPaintedBeforeTheSlowSteps)
{
    dlg = std::make_unique<CConfigDlg>(prompts);
    dlg->show();
    int paintsAtFirstReply = -1;
    int paintsAtErase = -1;
    int paints = 0;
    struct Counter : QObject {
        int *n;
        explicit Counter(int *count) : n(count) {}
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (e->type() == QEvent::Paint && o->objectName() == "CFlashProgressDlg")
                ++*n;
            return false;
        }
    } counter(&paints);
    qApp->installEventFilter(&counter);
    std::string sent;
    unit->outputFilter = [&](std::string &chunk) {
        sent += chunk;
        if (paintsAtFirstReply < 0 && sent.find(":020000050F00EA") != std::string::npos)
            paintsAtFirstReply = paints;
        if (paintsAtErase < 0 && sent.find(":0100000307F5") != std::string::npos)
            paintsAtErase = paints;
    };
    update(path);
    qApp->removeEventFilter(&counter);
    unit->outputFilter = nullptr;
    EXPECT_EQ(lastBox().icon, IPrompts::Icon::Information);
    EXPECT_GT(paintsAtFirstReply, 0);
    EXPECT_GT(paintsAtErase, 0);
}

} // namespace
