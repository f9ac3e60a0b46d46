// The main window driven by its widgets on the offscreen platform, against
// simulated units: what the user sees and what goes down the line.

#include "Cli.h"
#include "ComboBoxTab.h"
#include "ConfigDlg.h"
#include "ConfigHistory.h"
#include "DialogTemplate.h"
#include "TransparentStatic.h"
#include "UnitCombo.h"
#include "UnitList.h"
#include "bench_fixture.h"
#include "scripted_prompts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace kx40::sim;

namespace {

// Firmware 4.8, all DIP switches ON, PGN mode.
const std::vector<uint8_t> kPgnImage{0x48, 0x00, 0x00, 0x00, 0x01, 12, 1, 0,
                                     25,   33,   43,   52,   23,   32, 49, 3};
// HWT mode with switches that impose settings.
const std::vector<uint8_t> kHwtDipImage{0x47, 0x00, 0x00, 0x35, 0x00, 13, 0, 1,
                                        22,   31,   41,   51,   21,   31, 48, 1};

// With KX40_SCREENSHOT_DIR set, widgets are saved there to be looked at.
void saveShot(QWidget *w, const char *name)
{
    // An unset or empty KX40_SCREENSHOT_DIR saves nothing; otherwise the directory is created if
    // needed and the widget's grab is written there as "<name>.png".
    const QByteArray dir = qgetenv("KX40_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(QString::fromUtf8(dir));
        w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
    }
}

// The fixture owns the scripted prompts and the window; units are added to the bench first and
// start() is called after, because building the window lists the units at once (with none, the "No
// KX40 unit found!" box already appears during start()).
class MainWindowTest : public BenchTest {
protected:
    void TearDown() override
    {
        // The window is destroyed before the bench is torn down, since closing its link to the
        // unit happens when the window object goes.
        dlg.reset(); // leaves a unit still in its bootloader, on this bench
        BenchTest::TearDown();
    }

    // The EEPROM is filled before start(), so the window later reads these bytes when Configure is
    // pressed.
    Unit &addUnit(const std::string &serial, const std::vector<uint8_t> &image)
    {
        Unit &u = bench.addUnit(serial);
        u.fillEeprom(image);
        return u;
    }

    // Each call replaces any earlier window; the scripted prompts answer every box the window
    // raises.
    void start() { dlg = std::make_unique<CConfigDlg>(prompts); }

