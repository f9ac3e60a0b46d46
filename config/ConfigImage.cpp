#include "ConfigImage.h"

#include <cstdio>

namespace {

/* Switch byte D, a 0 bit = switch ON:
 *
 *   PGN:  bit  7 6 5      4       3 2    1      0
 *              protocol   parity  baud   VITC   LTC    (a set bit disables LTC/VITC)
 *   HWT:  bit  7       6 5        4       3 2    1 0
 *              unused  protocol   parity  baud   LTC source
 */
constexpr uint8_t kPgnProtocol[8] = {55, 47, 46, 45, 44, 43, 42, 41}; // by bits 7..5
constexpr uint8_t kPgnBaudRate[4] = {25, 24, 23, 22};                 // by bits 3..2
constexpr uint8_t kHwtProtocol[4] = {55, 50, 49, 48};                 // by bits 6..5
constexpr uint8_t kHwtBaudRate[4] = {24, 23, 22, 21};                 // by bits 3..2
constexpr uint8_t kHwtLtcSource[4] = {54, 53, 52, 51};                // by bits 1..0

} // namespace

void applyDipSwitches(ConfigImage &image)
{
    const uint8_t d = image[ImageByte::DipSwitches];
    if (d == 0)
        return; // all switches ON: the EEPROM settings are in force

    if (isPgnMode(image)) {
        image[ImageByte::PgnLtc] = (d & 0x01) ? 0 : 1;
        image[ImageByte::PgnVitc] = (d & 0x02) ? 0 : 1;
        image[ImageByte::PgnBaudRate] = kPgnBaudRate[(d >> 2) & 0x03];
        image[ImageByte::PgnParity] = (d & 0x10) ? 31 : 33;
        image[ImageByte::PgnProtocol] = kPgnProtocol[(d >> 5) & 0x07];
    } else {
        // Bit 7 means nothing here, but 0x80 still is not "all ON".
        image[ImageByte::HwtLtcSource] = kHwtLtcSource[d & 0x03];
        image[ImageByte::HwtBaudRate] = kHwtBaudRate[(d >> 2) & 0x03];
        image[ImageByte::HwtParity] = (d & 0x10) ? 31 : 32;
        image[ImageByte::HwtProtocol] = kHwtProtocol[(d >> 5) & 0x03];
    }
}

std::string firmwareText(uint8_t version)
{
    if (version == kNoFirmware)
        return "No legal firmware found!";
    char text[32];
    std::snprintf(text, sizeof text, "Firmware %d.%d", version >> 4, version & 0x0F);
    return text;
}
