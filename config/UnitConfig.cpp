#include "UnitConfig.h"

#include "SerialLink.h"

namespace {

// Reads that may go into dropping a failed record's leftovers: enough for any
// echo and acknowledgement, and a bound on a line that never goes quiet.
constexpr int kMaxDiscardReads = 8;

} // namespace

int CUnitConfig::readImage()
{
    // A half-read answer must not replace the image: while disconnected its
    // mode byte still picks the window's layout.
    ConfigImage read{};
    if (!loader.readIspData(read.data(), 0x0000, uint16_t(read.size())))
        return 0;
    image = read;
    return 1;
}

int CUnitConfig::writeByte(uint16_t address, uint8_t value)
{
    int accepted = 0;
    if (loader.setIspProgram(kRecordProgramEeprom, address, &value, 1, &accepted))
        return accepted == 1;
    // The connection stays open after a failed write, and whatever the unit
    // still sends for this record would be read as the echo of the next one,
    // which would then fail too (or pass on a stale acknowledgement).  Drop
    // it: read until the line has been quiet for one read time-out.
    if (CSerialLink *link = loader.link()) {
        char scrap[64];
        for (int i = 0; i < kMaxDiscardReads && link->read(scrap, sizeof scrap) > 0; ++i) {
        }
    }
    return 0;
}
