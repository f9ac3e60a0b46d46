#pragma once

// Dialog templates as data: every control with its identifier, kind, caption
// and rectangle in dialog units, in tab order.  Widgets are built from them
// with the dialog font's metrics, so the layout scales with the font.

#include <QFont>
#include <QRect>

#include <span>

class QWidget;

enum class ControlKind {
    GroupBox,
    Label,       // static text, id -1
    TextLeft,    // static text the program fills
    TextRight,
    UnitList,    // drop-down list that rebuilds itself when opened
    OptionList,  // drop-down list of an option table (CComboBoxTab)
    PushButton,
    DefaultButton,
    CheckBox,
    Picture,     // bitmap with magenta transparent (CTransparentStatic)
    Progress,
};

struct DialogControl {
    int id;             // -1 for labels and group boxes
    const char *name;   // objectName: the control identifier
    ControlKind kind;
    const char *caption;
    int x, y, w, h;     // dialog units
    int bitmap = 0;     // resource number of a picture
};

struct DialogTemplate {
    int resource;
    const char *className; // the dialog's objectName
    const char *title;
    int w, h;              // dialog units, client area
    std::span<const DialogControl> controls;
};

// Control identifiers.
enum : int {
    IDOK = 1,
    IDC_FIRMWARE = 1003,
    IDC_VERSION = 1003,
    IDC_STATUS = 1004,
    IDC_NOTICE = 1004,
    IDC_UNIT = 1005,
    IDC_PICTURE = 1006,
    IDC_CONFIGURE = 1007,
    IDC_BAUD_RATE = 1008,
    IDC_PARITY = 1009,
    IDC_PROTOCOL = 1010,
    IDC_INTERFACE = 1011,
    IDC_LTC = 1012,
    IDC_VITC = 1013,
    IDC_MODE = 1014,
    IDC_LTC_SOURCE = 1015,
    IDC_ENABLE_LABEL = 1016,
    IDC_DIP_TEXT = 1017,
    IDC_FRAME_RATE = 1018,
    IDC_ABOUT_PICTURE = 133,
    IDC_PROGRESS = 1001,
};

// Command identifiers.
enum : int {
    ID_HELP_ABOUT = 32770,
    ID_FILE_EXIT = 32771,
    ID_EDIT_CONFIGURE = 32772,
    ID_EDIT_DISCONNECT = 32773,
    ID_FILE_FLASH_UPDATE = 32775,
};

extern const DialogTemplate kMainDialogTemplate;  // 102
extern const DialogTemplate kAboutBoxTemplate;    // 100
extern const DialogTemplate kFlashProgressTemplate; // 129

// The font every dialog is laid out in.
QFont dialogFont();

// Dialog units to pixels for a font: horizontal units are a quarter of the
// average character width, vertical units an eighth of the font height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont &font);
    DialogUnits(int baseX, int baseY) : m_baseX(baseX), m_baseY(baseY) {}
    int x(int units) const { return (units * m_baseX + 2) / 4; }
    int y(int units) const { return (units * m_baseY + 4) / 8; }
    QRect rect(int x0, int y0, int w, int h) const { return QRect(x(x0), y(y0), x(w), y(h)); }
    int baseX() const { return m_baseX; }
    int baseY() const { return m_baseY; }

private:
    int m_baseX;
    int m_baseY;
};

// Creates the template's controls as children of `client`, in tab order, and
// sizes `client` to the template.  Returns nothing: find controls by name.
void buildControls(QWidget *client, const DialogTemplate &t, const DialogUnits &units);
