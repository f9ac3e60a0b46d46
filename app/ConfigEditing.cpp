// The configuration editor half of the main window: connect, show the image
// in the layout of its operating mode, write one EEPROM byte per change.

#include "ComboBoxTab.h"
#include "ConfigDlg.h"
#include "ConfigHistory.h"
#include "Prompts.h"
#include "UnitCombo.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace {

const char kWarning[] =
    "WARNING!\n\nThe KX40 will stop working while configuring it.\n\nDo you want to continue?";
const char kCantRead[] = "Can't read configuration:\n";
const char kCantWrite[] = "Can't write configuration:\n";
const char kDipSet[] = "This configuration is set by DIP switches:";
const char kDipOn[] = "This configuration is used while all DIP switches stay switched ON:";

// Refills the combo with one setting's option table, because each mode brings its own tables.
void loadTable(CComboBoxTab *combo, const TableSetting &s)
{
    combo->setTable(s.table, s.count, false);
}

// Selects the entry whose code equals the image byte this setting lives in, and hands the
// setting's fallback code to selectCode as well.
void showSetting(CComboBoxTab *combo, const TableSetting &s, const ConfigImage &image)
{
    combo->selectCode(image[size_t(s.byte)], s.fallback);
}

} // namespace

// Works on m_config.image only, so the window shows what the switches impose while m_stored keeps
// the bytes read from EEPROM.
void CConfigDlg::ApplyDipSwitches()
{
    applyDipSwitches(m_config.image);
}

void CConfigDlg::UpdateControls()
{
    const ConfigImage &image = m_config.image;
    const bool connected = isConnected();
    // The settings the DIP switches govern can be edited only while a unit is connected and the
    // image's switch byte is zero.
    const bool editable = connected && image[ImageByte::DipSwitches] == 0;
    const bool pgn = isPgnMode(image);

    // The mode byte picks the tables of these four settings, so every call reloads them before
    // anything selects from them.
    const ModeSettings &mode = modeSettings(image);
    loadTable(m_baudRate, mode.baudRate);
    loadTable(m_parity, mode.parity);
    loadTable(m_protocol, mode.protocol);
    loadTable(m_frameRate, mode.frameRate);

    m_unit->setEnabled(!connected);
    m_mode->setEnabled(connected);
    m_interface->setEnabled(connected);
    m_frameRate->setEnabled(connected && !pgn); // the switches never touch it
    for (QWidget *w : std::initializer_list<QWidget *>{m_ltc, m_vitc, m_ltcSource, m_protocol,
                                                       m_baudRate, m_parity})
        w->setEnabled(editable);

    // The PGN layout offers the LTC and VITC check boxes, any other mode shows the LTC source
    // list, and the row label follows.
    m_ltc->setVisible(pgn);
    m_vitc->setVisible(pgn);
    m_ltcSource->setVisible(!pgn);
    m_enableLabel->setText(pgn ? QStringLiteral("Enable") : QStringLiteral("LTC"));

    // While disconnected, every list drops its selection (code -1) and the text fields empty, so
    // nothing of the last unit stays on screen.
    if (!connected) {
        m_mode->selectCode(-1, -1);
        m_ltc->setChecked(false);
        m_vitc->setChecked(false);
        for (CComboBoxTab *c : {m_baudRate, m_parity, m_protocol, m_frameRate, m_interface,
                                m_ltcSource})
            c->selectCode(-1, -1);
        m_status->clear();
        m_firmware->clear();
        m_dipText->clear();
    }
    refreshCommands();
}

void CConfigDlg::ShowConfig()
{
    const ConfigImage &image = m_config.image;
    // Mode and interface are selected first, and UpdateControls then reloads the mode's tables;
    // the remaining settings are chosen only after that, from the current mode's tables.
    showSetting(m_mode, kModeSetting, image);
    showSetting(m_interface, kInterfaceSetting, image);
    UpdateControls();

    const ModeSettings &mode = modeSettings(image);
    if (isPgnMode(image)) {
        m_ltc->setChecked(image[ImageByte::PgnLtc] != 0);
        m_vitc->setChecked(image[ImageByte::PgnVitc] != 0);
    } else {
        showSetting(m_ltcSource, kLtcSourceSetting, image);
    }
    showSetting(m_baudRate, mode.baudRate, image);
    showSetting(m_parity, mode.parity, image);
    showSetting(m_protocol, mode.protocol, image);
    showSetting(m_frameRate, mode.frameRate, image);

    m_firmware->setText(QString::fromStdString(firmwareText(image[ImageByte::Firmware])));
    // A nonzero switch byte means the switches set this configuration; zero means it is the one
    // used while they all stay on.
    m_dipText->setText(QString::fromUtf8(image[ImageByte::DipSwitches] ? kDipSet : kDipOn));
}

