#include "FlashProgressDlg.h"

#include "DialogTemplate.h"
#include "IspLoader.h"
#include "Prompts.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QProgressBar>

namespace {

constexpr uint8_t kManufacturer = 0x58;
constexpr uint32_t kDevice = 0xD7ECEF;

} // namespace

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

bool CFlashProgressDlg::Run(IFlashFile &file, CFlashWorkBuffer &buffer, CIspLoader &loader)
{
    m_file = &file;
    m_buffer = &buffer;
    m_loader = &loader;

    // At the top left of the owner's client area.
    if (m_owner)
        move(m_owner->mapToGlobal(QPoint(0, 0)));
    show();
    if (m_owner)
        m_owner->setEnabled(false);
    const bool ok = DoUpdate();
    if (m_owner)
        m_owner->setEnabled(true);
    hide();
    return ok;
}

bool CFlashProgressDlg::fail(const QString &text, bool stop)
{
    m_prompts.messageBox(this, text, stop ? IPrompts::Icon::Stop : IPrompts::Icon::Exclamation);
    return false;
}

bool CFlashProgressDlg::fail(const FlashFileMessage &message)
{
    if (message.beep)
        m_prompts.beep();
    return fail(QString::fromStdString(message.text),
                message.icon == FlashFileMessage::Icon::Error);
}

bool CFlashProgressDlg::DoUpdate()
{
    CIspLoader &isp = *m_loader;
    const auto detail = [&isp] { return QString::fromStdString(isp.lastError()); };
    int previousParity = 1;
    isp.setParity(&previousParity, 0);

    const bool ok = [&] {
        FlashFileMessage message;
        kxu::SegmentTotals totals;
        if (!kxu::verifySegments(*m_file, *m_buffer, totals, message))
            return fail(message);
        m_file->seek(0);
        m_endPos = int(totals.dataTotal) + kEndMargin;
        m_progress->setRange(0, m_endPos);
        m_progress->setValue(kVerifiedPosition);

        uint8_t version = 0;
        if (!isp.getIspVersion(&version))
            return fail(QStringLiteral("Can't get ISP ROM version number:\n") + detail());
        uint8_t manufacturer = 0;
        if (!isp.getIspManufacturer(&manufacturer))
            return fail(QStringLiteral("Can't get ISP manufacturer:\n") + detail());
        if (manufacturer != kManufacturer)
            return fail(QString::asprintf("Flash-ROM manufacturer 0x%02X is unknown", manufacturer));
        uint32_t device = 0;
        if (!isp.getIspDevice(&device))
            return fail(QStringLiteral("Can't get ISP device:\n") + detail());
        if (device != kDevice)
            return fail(QString::asprintf("Flash-ROM device 0x%02X is unknown", device));

        if (!kxu::readFileHeaderAgain(*m_file, *m_buffer, message))
            return fail(message);
        if (!isp.eraseChip())
            return fail(QStringLiteral("Can't erase chip"));
        advance(kErasedStep);

        for (uint64_t i = 0; i < totals.count; ++i) {
            kxu::SegmentFields segment;
            if (!kxu::readSegmentHeader(*m_file, *m_buffer, segment, message))
                return fail(message);
            m_log += QString::asprintf("Segment: %d, Size: 0x%X\n", int(segment.number),
                                       unsigned(segment.dataSize))
                         .toStdString();
            if (!kxu::readSegmentData(*m_file, *m_buffer, segment, message))
                return fail(message);
            if (!isp.programFlash(segment.loadAddress, m_buffer->codeArea(), segment.dataSize, this))
                return fail(detail());
            if (!isp.programFlash(segment.loadAddress + kxu::kSegmentHeaderOffset,
                                  m_buffer->segmentHeader(), kxu::kSegmentHeaderSize, this))
                return fail(detail());
        }

        if (!isp.programBsb(0))
            return fail(QStringLiteral("Can't program BSB: ") + detail(), true);
        if (!isp.programBljb(0))
            return fail(QStringLiteral("Can't program BLJB: ") + detail(), true);
        isp.leaveBootloader(); // the unit starts its new firmware
        return true;
    }();

    m_progress->setValue(m_endPos);
    if (ok) {
        // The segment log goes with the good news: what went into the unit.
        m_prompts.messageBox(this,
                             QStringLiteral("Programming KX40 was successful.\n\n") +
                                 QString::fromStdString(m_log),
                             IPrompts::Icon::Information);
    }
    isp.setParity(nullptr, previousParity);
    return ok;
}
