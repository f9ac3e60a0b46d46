#include "Prompts.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>

QString displayName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

int CQtPrompts::messageBox(QWidget *owner, const QString &text, Icon icon, Buttons buttons,
                           Answer defaultAnswer)
{
    // An owner not yet on screen (a box during start-up) would pin the box
    // to the corner: centre it on the screen instead.
    QMessageBox box(owner && owner->isVisible() ? owner : nullptr);
    box.setWindowTitle(displayName());
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    switch (icon) {
    case Icon::Exclamation: box.setIcon(QMessageBox::Warning); break;
    case Icon::Stop: box.setIcon(QMessageBox::Critical); break;
    case Icon::Information: box.setIcon(QMessageBox::Information); break;
    }
    if (buttons == Buttons::YesNoCancel) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box.setDefaultButton(defaultAnswer == Yes      ? QMessageBox::Yes
                             : defaultAnswer == Cancel ? QMessageBox::Cancel
                                                       : QMessageBox::No);
        box.setEscapeButton(QMessageBox::Cancel);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // Flash programming pumps events while its owner is disabled: keep the
    // box reachable whatever its owner's state.
    box.setWindowModality(Qt::ApplicationModal);
    // A box asks for the mouse: an arrow over it, the wait cursor back after.
    const bool waiting = QGuiApplication::overrideCursor() != nullptr;
    if (waiting)
        QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
    const int result = box.exec();
    if (waiting)
        QGuiApplication::restoreOverrideCursor();
    switch (result) {
    case QMessageBox::Yes: return Yes;
    case QMessageBox::No: return No;
    case QMessageBox::Ok: return Ok;
    default: return Cancel;
    }
}

void CQtPrompts::beep()
{
    QApplication::beep();
}

void CQtPrompts::beginWaitCursor()
{
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

void CQtPrompts::endWaitCursor()
{
    QGuiApplication::restoreOverrideCursor();
}

QString CQtPrompts::openFileName(QWidget *owner, const QString &filter,
                                 const QString &defaultSuffix)
{
    QFileDialog dialog(owner);
    // Qt's own dialog, the same on every desktop, and findable by its name.
    dialog.setObjectName(QStringLiteral("CMyFileDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setWindowTitle(QStringLiteral("Open"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setNameFilters(filter.split(QStringLiteral(";;")));
    dialog.setDefaultSuffix(defaultSuffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}
