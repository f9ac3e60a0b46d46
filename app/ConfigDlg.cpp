#include "ConfigDlg.h"

#include "AboutBox.h"
#include "ComboBoxTab.h"
#include "DialogTemplate.h"
#include "Prompts.h"
#include "UnitCombo.h"
#include "UnitList.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>

#include <vector>

namespace {

constexpr int kMinSerial = 6;
constexpr int kMaxSerial = 10;

const char kNoUnit[] = "No KX40 unit found!";
const char kCantOpenPort[] =
    "Can't open communication port.\n\nPlease re-scan units to find currently connected KX40.";
const char kCantOpenUnit[] = "Can't open KX40 unit!";
const char kNoPermissionMark[] = " - no permission";

// A menu command whose enable rule is recomputed before its shortcut is
// served, and which a disabled window never delivers.
class CommandAction : public QAction {
public:
    CommandAction(const QString &text, CConfigDlg *dlg) : QAction(text, dlg), m_dlg(dlg) {}

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::Shortcut) {
            m_dlg->refreshCommands();
            if (!isEnabled() || !m_dlg->isEnabled())
                return true;
        }
        return QAction::event(e);
    }

private:
    CConfigDlg *m_dlg;
};

} // namespace

// The pictures and icons live in the app library's resources; a static
// library must ask for them to be linked and registered.
static void initResources()
{
    Q_INIT_RESOURCE(res);
}

QPoint minimisedIconPosition(QSize client, QSize icon)
{
    return QPoint((client.width() - icon.width() + 1) / 2, (client.height() - icon.height() + 1) / 2);
}

bool isAboutSysCommand(unsigned id)
{
    return (id & 0xFFF0u) == 0x0010u;
}

// ---------------------------------------------------------------------------
// Construction and initialisation

CConfigDlg::CConfigDlg(IPrompts &prompts, QWidget *parent) : QDialog(parent), m_prompts(prompts)
{
    initResources();
    // Until a unit is read, the window shows the PGN layout.
    m_config.image[ImageByte::Mode] = kModePgn;

    m_icon.addFile(QStringLiteral(":/res/icon128_32_16c.png"), QSize(32, 32));
    m_icon.addFile(QStringLiteral(":/res/icon128_32_256c.png"), QSize(32, 32));
    m_icon.addFile(QStringLiteral(":/res/icon128_48_256c.png"), QSize(48, 48));

    setObjectName(QString::fromUtf8(kMainDialogTemplate.className));
    setWindowTitle(QString::fromUtf8(kMainDialogTemplate.title));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(m_icon);
    setFont(dialogFont());

    // Controls from the template; the menu bar goes above them and the window
    // grows by its height, so the client area keeps the template's size.
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    buildControls(m_client, kMainDialogTemplate, DialogUnits(font()));
    buildMenu();
    const int menuHeight = m_menuBar->sizeHint().height();
    m_menuBar->setGeometry(0, 0, m_client->width(), menuHeight);
    m_client->move(0, menuHeight);
    setFixedSize(m_client->width(), m_client->height() + menuHeight);

    m_unit = m_client->findChild<CUnitCombo *>(QStringLiteral("IDC_UNIT"));
    m_configureButton = m_client->findChild<QPushButton *>(QStringLiteral("IDC_CONFIGURE"));
    const auto option = [this](const char *name) {
        return m_client->findChild<CComboBoxTab *>(QString::fromUtf8(name));
    };
    m_mode = option("IDC_MODE");
    m_interface = option("IDC_INTERFACE");
    m_frameRate = option("IDC_FRAME_RATE");
    m_ltcSource = option("IDC_LTC_SOURCE");
    m_protocol = option("IDC_PROTOCOL");
    m_baudRate = option("IDC_BAUD_RATE");
    m_parity = option("IDC_PARITY");
    m_ltc = m_client->findChild<QCheckBox *>(QStringLiteral("IDC_LTC"));
    m_vitc = m_client->findChild<QCheckBox *>(QStringLiteral("IDC_VITC"));
    const auto label = [this](const char *name) {
        return m_client->findChild<QLabel *>(QString::fromUtf8(name));
    };
    m_dipText = label("IDC_DIP_TEXT");
    m_enableLabel = label("IDC_ENABLE_LABEL");
    m_firmware = label("IDC_FIRMWARE");
    m_status = label("IDC_STATUS");

    // Routing.  Only user picks write EEPROM bytes: `activated`, never
    // `currentIndexChanged`, which programmatic selections fire too.
    m_unit->onDropdown = [this] { OnDropdownUnit(); };
    connect(m_configureButton, &QPushButton::clicked, this, &CConfigDlg::OnConfigure);
    connect(m_mode, &QComboBox::activated, this, &CConfigDlg::OnSelchangeMode);
    connect(m_interface, &QComboBox::activated, this, &CConfigDlg::OnSelchangeInterface);
    connect(m_frameRate, &QComboBox::activated, this, &CConfigDlg::OnSelchangeFrameRate);
    connect(m_ltcSource, &QComboBox::activated, this, &CConfigDlg::OnSelchangeLtcSource);
    connect(m_protocol, &QComboBox::activated, this, &CConfigDlg::OnSelchangeProtocol);
    connect(m_baudRate, &QComboBox::activated, this, &CConfigDlg::OnSelchangeBaudRate);
    connect(m_parity, &QComboBox::activated, this, &CConfigDlg::OnSelchangeParity);
    connect(m_ltc, &QCheckBox::clicked, this, &CConfigDlg::OnLtc);
    connect(m_vitc, &QCheckBox::clicked, this, &CConfigDlg::OnVitc);

    FillUnitList();

    m_mode->setTable(kModeSetting.table, kModeSetting.count, true);
    m_interface->setTable(kInterfaceSetting.table, kInterfaceSetting.count, true);
    m_ltcSource->setTable(kLtcSourceSetting.table, kLtcSourceSetting.count, true);
    UpdateControls();

    m_unit->setFocus();
}

