#pragma once

#include "FlashFile.h"
#include "FlashFileIo.h"
#include "FlashFileReader.h"
#include "Progress.h"

#include <QDialog>

#include <cstdint>
#include <string>

class CIspLoader;
class IPrompts;
class QProgressBar;

// The firmware update in a small progress window: verify the file, check the
// controller, erase, program every segment and its header, clear BSB and BLJB,
// restart the unit.  Runs on the UI thread; the owner stays disabled meanwhile,
// and window messages are dispatched only before each flash block.
class CFlashProgressDlg : public QDialog, public IProgress {
    Q_OBJECT

public:
    static constexpr int kVerifiedPosition = 1000;
    static constexpr int kErasedStep = 2000;
    static constexpr int kEndMargin = 5000;

    CFlashProgressDlg(IPrompts &prompts, QWidget *owner);

    // Shows the window over `owner`, disables the owner, updates, and closes
    // the window again.  The file stands right behind its tested header.
    bool Run(IFlashFile &file, CFlashWorkBuffer &buffer, CIspLoader &loader);

    // Segment log of the last run: "Segment: %d, Size: 0x%X\n" per segment.
    const std::string &log() const { return m_log; }
    int endPos() const { return m_endPos; }

    // IProgress: what programFlash calls before and after each block.
    void pumpMessages() override;
    void advance(int n) override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    bool DoUpdate();
    bool fail(const QString &text, bool stop = false);
    bool fail(const FlashFileMessage &message);

    IPrompts &m_prompts;
    QWidget *m_owner;
    QProgressBar *m_progress = nullptr;
    CIspLoader *m_loader = nullptr;
    IFlashFile *m_file = nullptr;
    CFlashWorkBuffer *m_buffer = nullptr;
    int m_endPos = 0;
    std::string m_log;
};
