#include "usb_update.h"

#include "FlashFileIo.h"
#include "FlashImage.h"
#include "UnitSession.h"
#include "UpdateEngine.h"

namespace kx40::usbemu {

namespace {

// Keeps the last message; shows nothing.
class QuietReport final : public IUpdateReport {
public:
    void pumpMessages() override {}
    void advance(int) override {}
    void setRange(int) override {}
    void setPosition(int) override {}
    void stepStarted(Step, int) override {}
    void message(const FlashFileMessage &m) override { last = m.text; }
    std::string last;
};

} // namespace

bool runUpdate(CUnitSession &session, const std::vector<uint8_t> &bytes, std::string &why)
{
    CMemoryFlashFile file(bytes);
    kxu::FlashImage image;
    FlashFileMessage problem;
    if (!kxu::loadFlashImage(file, image, problem)) {
        why = problem.text;
        return false;
    }
    session.beginCommand();
    if (!session.enter()) {
        why = "Can't connect to KX40";
        return false;
    }
    QuietReport report;
    CUpdateEngine engine(session, report);
    const bool ok = engine.run(image);
    session.leave(); // after a failure: the unit runs again
    if (!ok)
        why = report.last;
    return ok;
}

} // namespace kx40::usbemu
