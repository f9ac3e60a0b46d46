#pragma once

#include "ConfigImage.h"
#include "IspLoader.h"

#include <cstdint>

// The unit's bootloader engine together with the tool's copy of its
// configuration image.  The main dialog owns one for its whole life, binds
// the opened unit's link to `loader`, and reads and writes `image` directly.
//
// Failures answer false; the reason is loader.lastError().  Nothing here
// shows anything.
class CUnitConfig {
public:
    static constexpr uint8_t kRecordProgramEeprom = 0x07;

    CUnitConfig() = default;
    virtual ~CUnitConfig() = default;
    CUnitConfig(const CUnitConfig &) = delete;
    CUnitConfig &operator=(const CUnitConfig &) = delete;

    // Reads EEPROM 0x0000-0x000F with one display request.  `image` changes
    // only when the whole answer arrived.
    int readImage();

    // Programs one EEPROM byte.  True only when the bootloader accepted it.
    // Does not touch `image`: the caller stores the new value there first.
    int writeByte(uint16_t address, uint8_t value);

    CIspLoader loader; // created without a link
    ConfigImage image{};
};