CConfigDlg::~CConfigDlg()
{
    // A window torn down without done() still lets its unit run again.
    if (isConnected()) {
        WaitCursor wait(m_prompts);
        m_session.close();
    }
}

QAction *CConfigDlg::addCommand(QMenu *menu, const char *text, int id, const char *shortcut)
{
    auto *action = new CommandAction(QString::fromUtf8(text), this);
    action->setData(id);
    if (shortcut) {
        action->setShortcut(QKeySequence(QString::fromUtf8(shortcut)));
        action->setShortcutContext(Qt::WindowShortcut);
    }
    menu->addAction(action);
    return action;
}

void CConfigDlg::buildMenu()
{
    m_menuBar = new QMenuBar(this);
    m_menuBar->setObjectName(QStringLiteral("IDR_MENU"));
    m_menuBar->setNativeMenuBar(false);

    QMenu *file = m_menuBar->addMenu(QStringLiteral("&File"));
    m_flashUpdate = addCommand(file, "Flash &Update...", ID_FILE_FLASH_UPDATE, nullptr);
    m_flashUpdate->setObjectName(QStringLiteral("ID_FILE_FLASH_UPDATE"));
    file->addSeparator();
    QAction *exit = addCommand(file, "E&xit\tCtrl+E", ID_FILE_EXIT, "Ctrl+E");
    exit->setObjectName(QStringLiteral("ID_FILE_EXIT"));

    QMenu *edit = m_menuBar->addMenu(QStringLiteral("&Edit"));
    m_configure = addCommand(edit, "&Configure\tCtrl-C", ID_EDIT_CONFIGURE, "Ctrl+C");
    m_configure->setObjectName(QStringLiteral("ID_EDIT_CONFIGURE"));
    m_disconnect = addCommand(edit, "&Disconnect\tCtrl-D", ID_EDIT_DISCONNECT, "Ctrl+D");
    m_disconnect->setObjectName(QStringLiteral("ID_EDIT_DISCONNECT"));

    QMenu *help = m_menuBar->addMenu(QStringLiteral("&Help"));
    QAction *about = addCommand(help, "&About...", ID_HELP_ABOUT, nullptr);
    about->setObjectName(QStringLiteral("ID_HELP_ABOUT"));

    for (QMenu *menu : {file, edit, help})
        connect(menu, &QMenu::aboutToShow, this, &CConfigDlg::refreshCommands);
    // A command runs only if its rule, taken afresh, still allows it: a stale
    // Configure must never reach OnConfigure, which would disconnect.
    const auto route = [this](QAction *action, void (CConfigDlg::*handler)()) {
        connect(action, &QAction::triggered, this, [this, action, handler] {
            refreshCommands();
            if (action->isEnabled() && isEnabled())
                (this->*handler)();
        });
    };
    route(m_flashUpdate, &CConfigDlg::OnFlashUpdate);
    route(exit, &CConfigDlg::OnExit);
    route(m_configure, &CConfigDlg::OnConfigure);
    route(m_disconnect, &CConfigDlg::OnConfigure);
    route(about, &CConfigDlg::OnAbout);
}

