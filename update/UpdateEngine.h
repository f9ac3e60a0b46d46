#pragma once

// The firmware update of one unit, without any toolkit: the controller's
// identity, the erase, every segment's data and header, BSB and BLJB, and the
// restart.  It reports through IUpdateReport; the progress window and the
// command line show what it reports.

#include "FlashFileReader.h"
#include "FlashImage.h"
#include "Progress.h"

#include <atomic>
#include <cstdint>
#include <string>

class CUnitSession;

// What an update tells its front end.  pumpMessages() and advance() (from
// IProgress) run before and after every flash block.
class IUpdateReport : public IProgress {
public:
    enum class Step {
        Verify,       // the file's segments
        Identify,     // version, manufacturer, device
        Erase,
        Program,      // one segment's data and header (segment = 1-based index)
        ReadBack,     // reading back what was programmed (only when asked)
        BootSettings, // BSB and BLJB
        Restart,      // leaving the bootloader
    };
    // The bar runs from 0 to end; position is absolute.  Where the bar stands
    // once the update has ended is the front end's to show.
    virtual void setRange(int end) = 0;
    virtual void setPosition(int position) = 0;
    virtual void stepStarted(Step step, int segment) = 0;
    // A message for the user: text, icon, and whether the error beep goes first.
    virtual void message(const FlashFileMessage &message) = 0;
};

const char *stepName(IUpdateReport::Step step);

class CUpdateEngine {
public:
    static constexpr uint8_t kManufacturer = 0x58;
    static constexpr uint32_t kDevice = 0xD7ECEF;
    static constexpr int kVerifiedPosition = 1000;
    static constexpr int kErasedStep = 2000;
    static constexpr int kEndMargin = 5000;

    // The session holds the unit in its bootloader.
    CUpdateEngine(CUnitSession &session, IUpdateReport &report);

    // Read every programmed byte back through the display record and compare.
    void setReadBack(bool on) { m_readBack = on; }

    // A stop request (an interrupt): honoured up to the erase, never after it,
    // so a unit is never left half-programmed by a request.
    void setCancel(const std::atomic<bool> *flag) { m_cancel = flag; }
    bool cancelled() const { return m_cancelled; }

    // The window's run: the file stands right behind its tested header (held in
    // buffer); the rest is verified and kept in memory, then programmed.
    bool run(IFlashFile &file, CFlashWorkBuffer &buffer);

    // The command line's run: a file loaded and verified once for many units.
    bool run(const kxu::FlashImage &image);

    // "Segment: %d, Size: 0x%X\n" per programmed segment.
    const std::string &log() const { return m_log; }
    int endPos() const { return m_endPos; }
    // The step of the last failure (or the last step started).
    IUpdateReport::Step step() const { return m_step; }
    // The text of the last failure, as the window shows it; empty after a success.
    const std::string &failure() const { return m_failure; }
    // The failure with its known cause, for a log or a terminal line:
    // failure() without trailing white space, then ": " and the loader's text
    // of the failing unit exchange, unless failure() already holds that text
    // (e.g. "Can't erase chip: The USB converter has left the bus").  Failures
    // of the file or of a refused identity have no such cause: failure()
    // trimmed.  Empty after a success.
    std::string failureWithCause() const;
    // The last run stopped because the controller is not a KX40's.
    bool identityRefused() const { return m_identityRefused; }

private:
    bool execute(IFlashFile *file, CFlashWorkBuffer *buffer, const kxu::FlashImage *image);
    bool program(const kxu::FlashImage &image);
    bool readBack(const kxu::FlashImage &image);
    bool fail(std::string text, FlashFileMessage::Icon icon = FlashFileMessage::Icon::Warning);
    bool fail(const FlashFileMessage &message);
    // A failure of an exchange with the unit: the loader's text is its cause.
    bool failUnit(std::string text, FlashFileMessage::Icon icon = FlashFileMessage::Icon::Warning);
    void start(IUpdateReport::Step step, int segment = 0);

    CUnitSession &m_session;
    IUpdateReport &m_report;
    bool m_readBack = false;
    const std::atomic<bool> *m_cancel = nullptr;
    bool m_cancelled = false;
    bool m_identityRefused = false;
    int m_endPos = 0;
    std::string m_log;
    std::string m_failure;
    std::string m_cause; // the loader's text behind m_failure, if a unit exchange failed
    IUpdateReport::Step m_step = IUpdateReport::Step::Verify;
};
