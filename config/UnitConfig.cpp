#include "UnitConfig.h"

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
    return loader.setIspProgram(kRecordProgramEeprom, address, &value, 1, &accepted) &&
           accepted == 1;
}
