/*
 * Runs the prompts' file chooser with the owner disabled, then restores the owner and gives the
 * focus back to the widget that held it.
 */
#include "MyFileDialog.h"

#include "Prompts.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

QString CMyFileDialog::filter()
{
    const QString ext = QString::fromLatin1(kDefaultExtension);
    return QStringLiteral("%1 (*.%2);;%3 (*.*)")
        .arg(QString::fromLatin1(kFilterName), ext, QString::fromLatin1(kAllFiles));
}

QString CMyFileDialog::DoModal()
{
    const QPointer<QWidget> focus = QApplication::focusWidget();
    // Only an owner that was enabled is disabled and re-enabled; an owner already disabled by its
    // caller stays disabled.
    const bool disabledHere = m_owner && m_owner->isEnabled();
    if (disabledHere)
        m_owner->setEnabled(false);
    const QString path =
        m_prompts.openFileName(m_owner, filter(), QString::fromLatin1(kDefaultExtension));
    if (disabledHere)
        m_owner->setEnabled(true);
    if (focus)
        focus->setFocus();
    return path;
}
