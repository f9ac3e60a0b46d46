#pragma once

// One simulated unit and the main window, driven the way a user drives them:
// Configure, a setting change, Disconnect and a whole Flash Update with a
// small two-segment file.  Shared by the fault matrix and the reply fuzzing.

#include "ComboBoxTab.h"
#include "ConfigDlg.h"
#include "KxuPack.h"
#include "app/scripted_prompts.h"
#include "bench_fixture.h"

#include <QAction>
#include <QPushButton>
#include <QTemporaryDir>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace reliability {

using namespace kx40::sim;

inline const char kSerial[] = "KX4A0001";

// PGN mode, all DIP switches ON, firmware 4.8.
inline const std::vector<uint8_t> kImage{0x48, 0x00, 0x00, 0x00, 0x01, 12, 1,  0,
                                         25,   33,   43,   52,   23,   32, 49, 3};
constexpr uint8_t kOldFirmware = 0x11; // what the flash holds before an update

// Two segments: 200 bytes at 0x0000 (blocks of 128 and 72), 40 at 0x4000.
inline std::vector<kxu::SegmentSpec> updateSegments()
{
    std::vector<kxu::SegmentSpec> s{{0x0000, 1, std::vector<uint8_t>(200)},
                                    {0x4000, 2, std::vector<uint8_t>(40)}};
    for (auto &seg : s)
        for (size_t i = 0; i < seg.data.size(); ++i)
            seg.data[i] = uint8_t(seg.number * 31 + i * 7);
    return s;
}

inline const std::string kStartRecord = ":0400000303010000F5";

// The read time-out in force for the reply to a record (given whole or by its
// head), ms: raised for erasing, for BSB and BLJB and for programming records,
// else the standing 100 ms.
inline unsigned readTimeoutMs(const std::string &record)
{
    if (record.size() < 9 || record[0] != ':')
        return 100;
    const std::string type = record.substr(7, 2);
    if (type == "00" || type == "07")
        return 1000;
    if (record == ":0100000307F5")
        return 20000;
    if (record.rfind(":03000003060000", 0) == 0 || record.rfind(":030000030A0400", 0) == 0)
        return 10000;
    return 100;
}

// Every raised read time-out is put back before the next is raised and
// before the command ends (on a dead handle the attempt is what counts).
inline void expectTimeoutsRestored(const std::vector<Event> &events)
{
    bool raised = false;
    for (const Event &e : events) {
        if (e.call != "FT_W32_SetCommTimeouts")
            continue;
        const bool raising = e.result != 0 && e.args.at(2) != 100;
        if (raising) {
            EXPECT_FALSE(raised) << "raised again before it was restored";
        }
        raised = raising;
    }
    EXPECT_FALSE(raised) << "a raised read time-out was left in force";
}

inline const QString kUpdateSuccess = QStringLiteral(
    "Programming KX40 was successful.\n\nSegment: 1, Size: 0xC8\nSegment: 2, Size: 0x28\n");

class SessionTest : public BenchTest {
protected:
    void SetUp() override
    {
        BenchTest::SetUp();
        const std::vector<uint8_t> bytes = kxu::buildFlashFile(updateSegments());
        path = dir.filePath(QStringLiteral("two-segments.kxu"));
        std::ofstream(path.toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

    void TearDown() override
    {
        dlg.reset();
        BenchTest::TearDown();
    }

    // A fresh bench with one unit, and a fresh main window (so no error text
    // is left over from an earlier run).
    void fresh()
    {
        dlg.reset();
        bench.reset();
        unit = &bench.addUnit(kSerial);
        unit->fillEeprom(kImage);
        unit->flash.fill(kOldFirmware);
        prompts = ScriptedPrompts();
        dlg = std::make_unique<CConfigDlg>(prompts);
    }

    Converter &converter() { return *bench.find(kSerial); }

    bool configure()
    {
        prompts.answers.push_back(IPrompts::Yes);
        dlg->findChild<QPushButton *>(QStringLiteral("IDC_CONFIGURE"))->click();
        return dlg->isConnected();
    }

    void disconnect() { dlg->findChild<QPushButton *>(QStringLiteral("IDC_CONFIGURE"))->click(); }

    // A user pick of the interface code: one EEPROM byte, address 5.
    static constexpr size_t kChangedByte = 5;
    void change(int32_t code)
    {
        auto *c = dlg->findChild<CComboBoxTab *>(QStringLiteral("IDC_INTERFACE"));
        const int i = findOption(c->table(), c->tableCount(), code);
        ASSERT_GE(i, 0) << code;
        c->setCurrentIndex(i);
        emit c->activated(i);
    }

    void update()
    {
        prompts.answers.push_back(IPrompts::Yes);
        prompts.files.push_back(path);
        dlg->refreshCommands();
        dlg->findChild<QAction *>(QStringLiteral("ID_FILE_FLASH_UPDATE"))->trigger();
    }

    // What the user was told, without the two warnings that only ask.
    std::vector<QString> told() const
    {
        std::vector<QString> out;
        for (const ScriptedPrompts::Box &b : prompts.boxes)
            if (b.buttons == IPrompts::Buttons::Ok)
                out.push_back(b.text);
        return out;
    }

    // The flash holds the file: each segment's data, its header at +0x3FF0,
    // erased bytes elsewhere; BSB and BLJB programmed to 0.
    bool flashHoldsTheUpdate() const
    {
        std::vector<uint8_t> expected(Unit::kFlashSize, 0xFF);
        const std::vector<uint8_t> file = kxu::buildFlashFile(updateSegments());
        size_t at = kxu::kFileHeaderSize;
        for (const auto &s : updateSegments()) {
            std::copy(s.data.begin(), s.data.end(), expected.begin() + s.loadAddress);
            std::copy(file.begin() + long(at), file.begin() + long(at + kxu::kSegmentHeaderSize),
                      expected.begin() + s.loadAddress + kxu::kSegmentHeaderOffset);
            at += kxu::kSegmentHeaderSize + s.data.size();
        }
        return std::equal(expected.begin(), expected.end(), unit->flash.begin()) &&
               unit->bsb == 0 && unit->bljb == 0;
    }

    bool imageShown() const
    {
        return std::equal(kImage.begin(), kImage.end(), dlg->unitConfig().image.begin());
    }

    // No CBUS line is left driven: a driven line 1 would hold the controller in reset.
    bool linesReleased() { return !converter().bitbang() || (converter().cbusMask() & 0xF0) == 0; }

    QTemporaryDir dir;
    QString path;
    Unit *unit = nullptr;
    ScriptedPrompts prompts;
    std::unique_ptr<CConfigDlg> dlg;
};

} // namespace reliability
