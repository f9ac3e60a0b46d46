/*
 * Turns dialog templates into widgets. Each template lists its controls as data, in tab order,
 * with rectangles in dialog units. DialogUnits derives the pixel scale from the dialog font.
 * buildControls sizes the parent and creates one widget per control, named after its identifier so
 * callers can find it with findChild. For a combo box, the template height is the dropped list's,
 * which sets how many items it shows, while the closed box keeps its own height.
 */
#include "DialogTemplate.h"

#include "ComboBoxTab.h"
#include "TransparentStatic.h"
#include "UnitCombo.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace {

// Main window controls in tab order; the LTC and VITC check boxes share a row with the LTC source
// list, and the editor shows one or the other by mode.
constexpr DialogControl kMainControls[] = {
    {-1, "", ControlKind::GroupBox, "Connection", 7, 7, 238, 34},
    {-1, "", ControlKind::Label, "Unit", 22, 21, 14, 8},
    {IDC_UNIT, "IDC_UNIT", ControlKind::UnitList, "", 80, 19, 102, 76},
    {IDC_CONFIGURE, "IDC_CONFIGURE", ControlKind::PushButton, "&Configure", 189, 18, 46, 14},
    {-1, "", ControlKind::GroupBox, "Configuration", 7, 46, 238, 166},
    {-1, "", ControlKind::Label, "Operating Mode", 22, 62, 52, 8},
    {IDC_MODE, "IDC_MODE", ControlKind::OptionList, "", 80, 60, 102, 76},
    {-1, "", ControlKind::Label, "Interface", 22, 80, 29, 8},
    {IDC_INTERFACE, "IDC_INTERFACE", ControlKind::OptionList, "", 80, 78, 102, 76},
    {-1, "", ControlKind::Label, "Frame Rate", 22, 98, 38, 8},
    {IDC_FRAME_RATE, "IDC_FRAME_RATE", ControlKind::OptionList, "", 80, 96, 102, 76},
    {IDC_DIP_TEXT, "IDC_DIP_TEXT", ControlKind::TextLeft, "", 22, 120, 222, 8},
    {IDC_ENABLE_LABEL, "IDC_ENABLE_LABEL", ControlKind::TextLeft, "Enable", 22, 138, 23, 8},
    {IDC_LTC, "IDC_LTC", ControlKind::CheckBox, "LTC", 80, 138, 29, 10},
    {IDC_VITC, "IDC_VITC", ControlKind::CheckBox, "VITC", 146, 138, 32, 10},
    {IDC_LTC_SOURCE, "IDC_LTC_SOURCE", ControlKind::OptionList, "", 80, 136, 102, 76},
    {-1, "", ControlKind::Label, "Protocol", 22, 156, 27, 8},
    {IDC_PROTOCOL, "IDC_PROTOCOL", ControlKind::OptionList, "", 80, 154, 102, 101},
    {-1, "", ControlKind::Label, "Baud Rate", 22, 174, 35, 8},
    {IDC_BAUD_RATE, "IDC_BAUD_RATE", ControlKind::OptionList, "", 80, 172, 102, 76},
    {-1, "", ControlKind::Label, "Parity", 22, 193, 18, 8},
    {IDC_PARITY, "IDC_PARITY", ControlKind::OptionList, "", 80, 191, 102, 76},
    {IDC_FIRMWARE, "IDC_FIRMWARE", ControlKind::TextRight, "", 181, 193, 53, 16},
    {IDC_PICTURE, "IDC_PICTURE", ControlKind::Picture, "", 250, 150, 25, 62, 135},
    {IDC_STATUS, "IDC_STATUS", ControlKind::TextRight, "", 188, 174, 46, 8},
};

constexpr DialogControl kAboutControls[] = {
    {IDOK, "IDOK", ControlKind::DefaultButton, "OK", 158, 7, 32, 14},
    {IDC_ABOUT_PICTURE, "IDC_ABOUT_PICTURE", ControlKind::Picture, "", 123, 50, 67, 23, 133},
    {IDC_VERSION, "IDC_VERSION", ControlKind::TextLeft, "KX40 Config Version", 7, 7, 119, 8},
    {IDC_NOTICE, "IDC_NOTICE", ControlKind::TextLeft, "Copyright", 7, 22, 130, 29},
};

constexpr DialogControl kProgressControls[] = {
    {IDC_PROGRESS, "IDC_PROGRESS", ControlKind::Progress, "", 7, 7, 217, 17},
};

} // namespace

// Each template gives its resource number, object name, title, and client width and height in
// dialog units.
const DialogTemplate kFlashProgressTemplate{129, "CFlashProgressDlg", "KX40 Update", 231, 31,
                                            kProgressControls};