void CConfigDlg::refreshCommands()
{
    // Configure and Flash Update: units listed and none connected.
    const bool canConnect = m_unit && m_unit->count() > 0 && !isConnected();
    m_configure->setEnabled(canConnect);
    m_flashUpdate->setEnabled(canConnect);
    m_disconnect->setEnabled(isConnected());
}

// ---------------------------------------------------------------------------
// Shell

void CConfigDlg::message(const QString &text)
{
    m_prompts.messageBox(this, text, IPrompts::Icon::Exclamation);
}

void CConfigDlg::OnAbout()
{
    CAboutBox about(this);
    about.exec();
}

void CConfigDlg::OnExit()
{
    done(QDialog::Rejected);
}

void CConfigDlg::OnSysCommand(unsigned id)
{
    if (isAboutSysCommand(id))
        OnAbout();
}

void CConfigDlg::closeEvent(QCloseEvent *event)
{
    // The window manager may offer the close box of a disabled window: an
    // update in progress is never cut short by it.
    if (m_updating) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void CConfigDlg::done(int result)
{
    if (m_updating)
        return;
    // Every way out ends here: release a unit still held in its bootloader.
    // The link itself closes when the session goes with this object.
    if (isConnected()) {
        WaitCursor wait(m_prompts);
        m_session.leave();
    }
    QDialog::done(result);
}

void CConfigDlg::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter presses a focused push button, and otherwise ends the dialog.
        if (auto *button = qobject_cast<QPushButton *>(focusWidget())) {
            button->click();
            return;
        }
        accept();
        return;
    case Qt::Key_Escape:
        reject();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

// ---------------------------------------------------------------------------
// Unit discovery and selection

void CConfigDlg::FillUnitList()
{
    m_prompts.beginWaitCursor();
    std::vector<UnitListEntry> units;
    ListFault fault = ListFault::None;
    // A list the library built but could not hand over empties the list, as
    // when no unit is attached; one it could not build leaves it as it was.
    if (!listUnits(units, &fault) && fault != ListFault::Fetch) {
        m_prompts.endWaitCursor();
        message(QString::fromStdString(fault == ListFault::NoDriver ? noDriverText() : std::string(kNoUnit)));
        return;
    }
    m_unit->clear();
    for (const UnitListEntry &unit : units) {
        const QString label = QStringLiteral("KX40 (%1)").arg(QString::fromStdString(unit.serial));
        if (unit.noPermission) {
            // Shown, so the user learns why it can't be used and how to fix it.
            m_unit->addItem(label + QString::fromUtf8(kNoPermissionMark), true);
        } else {
            m_unit->addItem(label);
        }
    }
    if (m_unit->count() == 0)
        message(QString::fromUtf8(kNoUnit));
    m_unit->setCurrentIndex(m_unit->count() > 0 ? 0 : -1);
    m_configureButton->setEnabled(m_unit->count() > 0);
    m_prompts.endWaitCursor();
    refreshCommands();
}

void CConfigDlg::OnDropdownUnit()
{
    FillUnitList();
}

bool CConfigDlg::OpenSelectedUnit()
{
    if (m_unit->currentData().toBool()) {
        const QString text = m_unit->currentText();
        const int open = int(text.indexOf(QLatin1Char('(')));
        const int close = int(text.indexOf(QLatin1Char(')')));
        const QString serial = open >= 0 && close > open ? text.mid(open + 1, close - open - 1)
                                                         : QString();
        message(QString::fromStdString(noPermissionText(serial.toStdString())));
        return false;
    }
    const QString text = m_unit->currentText();
    const int open = int(text.indexOf(QLatin1Char('(')));
    const int close = int(text.indexOf(QLatin1Char(')')));
    const int c = close - open - 1;
    if (open < 0 || close < 0 || c < kMinSerial || c > kMaxSerial) {
        message(QString::fromUtf8(kCantOpenPort));
        return false;
    }
    const QByteArray serial = text.mid(text.size() - 1 - c, c).toLatin1();
    if (!m_session.open(serial.toStdString())) {
        message(QString::fromUtf8(kCantOpenUnit));
        return false;
    }
    return true;
}

bool CConfigDlg::CloseUnit()
{
    m_session.close();
    return true;
}