    // EXPECT rather than ASSERT because this helper returns a value; a missing child records a
    // non-fatal failure that names it, and whatever findChild gave is returned.
    template <class T> T *ctl(const char *name) const
    {
        T *w = dlg->findChild<T *>(QString::fromUtf8(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    CComboBoxTab *option(const char *name) const { return ctl<CComboBoxTab>(name); }
    QAction *command(const char *name) const { return ctl<QAction>(name); }
    QString text(const char *name) const { return ctl<QLabel>(name)->text(); }

    // The answer is queued before the click because the click handler shows the warning box and
    // the scripted prompts hand out queued answers in order; the result is whether the window
    // ended up connected.
    bool configure(int answer = IPrompts::Yes)
    {
        prompts.answers.push_back(answer);
        ctl<QPushButton>("IDC_CONFIGURE")->click();
        return dlg->isConnected();
    }

    // A user pick: the list moves and says so as the user's choice.
    void pick(CComboBoxTab *c, int32_t code)
    {
        // A negative index means the code is not in the list's table, and the assertion stops the
        // helper; activated() is emitted by hand because setCurrentIndex alone does not emit it in
        // Qt, and the window reacts to activated as the user's choice.
        const int i = findOption(c->table(), c->tableCount(), code);
        ASSERT_GE(i, 0) << code;
        c->setCurrentIndex(i);
        emit c->activated(i);
    }

    QString shown(const char *name) const { return option(name)->currentText(); }

    void save(const char *name) { saveShot(dlg.get(), name); }

    // Declared before dlg, so by C++ member order the window is destroyed before the prompts it
    // was built with.
    ScriptedPrompts prompts;
    std::unique_ptr<CConfigDlg> dlg;
};

// ---------------------------------------------------------------------------
// Shell

TEST_F(MainWindowTest, WindowIsBuiltFromTheTemplate)
{
    addUnit("KX4A0001", kPgnImage);
    start();
    EXPECT_EQ(dlg->objectName(), "CConfigDlg");
    EXPECT_EQ(dlg->windowTitle(), "Varko KX40 Config");

    // The client area is the template's 282 × 210 dialog units; the menu bar sits above.
    const DialogUnits du(dlg->font());
    // The client widget holds the template's controls; its size is converted from dialog units
    // with the window's own font.
    QWidget *client = ctl<QWidget>("client");
    EXPECT_EQ(client->size(), QSize(du.x(282), du.y(210)));
    // The window's height is exactly client plus menu bar, so no other bar may be added to the
    // frame without changing this check.
    const int menu = dlg->findChild<QMenuBar *>()->height();
    EXPECT_EQ(dlg->height(), client->height() + menu);
    EXPECT_EQ(client->y(), menu);
    // Template rectangle for the Configure button: x 189, y 18, width 46, height 14 in dialog
    // units.
    EXPECT_EQ(ctl<QWidget>("IDC_CONFIGURE")->geometry(), du.rect(189, 18, 46, 14));

    // Tab order follows the template, and the focus starts in the unit list.
    EXPECT_EQ(dlg->focusWidget(), ctl<QWidget>("IDC_UNIT"));
    // The button follows the unit list directly in the focus chain, as in the template order.
    EXPECT_EQ(ctl<QWidget>("IDC_UNIT")->nextInFocusChain(), ctl<QWidget>("IDC_CONFIGURE"));

    // Menu texts, shortcut texts included.
    QStringList items;
    // Top-level titles and their items are flattened into one list, separators as "-", so both
    // order and separator placement are checked.
    for (QAction *top : dlg->findChild<QMenuBar *>()->actions()) {
        items << top->text();
        for (QAction *a : top->menu()->actions())
            items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    }
    // The texts are compared verbatim, including the tab-separated shortcut part after each item.
    EXPECT_EQ(items, (QStringList{"&File", "Flash &Update...", "-", "E&xit\tCtrl+E", "&Edit",
                                  "&Configure\tCtrl-C", "&Disconnect\tCtrl-D", "&Help",
                                  "&About..."}));
    save("main-disconnected");
}

TEST_F(MainWindowTest, UnitListShowsKx40UnitsOnly)
{
    addUnit("KX4A0001", kPgnImage);
    // A converter with another id and description on the same bench must not appear in the unit
    // list.
    bench.addConverter(0x04036001, "FOREIGN1", "USB Serial Converter");
    addUnit("KX4A0002", kPgnImage);
    start();
    auto *units = ctl<CUnitCombo>("IDC_UNIT");
    ASSERT_EQ(units->count(), 2);
    EXPECT_EQ(units->itemText(0), "KX40 (KX4A0001)");
    EXPECT_EQ(units->itemText(1), "KX40 (KX4A0002)");
    EXPECT_EQ(units->currentIndex(), 0);
    EXPECT_TRUE(ctl<QPushButton>("IDC_CONFIGURE")->isEnabled());
    EXPECT_TRUE(prompts.boxes.empty());
    // Zero depth means every wait cursor shown while listing was taken down again.
    EXPECT_EQ(prompts.waitDepth, 0);

    // Opening the list rebuilds it and selects the first entry again.
    units->setCurrentIndex(1);
    // The first unit leaves after the list was built; only reopening the drop-down notices that.
    bench.unplug("KX4A0001");
    units->showPopup();
    units->hidePopup();
    ASSERT_EQ(units->count(), 1);
    EXPECT_EQ(units->currentText(), "KX40 (KX4A0002)");
}

TEST_F(MainWindowTest, NoUnitMeansNoConfigureCommands)
{
    start();
    // With no unit, constructing the window alone raises exactly this one box, with the
    // exclamation icon.
    EXPECT_EQ(prompts.texts(), std::vector<QString>{"No KX40 unit found!"});
    EXPECT_EQ(prompts.boxes[0].icon, IPrompts::Icon::Exclamation);
    EXPECT_FALSE(ctl<QPushButton>("IDC_CONFIGURE")->isEnabled());
    // The commands' enabled states are updated on this call, so it is made before they are
    // checked.
    dlg->refreshCommands();
    EXPECT_FALSE(command("ID_EDIT_CONFIGURE")->isEnabled());
    EXPECT_FALSE(command("ID_EDIT_DISCONNECT")->isEnabled());
    EXPECT_FALSE(command("ID_FILE_FLASH_UPDATE")->isEnabled());
    // Exit and About stay available with no unit.
    EXPECT_TRUE(command("ID_FILE_EXIT")->isEnabled());
    EXPECT_TRUE(command("ID_HELP_ABOUT")->isEnabled());

    // Every drop-down says so again; a library that cannot list keeps the list.
    ctl<CUnitCombo>("IDC_UNIT")->showPopup();
    ctl<CUnitCombo>("IDC_UNIT")->hidePopup();
    // The popup rebuild raised the second "no unit" box.
    EXPECT_EQ(prompts.boxes.size(), 2u);
    addUnit("KX4A0001", kPgnImage);
    // The unit added now stays invisible because listing fails; the failed listing counts as the
    // third box and the list stays empty.
    bench.failCreateDeviceList = true;
    dlg->FillUnitList();
    EXPECT_EQ(prompts.boxes.size(), 3u);
    EXPECT_EQ(ctl<CUnitCombo>("IDC_UNIT")->count(), 0);
    EXPECT_EQ(prompts.waitDepth, 0);
}

TEST_F(MainWindowTest, RecordsNotDeliveredEmptyTheListAsBefore)
{
    addUnit("KX4A0001", kPgnImage);
    start();
    auto *units = ctl<CUnitCombo>("IDC_UNIT");
    ASSERT_EQ(units->count(), 1);
    // Cleared so the check below sees only the boxes of the failing refill.
    prompts.boxes.clear();

    // The library counted the units but handed out no records.
    bench.failGetDeviceList = true;
    dlg->FillUnitList();
    EXPECT_EQ(prompts.texts(), std::vector<QString>{"No KX40 unit found!"});
    EXPECT_EQ(units->count(), 0);
    EXPECT_FALSE(ctl<QPushButton>("IDC_CONFIGURE")->isEnabled());
    EXPECT_EQ(prompts.waitDepth, 0);

    // With records delivered again, the same refill finds the unit and re-enables Configure.
    bench.failGetDeviceList = false;
    dlg->FillUnitList();
    EXPECT_EQ(units->count(), 1);
    EXPECT_TRUE(ctl<QPushButton>("IDC_CONFIGURE")->isEnabled());
}

TEST_F(MainWindowTest, SerialNumbersOfSixToTenCharactersOpen)
{
    struct Case {
        std::string serial;
        bool opens;
    };
    // The limits are checked on both sides: empty and five characters are refused, six and ten
    // open, eleven is refused.
    const std::vector<Case> cases{
        {"", false}, {"ABCDE", false}, {"ABCDEF", true}, {"ABCDEFGHIJ", true}, {"ABCDEFGHIJK", false}};
    // Units are added without an image, so their EEPROM stays erased; only opening is tested here.
    for (const Case &c : cases)
        bench.addUnit(c.serial);
    start();
    auto *units = ctl<CUnitCombo>("IDC_UNIT");
    ASSERT_EQ(units->count(), int(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].serial);
        units->setCurrentIndex(int(i));
        // Boxes and transcript are cleared per entry so each check sees only this entry's attempt.
        prompts.boxes.clear();
        bench.transcript.clear();
        EXPECT_EQ(dlg->OpenSelectedUnit(), cases[i].opens);
        if (cases[i].opens) {
            EXPECT_TRUE(prompts.boxes.empty());
            // The serial number of the selected entry is what the open call receives.
            EXPECT_EQ(bench.transcript.calls("FT_W32_CreateFile").at(0).data, cases[i].serial);
            // An open link is used as it is, whatever is selected now.
            units->setCurrentIndex(0);
            bench.transcript.clear();
            EXPECT_FALSE(dlg->OpenSelectedUnit()); // the empty entry is refused first
            units->setCurrentIndex(int(i));
            // Back on the open entry, OpenSelectedUnit reuses the link: no further CreateFile
            // appears in the transcript.
            EXPECT_TRUE(dlg->OpenSelectedUnit());
            EXPECT_EQ(bench.transcript.count("FT_W32_CreateFile"), 0u);
            EXPECT_TRUE(dlg->CloseUnit());
            // A second close with nothing open also returns true.
            EXPECT_TRUE(dlg->CloseUnit()); // closed: nothing to do, still true
        } else {
            // A refused serial gives the re-scan message and never reaches CreateFile.
            EXPECT_EQ(prompts.texts(),
                      std::vector<QString>{"Can't open communication port.\n\nPlease re-scan "
                                           "units to find currently connected KX40."});
            EXPECT_EQ(bench.transcript.count("FT_W32_CreateFile"), 0u);
        }
    }
}

TEST_F(MainWindowTest, AUnitThatCannotBeOpenedSaysSo)
{
    addUnit("KX4A0001", kPgnImage);
    start();
    // The entry is still listed, but the device behind it is gone by the time Configure is
    // pressed.
    bench.unplug("KX4A0001");
    EXPECT_FALSE(configure());
    EXPECT_EQ(prompts.texts().back(), "Can't open KX40 unit!");
    EXPECT_EQ(prompts.waitDepth, 0);
    // The button keeps its Configure caption because no connection was made.
    EXPECT_EQ(ctl<QPushButton>("IDC_CONFIGURE")->text(), "&Configure");
}

// ---------------------------------------------------------------------------
// Configuration editing

TEST_F(MainWindowTest, AnsweringNoOrCancelChangesNothing)
{
    addUnit("KX4A0001", kPgnImage);
    start();
    for (int answer : {IPrompts::No, IPrompts::Cancel}) {
        bench.transcript.clear();
        // Snapshot of the wait-cursor count; declining must not show one.
        const int cursors = prompts.waitCursors;
        EXPECT_FALSE(configure(answer));
        const IPrompts::Icon icon = prompts.boxes.back().icon;
        EXPECT_EQ(icon, IPrompts::Icon::Exclamation);
        // Yes/No/Cancel with No as default, so the default choice declines.
        EXPECT_EQ(prompts.boxes.back().buttons, IPrompts::Buttons::YesNoCancel);
        EXPECT_EQ(prompts.boxes.back().defaultAnswer, IPrompts::No);
        EXPECT_EQ(prompts.texts().back(), "WARNING!\n\nThe KX40 will stop working while "
                                          "configuring it.\n\nDo you want to continue?");
        // Declining sends nothing to the unit, not even an open.
        EXPECT_TRUE(bench.transcript.events.empty());
        EXPECT_EQ(prompts.waitCursors, cursors);
        EXPECT_EQ(ctl<QPushButton>("IDC_CONFIGURE")->text(), "&Configure");
    }
}

TEST_F(MainWindowTest, ConfigureShowsThePgnUnitAndDisconnectLetsItRun)
{
    Unit &u = addUnit("KX4A0001", kPgnImage);
    start();
    ASSERT_TRUE(configure());
    EXPECT_TRUE(prompts.boxes.size() == 1); // the warning only
    EXPECT_EQ(prompts.waitDepth, 0);
    // While the window is connected the unit is held in its bootloader.
    EXPECT_EQ(u.state(), UnitState::Bootloader);
    EXPECT_EQ(ctl<QPushButton>("IDC_CONFIGURE")->text(), "&Disconnect");

    EXPECT_EQ(shown("IDC_MODE"), "KX40 PGN");
    EXPECT_EQ(shown("IDC_INTERFACE"), "RS232 (RTS/CTS)");
    EXPECT_EQ(shown("IDC_FRAME_RATE"), "Auto");
    EXPECT_EQ(shown("IDC_BAUD_RATE"), "38400");
    EXPECT_EQ(shown("IDC_PARITY"), "Odd");
    EXPECT_EQ(shown("IDC_PROTOCOL"), "Sony recorder protocol");
    EXPECT_TRUE(ctl<QCheckBox>("IDC_LTC")->isChecked());
    EXPECT_FALSE(ctl<QCheckBox>("IDC_VITC")->isChecked());
    EXPECT_EQ(text("IDC_FIRMWARE"), "Firmware 4.8");
    EXPECT_EQ(text("IDC_DIP_TEXT"),
              "This configuration is used while all DIP switches stay switched ON:");
    EXPECT_EQ(text("IDC_ENABLE_LABEL"), "Enable");

    EXPECT_FALSE(ctl<QWidget>("IDC_UNIT")->isEnabled());
    EXPECT_FALSE(ctl<QWidget>("IDC_FRAME_RATE")->isEnabled()); // PGN: fixed
    for (const char *name : {"IDC_MODE", "IDC_INTERFACE", "IDC_LTC", "IDC_VITC", "IDC_PROTOCOL",
                             "IDC_BAUD_RATE", "IDC_PARITY"})
        EXPECT_TRUE(ctl<QWidget>(name)->isEnabled()) << name;
    // In PGN mode the LTC checkbox is shown and the LTC source list is hidden.
    EXPECT_TRUE(ctl<QWidget>("IDC_LTC")->isVisibleTo(dlg.get()));
    EXPECT_FALSE(ctl<QWidget>("IDC_LTC_SOURCE")->isVisibleTo(dlg.get()));
    // Configure and Flash Update are off while connected; only Disconnect is on.
    EXPECT_FALSE(command("ID_EDIT_CONFIGURE")->isEnabled());
    EXPECT_FALSE(command("ID_FILE_FLASH_UPDATE")->isEnabled());
    EXPECT_TRUE(command("ID_EDIT_DISCONNECT")->isEnabled());
    save("main-pgn-connected");

    // Showing wrote nothing: one display request only.
    EXPECT_EQ(bench.transcript.written().find(":01"), std::string::npos);

    // Cleared so the transcript holds only the disconnect traffic.
    bench.transcript.clear();
    EXPECT_FALSE(configure()); // the button now disconnects, without asking
    EXPECT_EQ(prompts.boxes.size(), 1u);
    // Disconnecting sends exactly this record to let the unit leave the bootloader.
    EXPECT_EQ(bench.transcript.written(), ":0400000303010000F5");
    // The link is closed last, after the unit has been released.
    EXPECT_EQ(bench.transcript.callNames().back(), "FT_W32_CloseHandle");
    EXPECT_EQ(u.state(), UnitState::Application);
    EXPECT_EQ(ctl<QPushButton>("IDC_CONFIGURE")->text(), "&Configure");
    EXPECT_TRUE(ctl<QWidget>("IDC_UNIT")->isEnabled());
    // After disconnecting every option list is disabled and has no selection.
    for (const char *name : {"IDC_MODE", "IDC_INTERFACE", "IDC_FRAME_RATE", "IDC_PROTOCOL",
                             "IDC_BAUD_RATE", "IDC_PARITY", "IDC_LTC_SOURCE"}) {
        EXPECT_FALSE(option(name)->isEnabled()) << name;
        EXPECT_EQ(option(name)->currentIndex(), -1) << name;
    }
    EXPECT_FALSE(ctl<QCheckBox>("IDC_LTC")->isChecked());
    // The firmware and DIP labels are emptied too.
    EXPECT_EQ(text("IDC_FIRMWARE"), "");
    EXPECT_EQ(text("IDC_DIP_TEXT"), "");
    EXPECT_EQ(prompts.waitDepth, 0);
}

TEST_F(MainWindowTest, EachChangeWritesExactlyOneByte)
{
    Unit &u = addUnit("KX4A0001", kPgnImage);
    start();
    ASSERT_TRUE(configure());
    struct Case {
        const char *name;
        std::function<void()> act;
        size_t address;
        uint8_t value;
    };
    // Each case makes one user change and names the single EEPROM address and value it must write:
    // interface at 5, baud at 8, parity at 9, protocol at 10, LTC at 6, VITC at 7.
    const std::vector<Case> cases{
        {"interface", [&] { pick(option("IDC_INTERFACE"), 14); }, 5, 14},
        {"baud", [&] { pick(option("IDC_BAUD_RATE"), 22); }, 8, 22},
        {"parity", [&] { pick(option("IDC_PARITY"), 31); }, 9, 31},
        {"protocol", [&] { pick(option("IDC_PROTOCOL"), 55); }, 10, 55},
        {"LTC off", [&] { ctl<QCheckBox>("IDC_LTC")->click(); }, 6, 0},
        {"VITC on", [&] { ctl<QCheckBox>("IDC_VITC")->click(); }, 7, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Copy of the EEPROM before the change, to prove every other byte stays as it was.
        const auto before = u.eeprom;
        bench.transcript.clear();
        c.act();
        char record[16];
        // The expected record is ":01", a four-digit address, "07", the value and a checksum that
        // makes the byte sum zero; for interface, address 5 and value 14: 1+5+7+14 = 27, 0x100-27
        // = 0xE5, giving ":010005070EE5".
        std::snprintf(record, sizeof record, ":010%03zX07%02X%02X", c.address, c.value,
                      unsigned(uint8_t(0x100 - (1 + c.address + 7 + c.value))));
        EXPECT_EQ(bench.transcript.written(), record);
        // Only the named address changes; all other bytes keep their earlier value.
        for (size_t a = 0; a < before.size(); ++a)
            EXPECT_EQ(u.eeprom[a], a == c.address ? c.value : before[a]) << a;
        // The window's own copy of the image follows the write.
        EXPECT_EQ(dlg->unitConfig().image[c.address], c.value);
    }
    // Only the initial warning was shown across all six changes.
    EXPECT_TRUE(prompts.boxes.size() == 1);
    // No wait cursor for a single write.
    EXPECT_EQ(prompts.waitDepth, 0);
}

// Each change in the window is a history entry that `kx40 history` shows; a
// refused write is recorded with what the unit holds.  The window shows no
// more boxes than before.
TEST_F(MainWindowTest, ChangesAreRecordedInTheConfigurationHistory)
{
    Unit &u = addUnit("KX4A0001", kPgnImage);
    u.eeprom[3] = 0x35; // the switches impose the baud rate: the window's image differs from the EEPROM
    start();
    ASSERT_TRUE(configure());
    // The EEPROM as connected, before any change; the history must start from these bytes.
    const auto stored = u.eeprom;
    pick(option("IDC_INTERFACE"), 14);
    // From here the unit refuses the next write.
    u.faults = {{UnitFaultKind::Refuse, 0x07}};
    pick(option("IDC_MODE"), 0);
    // The refused mode write adds one box; recording history adds none.
    EXPECT_EQ(prompts.boxes.size(), 2u) << "the warning and the refused write, nothing more";
    // The mode byte in the EEPROM stays at its stored value.
    EXPECT_EQ(u.eeprom[4], 0x01);

    // The command line runs in-process with its output and errors captured in strings.
    std::ostringstream out, err;
    kx40::cli::CliEnv env;
    env.out = &out;
    env.err = &err;
    ASSERT_EQ(kx40::cli::runCli({"history", "KX4A0001", "--json"}, env), 0) << err.str();
    const auto h = nlohmann::json::parse(out.str());
    ASSERT_EQ(h.size(), 2u);
    // Only the first 16 EEPROM bytes form the history image.
    std::array<uint8_t, 16> before{};
    std::copy(stored.begin(), stored.begin() + 16, before.begin());
    // The expected after-image differs only at address 5, the interface byte set to code 14.
    std::array<uint8_t, 16> after = before;
    after[5] = 14;
    EXPECT_EQ(h[0]["source"], "window");
    EXPECT_EQ(h[0]["image_before"], kx40::history::imageToHex(before)) << "the EEPROM's bytes, not the shown ones";
    EXPECT_EQ(h[0]["image_after"], kx40::history::imageToHex(after));
    EXPECT_EQ(h[0]["changes"][0], nlohmann::json::parse(R"j({"key":"interface","old":"RS232 (RTS/CTS)","new":"USB"})j"));
    EXPECT_EQ(h[1]["result"], "failed");
    // The failed entry starts and ends at the image the first change left.
    EXPECT_EQ(h[1]["image_before"], h[0]["image_after"]);
    EXPECT_EQ(h[1]["image_after"], h[0]["image_after"]) << "the mode byte was not taken";
    EXPECT_EQ(h[1]["after_read"], false) << "the window sends nothing more to read it back";

    // Without --json the same history is printed as text, with the source and result on the
    // entry's line.
    ASSERT_EQ(kx40::cli::runCli({"history", "KX4A0001"}, env), 0) << err.str();
    EXPECT_NE(out.str().find("  window  ok\n  interface: "), std::string::npos) << out.str();
}

TEST_F(MainWindowTest, ModeChangeSwitchesTheLayoutAndWritesByteFour)
{
    Unit &u = addUnit("KX4A0001", kPgnImage);
    u.eeprom[3] = 0x35; // switches impose settings: HWT values come from them
    u.eeprom[4] = 0x01;
    start();
    ASSERT_TRUE(configure());
    bench.transcript.clear();
    // Code 0 selects HWT mode, which switches the window's layout.
    pick(option("IDC_MODE"), 0);
    // Address 4, value 0: 1+4+7+0 = 12 and 0x100-12 = 0xF4.
    EXPECT_EQ(bench.transcript.written(), ":01000407" "00" "F4");
    EXPECT_EQ(u.eeprom[4], 0x00);
    EXPECT_EQ(u.eeprom[11], kPgnImage[11]); // shown, never written
    EXPECT_FALSE(ctl<QWidget>("IDC_LTC")->isVisibleTo(dlg.get()));
    EXPECT_TRUE(ctl<QWidget>("IDC_LTC_SOURCE")->isVisibleTo(dlg.get()));
    EXPECT_EQ(text("IDC_ENABLE_LABEL"), "LTC");
    // HWT mode swaps the baud-rate and frame-rate lists to their HWT tables.
    EXPECT_EQ(option("IDC_BAUD_RATE")->table(), baudHwtTable);
    EXPECT_EQ(option("IDC_FRAME_RATE")->table(), frameRateHwtTable);
    EXPECT_TRUE(ctl<QWidget>("IDC_FRAME_RATE")->isEnabled());
    // With the switches imposing settings, these lists are shown but locked.
    for (const char *name : {"IDC_LTC_SOURCE", "IDC_PROTOCOL", "IDC_BAUD_RATE", "IDC_PARITY"})
        EXPECT_FALSE(ctl<QWidget>(name)->isEnabled()) << name;
    EXPECT_EQ(text("IDC_DIP_TEXT"), "This configuration is set by DIP switches:");
    save("main-hwt-dip-connected");

    // A refused write still switches the layout, keeps the new value and says why.
    u.faults = {{UnitFaultKind::Refuse, 0x07}};
    pick(option("IDC_MODE"), 1);
    EXPECT_EQ(prompts.texts().back().left(27), "Can't write configuration:\n");
    // The window keeps the chosen mode 1 although the EEPROM still holds 0.
    EXPECT_EQ(dlg->unitConfig().image[4], 1);
    EXPECT_EQ(u.eeprom[4], 0x00);
    EXPECT_TRUE(ctl<QWidget>("IDC_LTC")->isVisibleTo(dlg.get()));
    // A refused write does not disconnect.
    EXPECT_TRUE(dlg->isConnected());
}

TEST_F(MainWindowTest, StoredValuesOutsideTheTablesShowTheirFallbacks)
{
    Unit &u = bench.addUnit("KX4A0001"); // erased: all 0xFF ...
    u.eeprom[3] = 0x00;                   // ... but with every switch ON
    start();
    ASSERT_TRUE(configure());
    // Each erased byte lies outside its list's table, so every list shows its fallback entry
    // instead of an empty selection.
    EXPECT_EQ(shown("IDC_MODE"), "KX40 PGN");
    EXPECT_EQ(shown("IDC_INTERFACE"), "RS232");
    EXPECT_EQ(shown("IDC_BAUD_RATE"), "9600");
    EXPECT_EQ(shown("IDC_PARITY"), "Odd");
    EXPECT_EQ(shown("IDC_PROTOCOL"), "Data transfer after request");
    EXPECT_EQ(shown("IDC_FRAME_RATE"), "Auto");
    EXPECT_FALSE(ctl<QWidget>("IDC_FRAME_RATE")->isEnabled());
    EXPECT_TRUE(ctl<QCheckBox>("IDC_LTC")->isChecked());
    // An erased image gives no valid firmware label.
    EXPECT_EQ(text("IDC_FIRMWARE"), "No legal firmware found!");
    // Showing fallbacks writes nothing, so erased bytes stay erased.
    EXPECT_EQ(u.eepromWrites, 0);
    EXPECT_EQ(u.eeprom[8], 0xFF);
    save("main-erased-connected");
}

TEST_F(MainWindowTest, ReadFailures)
{
    struct Case {
        const char *name;
        std::function<void(Unit &)> arrange;
        QString message;
        // Whether the release record must appear in the transcript.
        bool left; // the bootloader was entered and is left again
    };
    const std::vector<Case> cases{
        {"silent unit", [](Unit &u) { u.syncIgnored = -1; },
         "Can't read configuration:\nThe bootloader did not answer \"U\"", false},
        {"no display reply", [](Unit &u) { u.faults = {{UnitFaultKind::NoReply, 0x04}}; },
         "Can't read configuration:\nTimeout in doIspBlankCheck()", true},
        // The rest of the garbled reply spoils the start record's echo: the
        // message still names the first failure, not the clean-up's.
        {"bad digit", [](Unit &u) { u.faults = {{UnitFaultKind::CorruptReply, 0x04}}; },
         "Can't read configuration:\nTimeout in getIspResult()", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh bench and fresh prompts so earlier boxes and faults cannot
        // leak in.
        bench.reset();
        prompts = ScriptedPrompts();
        Unit &u = addUnit("KX4A0001", kPgnImage);
        c.arrange(u);
        start();
        EXPECT_FALSE(configure());
        EXPECT_EQ(prompts.texts().back(), c.message);
        // The release record is expected only where the bootloader was entered; the silent unit
        // never answered, so there is nothing to leave.
        EXPECT_EQ(bench.transcript.written().find(":0400000303010000F5") != std::string::npos,
                  c.left);
        // After any read failure the link to the unit is closed.
        EXPECT_FALSE(bench.find("KX4A0001")->isOpen());
        EXPECT_EQ(ctl<QPushButton>("IDC_CONFIGURE")->text(), "&Configure");
        // The mode list stays empty: nothing of a failed read is shown.
        EXPECT_EQ(option("IDC_MODE")->currentIndex(), -1);
        EXPECT_EQ(prompts.waitDepth, 0);

        // The fault cleared, the next Configure works.
        bench.clearFaults();
        // With the faults cleared the same window connects, so a failure leaves no state behind.
        EXPECT_TRUE(configure());
        // The window goes before the next case resets the bench.
        dlg.reset();
    }
}

// A converter this user may not open is listed with its problem; choosing it
// names the fix instead of sending the user to re-scan.  A converter whose
// serial number really is empty keeps the re-scan message.
TEST_F(MainWindowTest, ANoPermissionConverterSaysSoAndHowToFixIt)
{
    addUnit("KX4A0001", kPgnImage);
    // The unit is listed but this user may not open it.
    bench.find("KX4A0001")->noPermission = true;
    // A second unit whose serial number is empty.
    bench.addUnit("");
    start();
    auto *units = ctl<CUnitCombo>("IDC_UNIT");
    ASSERT_EQ(units->count(), 2);
    // The listing already marks the permission problem in the entry text.
    EXPECT_EQ(units->itemText(0), "KX40 (KX4A0001) - no permission");
    EXPECT_EQ(units->itemText(1), "KX40 ()");

    bench.transcript.clear();
    EXPECT_FALSE(configure());
    EXPECT_EQ(prompts.texts().back().toStdString(), noPermissionText("KX4A0001"));
    EXPECT_NE(prompts.texts().back().indexOf("udev rule"), -1);
    EXPECT_NE(prompts.texts().back().indexOf("plug it in again"), -1);
    // The permission problem is known from the listing, so no open is attempted.
    EXPECT_EQ(bench.transcript.count("FT_W32_CreateFile"), 0u);

    units->setCurrentIndex(1);
    EXPECT_FALSE(configure());
    // The empty-serial unit keeps the re-scan message, not the permission text.
    EXPECT_EQ(prompts.texts().back(), "Can't open communication port.\n\nPlease re-scan units to "
                                      "find currently connected KX40.");
}

// A failure on one unit must not explain a failure on the next: the second
// Configure names its own cause, and its unit is left running its firmware.
TEST_F(MainWindowTest, ASecondFailureNamesItsOwnCauseAndLeavesItsUnitRunning)
{
    Unit &garbled = addUnit("KX4A0001", kPgnImage);
    Unit &silent = addUnit("KX4A0002", kPgnImage);
    // The first unit answers the display request with a wrong echo.
    garbled.faults = {{UnitFaultKind::WrongEcho, 0x04}};
    // The second unit's bootloader never answers the sync.
    silent.syncIgnored = -1;
    start();
    EXPECT_FALSE(configure());
    EXPECT_EQ(prompts.texts().back(), "Can't read configuration:\nTimeout in doIspBlankCheck()");

    // The second unit is picked after the first one failed.
    ctl<CUnitCombo>("IDC_UNIT")->setCurrentIndex(1);
    bench.transcript.clear();
    EXPECT_FALSE(configure());
    EXPECT_EQ(prompts.texts().back(), "Can't read configuration:\nThe bootloader did not answer \"U\"");
    // After the 50 attempts: line 2 released, reset held and let go, bit-bang off.
    const auto modes = bench.transcript.bitModes();
    using Masks = std::vector<std::pair<uint8_t, uint8_t>>;
    // At least five bit-mode changes are needed for the tail comparison below.
    ASSERT_GE(modes.size(), 5u);
    EXPECT_EQ(Masks(modes.end() - 5, modes.end()),
              (Masks{{0x00, 0x20}, {0x22, 0x20}, {0x20, 0x20}, {0x00, 0x20}, {0x00, 0x00}}));
    // The link is closed after the bit modes are restored.
    EXPECT_EQ(bench.transcript.callNames().back(), "FT_W32_CloseHandle");
    // The bench's clock is advanced before the unit states are checked.
    bench.sleepMs(50);
    EXPECT_EQ(silent.state(), UnitState::Application);
    // The first, garbled unit was also left running its firmware.
    EXPECT_EQ(garbled.state(), UnitState::Application);
}

// ---------------------------------------------------------------------------
// Shortcuts and teardown

class ShownWindowTest : public MainWindowTest {
protected:
    // Keyboard shortcuts are only delivered to the active window, so the test stops here if
    // activation fails.
    void showActive()
    {
        dlg->show();
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }
};

TEST_F(ShownWindowTest, ShortcutsFollowTheEnableRules)
{
    Unit &u = addUnit("KX4A0001", kPgnImage);
    start();
    showActive();

    // Disconnect is disabled while not connected, so Ctrl+D does nothing and raises no box.
    QTest::keyClick(dlg.get(), Qt::Key_D, Qt::ControlModifier); // not connected: nothing
    EXPECT_EQ(prompts.boxes.size(), 0u);

    // Ctrl+C goes through the same warning as the button, so an answer is queued for it.
    prompts.answers.push_back(IPrompts::Yes);
    QTest::keyClick(dlg.get(), Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(dlg->isConnected());

    // Configure is disabled while connected: no second warning and no change.
    QTest::keyClick(dlg.get(), Qt::Key_C, Qt::ControlModifier); // connected: nothing
    EXPECT_TRUE(dlg->isConnected());
    EXPECT_EQ(prompts.boxes.size(), 1u);

    // A disabled window serves no shortcut at all.
    dlg->setEnabled(false);
    QTest::keyClick(dlg.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(dlg->isConnected());
    dlg->setEnabled(true);

    // Enabled again, Ctrl+D disconnects and the unit returns to its firmware.
    QTest::keyClick(dlg.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(dlg->isConnected());
    EXPECT_EQ(u.state(), UnitState::Application);
}

TEST_F(ShownWindowTest, EveryWayOutReleasesTheUnitThenClosesTheLink)
{
    // Each way of leaving the window is run against a fresh bench and a fresh connected window.
    const std::vector<std::pair<const char *, std::function<void(CConfigDlg &)>>> ways{
        {"Ctrl+E", [](CConfigDlg &d) { QTest::keyClick(&d, Qt::Key_E, Qt::ControlModifier); }},
        {"Escape", [](CConfigDlg &d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"Enter",
         [](CConfigDlg &d) {
             // Return with the focus on the mode list, not on a button, is one of the ways that
             // closes the window.
             QWidget *mode = d.findChild<QWidget *>("IDC_MODE");
             mode->setFocus();
             QTest::keyClick(mode, Qt::Key_Return);
         }},
        {"close box", [](CConfigDlg &d) { d.close(); }},
        {"Exit", [](CConfigDlg &d) { d.findChild<QAction *>("ID_FILE_EXIT")->trigger(); }},
    };
    for (const auto &[name, way] : ways) {
        SCOPED_TRACE(name);
        bench.reset();
        Unit &u = addUnit("KX4A0001", kPgnImage);
        start();
        showActive();
        ASSERT_TRUE(configure());
        bench.transcript.clear();
        way(*dlg);
        // Each way hides the window, releases the unit and writes the release record once.
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(u.state(), UnitState::Application);
        EXPECT_EQ(bench.transcript.written(), ":0400000303010000F5");
        EXPECT_TRUE(bench.find("KX4A0001")->isOpen()); // until the window object goes
        // Only destroying the window object closes the link, as the following checks show.
        dlg.reset();
        EXPECT_FALSE(bench.find("KX4A0001")->isOpen());
        EXPECT_EQ(bench.transcript.callNames().back(), "FT_W32_CloseHandle");
    }
}

TEST_F(ShownWindowTest, EnterOnAFocusedButtonPressesIt)
{
    addUnit("KX4A0001", kPgnImage);
    start();
    showActive();
    // No is queued so that pressing Configure only shows the warning.
    prompts.answers.push_back(IPrompts::No);
    auto *button = ctl<QPushButton>("IDC_CONFIGURE");
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    EXPECT_EQ(prompts.boxes.size(), 1u); // the warning came: Configure was pressed
    // Return on the focused button pressed it and did not close the window.
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(MainWindowTest, AboutBoxFromItsCommandAndTheSystemMenuRange)
{
    start();
    // Both system-command ids open the about box.
    for (unsigned id : {0x0013u, 0x0010u}) {
        QString version;
        // The timer runs once the box's modal loop is running; it checks the box, reads the
        // version and closes it with OK so OnSysCommand can return.
        QTimer::singleShot(0, [&] {
            QWidget *about = QApplication::activeModalWidget();
            ASSERT_NE(about, nullptr);
            EXPECT_EQ(about->objectName(), "CAboutBox");
            EXPECT_EQ(about->windowTitle(), "About KX40 Config");
            version = about->findChild<QLabel *>("IDC_VERSION")->text();
            EXPECT_EQ(about->findChild<QLabel *>("IDC_NOTICE")->text().count('\n'), 2);
            saveShot(about, "about-box");
            about->findChild<QPushButton *>("IDOK")->click();
        });
        dlg->OnSysCommand(id);
        // The version text was captured inside the timer callback while the box was open.
        EXPECT_EQ(version, "KX40 Config Version 4.8");
    }
    EXPECT_FALSE(isAboutSysCommand(0xF020)); // minimise: the platform's
    // Another id outside the range does not open the about box.
    EXPECT_FALSE(isAboutSysCommand(0x0020));
}

TEST_F(MainWindowTest, TheProgramsBoxesCarryTheDisplayNameIconAndButtons)
{
    start();
    // The real prompts build Qt boxes, unlike the scripted ones used elsewhere.
    CQtPrompts real;
    const QString warning = "WARNING!\n\nThe KX40 will stop working while configuring it.\n\n"
                            "Do you want to continue?";
    bool seen = false;
    // The timer inspects the modal box and clicks No so messageBox returns.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), displayName());
        // The display name here is the test program's name.
        EXPECT_EQ(box->windowTitle(), "test_main_window");
        EXPECT_EQ(box->text(), warning);
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->standardButtons(),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        saveShot(box, "warning-box");
        box->button(QMessageBox::No)->click();
    });
    // The abstract icon, buttons and default map to the Warning icon, Yes/No/Cancel and a No
    // default, and the clicked No comes back as IPrompts::No.
    EXPECT_EQ(real.messageBox(dlg.get(), warning, IPrompts::Icon::Exclamation,
                              IPrompts::Buttons::YesNoCancel, IPrompts::No),
              IPrompts::No);
    EXPECT_TRUE(seen);
}

TEST_F(MainWindowTest, TheProgramsFileDialogOffersTheTwoFilters)
{
    start();
    CQtPrompts real;
    bool seen = false;
    // The timer checks the modal file dialog and rejects it so openFileName returns.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        seen = true;
        EXPECT_EQ(dialog->objectName(), "CMyFileDialog");
        // The ";;"-separated filter string becomes these two filters.
        EXPECT_EQ(dialog->nameFilters(),
                  (QStringList{"Flash update files (*.kxu)", "All files (*.*)"}));
        EXPECT_EQ(dialog->defaultSuffix(), "kxu");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        saveShot(dialog, "file-dialog");
        dialog->reject();
    });
    // A rejected dialog gives an empty file name.
    EXPECT_EQ(real.openFileName(dlg.get(), "Flash update files (*.kxu);;All files (*.*)", "kxu"),
              QString());
    EXPECT_TRUE(seen);
}

TEST(ShellRules, MinimisedIconIsCentredWithTruncatingDivision)
{
    struct Case {
        QSize client;
        QPoint at;
    };
    // Position is (client - icon) / 2 with C++ truncating division: 36 gives (36-32)/2 = 2; 31 and
    // 30 give -1/2 = 0; 29 gives -3/2 = -1, not -2 as flooring would.
    const std::vector<Case> cases{
        {{36, 36}, {2, 2}}, {{31, 32}, {0, 0}}, {{30, 32}, {0, 0}}, {{29, 32}, {-1, 0}}};
    for (const Case &c : cases)
        EXPECT_EQ(minimisedIconPosition(c.client, QSize(32, 32)), c.at) << c.client.width();
}

TEST(TransparentPicture, OnlyExactMagentaShowsThrough)
{
    QImage picture(4, 1, QImage::Format_RGB32);
    // Only exactly this magenta becomes fully transparent.
    picture.setPixel(0, 0, qRgb(255, 0, 255));
    // Off by one in red or green keeps the pixel as it was.
    picture.setPixel(1, 0, qRgb(254, 0, 255));
    picture.setPixel(2, 0, qRgb(255, 1, 255));
    picture.setPixel(3, 0, qRgb(0, 0, 0));
    const QImage keyed = CTransparentStatic::colourKeyed(picture);
    EXPECT_EQ(qAlpha(keyed.pixel(0, 0)), 0);
    EXPECT_EQ(keyed.pixel(1, 0), qRgb(254, 0, 255));
    EXPECT_EQ(keyed.pixel(2, 0), qRgb(255, 1, 255));
    EXPECT_EQ(keyed.pixel(3, 0), qRgb(0, 0, 0));

    // Drawn unscaled at the top left over the parent's background; the rest of
    // a larger control shows the background too.
    QWidget parent;
    // The parent fills its own background, so anything transparent in the control shows this
    // colour.
    parent.setAutoFillBackground(true);
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, QColor(10, 20, 30));
    parent.setPalette(pal);
    parent.resize(20, 10);
    // The parent owns the control and deletes it with itself.
    auto *control = new CTransparentStatic(&parent);
    control->setGeometry(0, 0, 20, 10);
    control->setPixmap(QPixmap::fromImage(picture));
    const QImage shot = parent.grab().toImage();
    // The keyed pixel shows the parent's background; the others are drawn as they are.
    EXPECT_EQ(shot.pixel(0, 0), qRgb(10, 20, 30));
    EXPECT_EQ(shot.pixel(1, 0), qRgb(254, 0, 255));
    EXPECT_EQ(shot.pixel(3, 0), qRgb(0, 0, 0));
    // Beyond the 4 × 1 picture the control shows the parent's background too.
    EXPECT_EQ(shot.pixel(10, 5), qRgb(10, 20, 30));
}

} // namespace
