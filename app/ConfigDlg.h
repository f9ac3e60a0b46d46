#pragma once

#include "UnitSession.h"

#include <QDialog>
#include <QIcon>

class CComboBoxTab;
class CUnitCombo;
class IPrompts;
class QAction;
class QCheckBox;
class QLabel;
class QMenuBar;
class QPushButton;

// The main window: unit list, configuration editor, menu and shortcuts.
//
// Every handler runs synchronously on the UI thread; unit operations block
// it within the protocol's time-outs.  All paths that end the window (Exit,
// Escape, Enter, the close box) go through done(), which releases a unit
// still held in its bootloader.
class CConfigDlg : public QDialog {
    Q_OBJECT

public:
    explicit CConfigDlg(IPrompts &prompts, QWidget *parent = nullptr);
    ~CConfigDlg() override;

    // Enable rules of the menu commands, from the connected flag and the list.
    void refreshCommands();
    bool isConnected() const { return m_session.isConnected(); }

    // Unit discovery and selection.
    void FillUnitList();
    void OnDropdownUnit();
    bool OpenSelectedUnit();
    bool CloseUnit();

    // Configuration editing.
    void UpdateControls();
    void ShowConfig();
    void ApplyDipSwitches();
    void OnConfigure();
    void OnSelchangeMode();
    void OnSelchangeInterface();
    void OnSelchangeFrameRate();
    void OnLtc();
    void OnVitc();
    void OnSelchangeLtcSource();
    void OnSelchangeProtocol();
    void OnSelchangeBaudRate();
    void OnSelchangeParity();

    // Shell.
    void OnAbout();
    void OnExit();
    void OnFlashUpdate();
    void OnSysCommand(unsigned id);

    void done(int result) override;

    CUnitConfig &unitConfig() { return m_session.config(); }
    CUnitSession &session() { return m_session; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildMenu();
    QAction *addCommand(QMenu *menu, const char *text, int id, const char *shortcut);
    void writeSetting(int byte, int32_t code);
    void message(const QString &text);

    IPrompts &m_prompts;
    bool m_updating = false; // a firmware update runs: the window must not go
    // The selected unit from open to close: every way out leaves it running.
    CUnitSession m_session;
    CUnitConfig &m_config = m_session.config();
    // What the unit's EEPROM holds, as read and written (m_config.image shows
    // what the DIP switches impose): the configuration history's images.
    ConfigImage m_stored{};
    QIcon m_icon;

    QMenuBar *m_menuBar = nullptr;
    QWidget *m_client = nullptr;
    QAction *m_flashUpdate = nullptr;
    QAction *m_configure = nullptr;
    QAction *m_disconnect = nullptr;

    CUnitCombo *m_unit = nullptr;
    QPushButton *m_configureButton = nullptr;
    CComboBoxTab *m_mode = nullptr;
    CComboBoxTab *m_interface = nullptr;
    CComboBoxTab *m_frameRate = nullptr;
    CComboBoxTab *m_ltcSource = nullptr;
    CComboBoxTab *m_protocol = nullptr;
    CComboBoxTab *m_baudRate = nullptr;
    CComboBoxTab *m_parity = nullptr;
    QCheckBox *m_ltc = nullptr;
    QCheckBox *m_vitc = nullptr;
    QLabel *m_dipText = nullptr;
    QLabel *m_enableLabel = nullptr;
    QLabel *m_firmware = nullptr;
    QLabel *m_status = nullptr;
};

// Where the minimised window's icon is drawn: centred, rounding as the
// platform's integer division does.
QPoint minimisedIconPosition(QSize client, QSize icon);

// System commands 0x0010 to 0x001F open the About box.
bool isAboutSysCommand(unsigned id);
