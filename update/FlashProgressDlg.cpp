#include "FlashProgressDlg.h"

#include "DialogTemplate.h"
#include "Prompts.h"
#include "UnitSession.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QProgressBar>
#include <QWindow>

CFlashProgressDlg::CFlashProgressDlg(IPrompts &prompts, QWidget *owner)
    : QDialog(nullptr), m_prompts(prompts), m_owner(owner)
{
    // A top-level window of its own: disabling the owner must not disable it.
    setObjectName(QString::fromUtf8(kFlashProgressTemplate.className));
    setWindowTitle(QString::fromUtf8(kFlashProgressTemplate.title));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFont(dialogFont());
    buildControls(this, kFlashProgressTemplate, DialogUnits(font()));
    setFixedSize(size());
    m_progress = findChild<QProgressBar *>(QStringLiteral("IDC_PROGRESS"));
    m_progress->setTextVisible(false);
    m_progress->setRange(0, 0x7FFFFFFF);
    m_progress->setValue(0);
}

void CFlashProgressDlg::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        return; // no way to walk away from a running update
    QDialog::keyPressEvent(event);
}

void CFlashProgressDlg::closeEvent(QCloseEvent *event)
{
    event->ignore();
}

void CFlashProgressDlg::pumpMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void CFlashProgressDlg::advance(int n)
{
    m_progress->setValue(m_progress->value() + n);
}

void CFlashProgressDlg::setRange(int end)
{
    m_end = end;
    m_progress->setRange(0, end);
}

void CFlashProgressDlg::setPosition(int position)
{
    m_progress->setValue(position);
}

void CFlashProgressDlg::stepStarted(Step, int) {}

void CFlashProgressDlg::message(const FlashFileMessage &message)
{
    // The bar ends full at every ending; good news comes over a full bar.
    if (message.icon == FlashFileMessage::Icon::Information)
        m_progress->setValue(m_end);
    if (message.beep)
        m_prompts.beep();
    const IPrompts::Icon icon = message.icon == FlashFileMessage::Icon::Error ? IPrompts::Icon::Stop
                                : message.icon == FlashFileMessage::Icon::Information
                                    ? IPrompts::Icon::Information
                                    : IPrompts::Icon::Exclamation;
    m_prompts.messageBox(this, QString::fromStdString(message.text), icon);
}

bool CFlashProgressDlg::Run(IFlashFile &file, CFlashWorkBuffer &buffer, CUnitSession &session)
{
    if (m_owner) {
        // At the top left of the owner's client area, and owned by its window
        // for the window system only: kept above it (Windows would otherwise
        // bring the main window back over it when the file dialog closes),
        // yet not disabled with it.
        move(m_owner->mapToGlobal(QPoint(0, 0)));
        winId();
        if (QWindow *own = windowHandle(), *ownerWindow = m_owner->window()->windowHandle(); own && ownerWindow)
            own->setTransientParent(ownerWindow);
    }
    show();
    raise();
    activateWindow();
    if (m_owner)
        m_owner->setEnabled(false);
    // Painted before the verification and the identity reads hold the thread.
    pumpMessages();
    CUpdateEngine engine(session, *this);
    const bool ok = engine.run(file, buffer);
    m_progress->setValue(m_end);
    if (m_owner)
        m_owner->setEnabled(true);
    hide();
    return ok;
}