void CConfigDlg::OnConfigure()
{
    // Both commands and the button toggle: what happens follows the connection.
    if (isConnected()) {
        WaitCursor wait(m_prompts);
        m_session.close();
    } else {
        if (m_prompts.messageBox(this, QString::fromUtf8(kWarning), IPrompts::Icon::Exclamation,
                                 IPrompts::Buttons::YesNoCancel, IPrompts::No) != IPrompts::Yes)
            return;
        m_session.beginCommand();
        WaitCursor wait(m_prompts);
        if (!OpenSelectedUnit()) {
            // OpenSelectedUnit has told the user why.
        } else if (m_session.enter() && m_config.readImage()) {
            // The copy is taken before ApplyDipSwitches, so m_stored keeps the EEPROM bytes as
            // read rather than the switches' overlay.
            m_stored = m_config.image;
            ApplyDipSwitches();
            ShowConfig();
        } else {
            // Not left open: the next Configure opens whichever unit is selected
            // then.  The session keeps the read's own reason over what leaving
            // runs into afterwards.
            m_session.close();
            message(QString::fromUtf8(kCantRead) + QString::fromStdString(m_session.lastError()));
        }
    }
    m_configureButton->setText(isConnected() ? QStringLiteral("&Disconnect")
                                             : QStringLiteral("&Configure"));
    UpdateControls();
}

void CConfigDlg::writeSetting(int byte, int32_t code)
{
    // Only the low byte of the code goes to the unit: a code of 0x1234 writes 0x34.
    const uint8_t value = uint8_t(code & 0xFF);
    m_session.beginCommand();
    // The change goes into the configuration history before the byte goes to
    // the unit; a change that can't be recorded is not written.
    const auto r = kx40::history::writeRecorded(m_config, m_session.serial(), kx40::history::kSourceWindow,
                                                m_stored, {{byte, value}}, false);
    // A recorded change makes its resulting image the new stored one; otherwise only the shown
    // image takes the byte.
    if (r.recorded)
        m_stored = r.after;
    else
        m_config.image[size_t(byte)] = value; // shown as chosen, as after a refused write
    if (!r.ok)
        message(QString::fromUtf8(kCantWrite) + QString::fromStdString(r.error));
}

void CConfigDlg::OnSelchangeMode()
{
    writeSetting(ImageByte::Mode, m_mode->getSelectedCode());
    // Whether the write went through or not, show the chosen mode's layout.
    m_status->clear();
    // Re-applying the switches and showing the whole configuration lays the window out again for
    // the new mode's tables and bytes.
    ApplyDipSwitches();
    ShowConfig();
}

void CConfigDlg::OnSelchangeInterface()
{
    writeSetting(ImageByte::Interface, m_interface->getSelectedCode());
}

void CConfigDlg::OnSelchangeFrameRate()
{
    writeSetting(ImageByte::FrameRate, m_frameRate->getSelectedCode());
}

void CConfigDlg::OnLtc()
{
    // The check boxes belong to the PGN layout; in any other mode a click writes nothing.
    if (isPgnMode(m_config.image))
        writeSetting(ImageByte::PgnLtc, m_ltc->isChecked() ? 1 : 0);
}

void CConfigDlg::OnVitc()
{
    if (isPgnMode(m_config.image))
        writeSetting(ImageByte::PgnVitc, m_vitc->isChecked() ? 1 : 0);
}

void CConfigDlg::OnSelchangeLtcSource()
{
    // The LTC source byte is written only outside PGN mode, where its list is shown.
    if (!isPgnMode(m_config.image))
        writeSetting(ImageByte::HwtLtcSource, m_ltcSource->getSelectedCode());
}

void CConfigDlg::OnSelchangeProtocol()
{
    // These bytes depend on the mode, so each change looks the byte up from the current image.
    writeSetting(modeSettings(m_config.image).protocol.byte, m_protocol->getSelectedCode());
}

void CConfigDlg::OnSelchangeBaudRate()
{
    writeSetting(modeSettings(m_config.image).baudRate.byte, m_baudRate->getSelectedCode());
}

void CConfigDlg::OnSelchangeParity()
{
    writeSetting(modeSettings(m_config.image).parity.byte, m_parity->getSelectedCode());
}
