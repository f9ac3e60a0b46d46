/*
 * Drives one firmware update through the session's ISP loader: verify the file (unless an image is
 * given), identify the controller, erase, program each segment's data and header, optionally read
 * everything back, write BSB and BLJB, then leave the bootloader. Progress, steps and messages go
 * out through IUpdateReport. Each failure goes through fail or failUnit, which keep the text, take
 * the loader's error as cause where a unit exchange failed, and show the message. The run then
 * stops and returns false.
 */
#include "UpdateEngine.h"

#include "UnitSession.h"

#include <cctype>
#include <cstdio>
#include <memory>

namespace {

using Icon = FlashFileMessage::Icon;
using Step = IUpdateReport::Step;

// The new firmware is in, but the unit was not let go of: it may still sit in
// its bootloader, so the update has not done its job.
const char kRestartFailed[] = "Can't restart the KX40:\n";

// Formats one unsigned value into a 96-byte buffer; longer output is cut short by snprintf.
std::string format(const char *pattern, unsigned value)
{
    char text[96];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

} // namespace

// One short label per step; "?" covers any value outside the enumerators.
const char *stepName(IUpdateReport::Step step)
{
    switch (step) {
    case Step::Verify: return "verify file";
    case Step::Identify: return "identify";
    case Step::Erase: return "erase";
    case Step::Program: return "program";
    case Step::ReadBack: return "read back";
    case Step::BootSettings: return "BSB/BLJB";
    case Step::Restart: return "restart";
    }
    return "?";
}

CUpdateEngine::CUpdateEngine(CUnitSession &session, IUpdateReport &report)
    : m_session(session), m_report(report)
{
}

// Records the step so step() names where a later failure happened, then tells the report.
void CUpdateEngine::start(Step step, int segment)
{
    m_step = step;
    m_report.stepStarted(step, segment);
}

bool CUpdateEngine::fail(std::string text, Icon icon)
{
    FlashFileMessage message;
    message.text = std::move(text);
    message.icon = icon;
    return fail(message);
}

// Always returns false, so callers can write return fail(...).
bool CUpdateEngine::fail(const FlashFileMessage &message)
{
    m_failure = message.text;
    m_report.message(message);
    return false;
}

bool CUpdateEngine::failUnit(std::string text, Icon icon)
{
    // The loader's text is taken first and kept as this failure's cause for failureWithCause().
    const std::string cause = m_session.loader().lastError();
    fail(std::move(text), icon);
    m_cause = cause;
    return false;
}

std::string CUpdateEngine::failureWithCause() const
{
    std::string text = m_failure;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    // With failure "Can't erase chip" and cause "X", the result is "Can't erase chip: X". A text
    // built as "Can't get ISP manufacturer:\n" + detail() already holds the cause, so it is only
    // trimmed.
    if (!m_cause.empty() && text.find(m_cause) == std::string::npos)
        text += (text.empty() ? "" : ": ") + m_cause;
    return text;
}

bool CUpdateEngine::run(IFlashFile &file, CFlashWorkBuffer &buffer)
{
    return execute(&file, &buffer, nullptr);
}

bool CUpdateEngine::run(const kxu::FlashImage &image)
{
    return execute(nullptr, nullptr, &image);
}

bool CUpdateEngine::execute(IFlashFile *file, CFlashWorkBuffer *buffer,
                            const kxu::FlashImage *given)
{
    // Every per-run result is cleared, so a reused engine reports only this run.
    m_log.clear();
    m_failure.clear();
    m_cause.clear();
    m_cancelled = false;
    m_identityRefused = false;
    m_endPos = 0;
    CIspLoader &isp = m_session.loader();
    int previousParity = 1;
    // setParity gets previousParity (preset to 1) and 0 for the run; the same variable is handed
    // back at the end.
    isp.setParity(&previousParity, 0);

    bool ok = false;
    kxu::FlashImage verified;
    const kxu::FlashImage *image = given;
    // A given image, loaded and verified beforehand, skips the Verify step.
    if (!image) {
        // Verified once, then held: a file changed or cut short afterwards
        // can't reach the flash.
        start(Step::Verify);
        FlashFileMessage message;
        kxu::SegmentTotals totals;
        if (kxu::verifySegments(*file, *buffer, totals, message, &verified))
            image = &verified;
        else
            fail(message);
    }
    // A failed verification leaves image null, so nothing reaches the unit and ok stays false.
    if (image)
        ok = program(*image);

    if (ok) {
        // The segment log goes with the good news: what went into the unit.
        FlashFileMessage done;
        done.text = "Programming KX40 was successful.\n\n" + m_log;
        done.icon = Icon::Information;
        m_report.message(done);
    }
    // Reached on success and on every failure, since program and readBack only return into here.
    isp.setParity(nullptr, previousParity);
    return ok;
}

bool CUpdateEngine::program(const kxu::FlashImage &image)
{
    CIspLoader &isp = m_session.loader();
    // Reads the loader's error when called, so each message carries the error of the exchange that
    // just failed.
    const auto detail = [&isp] { return isp.lastError(); };
    const auto stopRequested = [this] {
        if (m_cancel && m_cancel->load()) {
            m_cancelled = true;
            return true;
        }
        return false;
    };

    // With dataTotal 30000 the bar runs to 35000: 1000 after verifying, 2000 more after the erase,
    // then the blocks advance it through programFlash, which is handed the report.
    m_endPos = int(image.dataTotal) + kEndMargin;
    m_report.setRange(m_endPos);
    m_report.setPosition(kVerifiedPosition);
    m_report.pumpMessages(); // the window shows the verified state before the wait

    // Stop requests are checked only here and before the erase, never once erasing has begun.
    if (stopRequested())
        return fail("Update stopped before the erase; the unit is unchanged");
    start(Step::Identify);
    uint8_t version = 0;
    if (!isp.getIspVersion(&version))
        return failUnit("Can't get ISP ROM version number:\n" + detail());
    uint8_t manufacturer = 0;
    if (!isp.getIspManufacturer(&manufacturer))
        return failUnit("Can't get ISP manufacturer:\n" + detail());
    // A wrong identity goes through fail, not failUnit: the exchange worked, so there is no loader
    // cause.
    if (manufacturer != kManufacturer) {
        m_identityRefused = true;
        return fail(format("Flash-ROM manufacturer 0x%02X is unknown", manufacturer));
    }
    uint32_t device = 0;
    if (!isp.getIspDevice(&device))
        return failUnit("Can't get ISP device:\n" + detail());
    if (device != kDevice) {
        m_identityRefused = true;
        return fail(format("Flash-ROM device 0x%02X is unknown", device));
    }
    m_report.pumpMessages();

    if (stopRequested())
        return fail("Update stopped before the erase; the unit is unchanged");
    start(Step::Erase);
    if (!isp.eraseChip())
        return failUnit("Can't erase chip");
    m_report.advance(kErasedStep);
    m_report.pumpMessages();

    int index = 0;
    // Segments are programmed in image order; the step index is 1-based.
    for (const kxu::FlashSegment &segment : image.segments) {
        start(Step::Program, ++index);
        char line[64];
        std::snprintf(line, sizeof line, "Segment: %d, Size: 0x%X\n", int(segment.fields.number),
                      unsigned(segment.fields.dataSize));
        m_log += line;
        // Each segment's data goes to its load address, then its header to the fixed offset above
        // it.
        if (!isp.programFlash(segment.fields.loadAddress, segment.data.data(),
                              uint32_t(segment.data.size()), &m_report))
            return failUnit(detail());
        if (!isp.programFlash(segment.fields.loadAddress + kxu::kSegmentHeaderOffset,
                              segment.header.data(), kxu::kSegmentHeaderSize, &m_report))
            return failUnit(detail());
    }

    // readBack reports its own failure, so a false is just passed on.
    if (m_readBack && !readBack(image))
        return false;

    start(Step::BootSettings);
    // A failure here uses the Error icon.
    if (!isp.programBsb(0))
        return failUnit("Can't program BSB: " + detail(), Icon::Error);
    if (!isp.programBljb(0))
        return failUnit("Can't program BLJB: " + detail(), Icon::Error);
    start(Step::Restart);
    // Every step so far went through: what leaving runs into is its own text.
    isp.clearError();
    if (!m_session.leave()) // the unit starts its new firmware
        return failUnit(std::string(kRestartFailed) + detail());
    return true;
}

bool CUpdateEngine::readBack(const kxu::FlashImage &image)
{
    CIspLoader &isp = m_session.loader();
    int index = 0;
    for (const kxu::FlashSegment &segment : image.segments) {
        start(Step::ReadBack, ++index);
        // The header is copied into a vector, so both parts are read and compared the same way.
        const struct {
            uint32_t address;
            const std::vector<uint8_t> bytes;
        } parts[] = {
            {segment.fields.loadAddress, segment.data},
            {segment.fields.loadAddress + kxu::kSegmentHeaderOffset,
             {segment.header.begin(), segment.header.end()}},
        };
        for (const auto &part : parts) {
            std::vector<uint8_t> read(part.bytes.size());
            if (!isp.readIspFlash(read.data(), uint16_t(part.address), uint32_t(read.size())))
                return failUnit("Can't read back the flash:\n" + isp.lastError());
            for (size_t i = 0; i < read.size(); ++i) {
                // The first differing byte ends the run, naming its address with the programmed
                // and the read value.
                if (read[i] != part.bytes[i]) {
                    char text[128];
                    std::snprintf(text, sizeof text,
                                  "Flash differs from the file at 0x%04X: 0x%02X programmed, "
                                  "0x%02X read back",
                                  unsigned(part.address + i), unsigned(part.bytes[i]),
                                  unsigned(read[i]));
                    return fail(text);
                }
            }
        }
    }
    return true;
}
