/*
 * Builds the About dialog from its control template in the dialog font and fixes its size. It then
 * fills the version and notice labels and connects OK to accept. Each lookup by object name relies
 * on buildControls having already created the children under the template's identifiers.
 */
#include "AboutBox.h"

#include "DialogTemplate.h"
#include "version.h"

#include <QLabel>
#include <QPushButton>

CAboutBox::CAboutBox(QWidget *parent) : QDialog(parent)
{
    setObjectName(QString::fromUtf8(kAboutBoxTemplate.className));
    setWindowTitle(QString::fromUtf8(kAboutBoxTemplate.title));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(dialogFont());
    buildControls(this, kAboutBoxTemplate, DialogUnits(font()));
    setFixedSize(size());

    // The version line is fixed text, whatever the version record says.
    findChild<QLabel *>(QStringLiteral("IDC_VERSION"))
        ->setText(QStringLiteral("KX40 Config Version " KX40_VERSION_SHORT));
    findChild<QLabel *>(QStringLiteral("IDC_NOTICE"))
        ->setText(QStringLiteral("Copyright \u00A9 2003-2026\nVarko, Germany\nAll rights reserved."));
    auto *ok = findChild<QPushButton *>(QStringLiteral("IDOK"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}
