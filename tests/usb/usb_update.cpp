#include "usb_update.h"

#include "FlashFileIo.h"
#include "FlashFileReader.h"
#include "IspLoader.h"
#include "Progress.h"

namespace kx40::usbemu {

namespace {

class NoProgress : public IProgress {
public:
    void pumpMessages() override {}
    void advance(int) override {}
};

constexpr uint8_t kManufacturer = 0x58;
constexpr uint32_t kDevice = 0xD7ECEF;

} // namespace

bool runUpdate(CIspLoader &loader, const std::vector<uint8_t> &bytes, std::string &why)
{
    if (!loader.enterBootloader()) {
        why = "Can't connect to KX40";
        return false;
    }
    int previous = 1;
    loader.setParity(&previous, 0);
    bool ok = false;
    [&] {
        CMemoryFlashFile file(bytes);
        CFlashWorkBuffer buffer;
        FlashFileMessage message;
        kxu::SegmentTotals totals;
        if (!kxu::checkFileHeader(file, buffer, message) ||
            !kxu::verifySegments(file, buffer, totals, message) ||
            !kxu::readFileHeaderAgain(file, buffer, message)) {
            why = message.text;
            return;
        }
        uint8_t version = 0, manufacturer = 0;
        uint32_t device = 0;
        if (!loader.getIspVersion(&version) || !loader.getIspManufacturer(&manufacturer) ||
            !loader.getIspDevice(&device)) {
            why = loader.lastError();
            return;
        }
        if (manufacturer != kManufacturer || device != kDevice) {
            why = "unknown flash device";
            return;
        }
        if (!loader.eraseChip()) {
            why = "Can't erase chip";
            return;
        }
        NoProgress progress;
        for (uint64_t s = 0; s < totals.count; ++s) {
            kxu::SegmentFields fields;
            if (!kxu::readSegmentHeader(file, buffer, fields, message) ||
                !kxu::readSegmentData(file, buffer, fields, message)) {
                why = message.text;
                return;
            }
            if (!loader.programFlash(fields.loadAddress, buffer.codeArea(), fields.dataSize,
                                     &progress) ||
                !loader.programFlash(fields.loadAddress + kxu::kSegmentHeaderOffset,
                                     buffer.segmentHeader(), kxu::kSegmentHeaderSize, &progress)) {
                why = loader.lastError();
                return;
            }
        }
        if (!loader.programBsb(0) || !loader.programBljb(0)) {
            why = loader.lastError();
            return;
        }
        loader.leaveBootloader();
        ok = true;
    }();
    if (!ok && loader.isConnected())
        loader.leaveBootloader();
    loader.setParity(nullptr, previous);
    return ok;
}

} // namespace kx40::usbemu