const DialogTemplate kMainDialogTemplate{102, "CConfigDlg", "Varko KX40 Config", 282, 210,
                                         kMainControls};
const DialogTemplate kAboutBoxTemplate{100, "CAboutBox", "About KX40 Config", 197, 80,
                                       kAboutControls};

QFont dialogFont()
{
    QFont font;
    // The first of these families the system has is used, at 8 points.
    font.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "DejaVu Sans", "Sans Serif"});
    font.setPointSize(8);
    return font;
}

DialogUnits::DialogUnits(const QFont &font)
{
    // The average width of the 52 letters, rounded, and the font's height.
    const QFontMetrics fm(font);
    const int letters = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halving the width over 26 rounds the average: 312 pixels for the 52 letters gives (12 + 1) /
    // 2 = 6, and 338 pixels gives (13 + 1) / 2 = 7, the rounded 6.5.
    m_baseX = (letters / 26 + 1) / 2;
    m_baseY = fm.height();
}

void buildControls(QWidget *client, const DialogTemplate &t, const DialogUnits &units)
{
    // The parent takes the template's client size: with a base of 6 by 13 pixels, the main
    // window's 282 by 210 units become 423 by 341.
    client->setFixedSize(units.x(t.w), units.y(t.h));
    for (const DialogControl &c : t.controls) {
        const QString caption = QString::fromUtf8(c.caption);
        const QRect r = units.rect(c.x, c.y, c.w, c.h);
        QWidget *w = nullptr;
        switch (c.kind) {
        case ControlKind::GroupBox:
            w = new QGroupBox(caption, client);
            break;
        case ControlKind::Label:
        case ControlKind::TextLeft:
        case ControlKind::TextRight: {
            auto *label = new QLabel(caption, client);
            label->setAlignment((c.kind == ControlKind::TextRight ? Qt::AlignRight : Qt::AlignLeft) |
                                Qt::AlignTop);
            // Text taller than one 8-unit line wraps, such as the 29-unit notice.
            label->setWordWrap(c.h > 8);
            label->setTextFormat(Qt::PlainText);
            w = label;
            break;
        }
        case ControlKind::UnitList:
        case ControlKind::OptionList: {
            QComboBox *combo = c.kind == ControlKind::UnitList
                                   ? static_cast<QComboBox *>(new CUnitCombo(client))
                                   : static_cast<QComboBox *>(new CComboBoxTab(client));
            combo->setEditable(false);
            combo->setFocusPolicy(Qt::StrongFocus);
            // The template's height is the dropped list's; the closed control
            // takes the font's standard height.
            const int closed = combo->sizeHint().height();
            const int item = QFontMetrics(combo->font()).height() + 2;
            // With a base height of 13, a 76-unit list is 124 pixels; with a 22-pixel closed box
            // and 15-pixel items, (124 - 22) / 15 = 6 items show, never fewer than one.
            combo->setMaxVisibleItems(std::max(1, (r.height() - closed) / item));
            w = combo;
            // Only the closed height is set here, which is why the general geometry step below
            // skips both list kinds.
            w->setGeometry(r.x(), r.y(), r.width(), closed);
            break;
        }
        case ControlKind::PushButton:
        case ControlKind::DefaultButton: {
            auto *button = new QPushButton(caption, client);
            // No button becomes the default by taking focus; only a DefaultButton is the dialog's
            // default, which Enter presses.
            button->setAutoDefault(false);
            button->setDefault(c.kind == ControlKind::DefaultButton);
            w = button;
            break;
        }
        case ControlKind::CheckBox:
            w = new QCheckBox(caption, client);
            break;
        case ControlKind::Picture: {
            auto *picture = new CTransparentStatic(client);
            // The picture is loaded from the resources by number: bitmap 135 loads
            // :/res/bitmap135.bmp.
            picture->setPixmap(QPixmap(QStringLiteral(":/res/bitmap%1.bmp").arg(c.bitmap)));
            w = picture;
            break;
        }
        case ControlKind::Progress:
            w = new QProgressBar(client);
            break;
        }
        // Every unnamed control becomes IDC_STATIC, so only named controls can be told apart by
        // name.
        w->setObjectName(QString::fromUtf8(c.name[0] ? c.name : "IDC_STATIC"));
        if (c.kind != ControlKind::UnitList && c.kind != ControlKind::OptionList)
            w->setGeometry(r);
        // Static kinds take no focus, so the tab order runs through the lists, buttons and check
        // boxes alone.
        if (c.kind == ControlKind::GroupBox || c.kind == ControlKind::Label ||
            c.kind == ControlKind::TextLeft || c.kind == ControlKind::TextRight ||
            c.kind == ControlKind::Picture || c.kind == ControlKind::Progress)
            w->setFocusPolicy(Qt::NoFocus);
    }
}
