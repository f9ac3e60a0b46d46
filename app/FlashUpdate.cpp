// The Flash Update command of the main window.

#include "ConfigDlg.h"
#include "FlashProgressDlg.h"
#include "MyFileDialog.h"
#include "Prompts.h"

namespace {
const char kUpdateWarning[] = "WARNING!\n\nThe KX40 will stop working while updating its flash "
                              "memory.\n\nDo you want to continue?";
} // namespace

void CConfigDlg::OnFlashUpdate()
{
    if (m_prompts.messageBox(this, QString::fromUtf8(kUpdateWarning), IPrompts::Icon::Exclamation,
                             IPrompts::Buttons::YesNoCancel, IPrompts::No) != IPrompts::Yes)
        return;
    m_session.beginCommand();
    if (!OpenSelectedUnit())
        return;

    std::unique_ptr<IFlashFile> file;
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    if (!m_session.enter()) {
        message(QStringLiteral("Can't connect to KX40"));
    } else {
        const QString path = CMyFileDialog(m_prompts, this).DoModal();
        FlashFileMessage problem;
        if (path.isEmpty()) {
            // Cancelled: no message.
        } else if (!kxu::checkFileHeader(path.toStdString(), *buffer, &file, problem)) {
            if (problem.beep)
                m_prompts.beep();
            m_prompts.messageBox(this, QString::fromStdString(problem.text),
                                 problem.icon == FlashFileMessage::Icon::Error
                                     ? IPrompts::Icon::Stop
                                     : IPrompts::Icon::Exclamation);
        } else {
            CFlashProgressDlg progress(m_prompts, this);
            m_updating = true;
            progress.Run(*file, *buffer, m_session);
            m_updating = false;
        }
    }
    file.reset();
    // Every ending but a good update still holds the unit: the session lets it
    // run again.  Not left open: the next command opens whichever unit is
    // selected then.
    m_session.close();
    refreshCommands();
}
