#pragma once

#include "FlashFile.h"
#include "FlashFileIo.h"
#include "FlashFileReader.h"
#include "UpdateEngine.h"

#include <QDialog>

#include <cstdint>

class CUnitSession;
class IPrompts;
class QProgressBar;

// The firmware update's small progress window.  It shows what the update
// engine reports: the bar, and the messages over the window.  The owner stays
// disabled meanwhile; window messages are dispatched only where the engine
// asks (before each flash block and after each slow step).
class CFlashProgressDlg : public QDialog, public IUpdateReport {
    Q_OBJECT

public:
    CFlashProgressDlg(IPrompts &prompts, QWidget *owner);

    // Shows the window over `owner`, disables the owner, runs the update on
    // the session's unit, and closes the window again.  The file stands right
    // behind its tested header, which `buffer` holds.
    bool Run(IFlashFile &file, CFlashWorkBuffer &buffer, CUnitSession &session);

    // IUpdateReport
    void pumpMessages() override;
    void advance(int n) override;
    void setRange(int end) override;
    void setPosition(int position) override;
    void stepStarted(Step step, int segment) override;
    void message(const FlashFileMessage &message) override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    IPrompts &m_prompts;
    QWidget *m_owner;
    QProgressBar *m_progress = nullptr;
    int m_end = 0; // the bar's end, once the verification has set it
};
