#pragma once

// The configuration image: the 16 bytes at address 0 of the unit's data
// EEPROM (image byte i = EEPROM address i), its layout, and what can be
// derived from it without talking to the unit.

#include "OptionTables.h"

#include <array>
#include <cstdint>
#include <string>

inline constexpr int kImageSize = 16;
using ConfigImage = std::array<uint8_t, kImageSize>;

// Byte indexes.  Bytes 1 and 2 are not used by the tool.  Bytes 6-10 belong
// to the PGN mode, 11-14 to the HWT mode; the other mode's bytes keep their
// values and are neither shown nor written.
namespace ImageByte {
enum : int {
    Firmware = 0,    // high nibble major, low nibble minor; 0xFF = no firmware
    DipSwitches = 3, // one bit per switch, 0 = ON; never written
    Mode = 4,        // 0 HWT, 1 PGN (any value but 0 behaves as PGN)
    Interface = 5,
    PgnLtc = 6,  // 0 off, 1 on
    PgnVitc = 7, // 0 off, 1 on
    PgnBaudRate = 8,
    PgnParity = 9,
    PgnProtocol = 10,
    HwtLtcSource = 11,
    HwtBaudRate = 12,
    HwtParity = 13,
    HwtProtocol = 14,
    FrameRate = 15, // both modes
};
} // namespace ImageByte

inline constexpr uint8_t kModeHwt = 0;
inline constexpr uint8_t kModePgn = 1;
inline constexpr uint8_t kNoFirmware = 0xFF;

inline bool isPgnMode(const ConfigImage &image)
{
    return image[ImageByte::Mode] != kModeHwt;
}

// A setting shown through an option table: its byte, its table, and the code
// shown instead when the stored byte matches no entry (erased EEPROM reads
// 0xFF).  Showing the fallback does not write it.
struct TableSetting {
    int byte;
    const OptionEntry *table;
    int count;
    int32_t fallback;
};

inline constexpr TableSetting kModeSetting{ImageByte::Mode, modeTable, optionCount(modeTable),
                                           kModePgn};
inline constexpr TableSetting kInterfaceSetting{ImageByte::Interface, interfaceTable,
                                                optionCount(interfaceTable), 11};
inline constexpr TableSetting kLtcSourceSetting{ImageByte::HwtLtcSource, ltcSourceTable,
                                                optionCount(ltcSourceTable), 52};

// The settings whose table and byte follow the operating mode.
struct ModeSettings {
    TableSetting frameRate;
    TableSetting baudRate;
    TableSetting parity;
    TableSetting protocol;
};

inline constexpr ModeSettings kPgnSettings{
    {ImageByte::FrameRate, frameRatePgnTable, optionCount(frameRatePgnTable), 3},
    {ImageByte::PgnBaudRate, baudPgnTable, optionCount(baudPgnTable), 23},
    {ImageByte::PgnParity, parityPgnTable, optionCount(parityPgnTable), 33},
    {ImageByte::PgnProtocol, protocolPgnTable, optionCount(protocolPgnTable), 41},
};

inline constexpr ModeSettings kHwtSettings{
    {ImageByte::FrameRate, frameRateHwtTable, optionCount(frameRateHwtTable), 2},
    {ImageByte::HwtBaudRate, baudHwtTable, optionCount(baudHwtTable), 23},
    {ImageByte::HwtParity, parityHwtTable, optionCount(parityHwtTable), 32},
    {ImageByte::HwtProtocol, protocolHwtTable, optionCount(protocolHwtTable), 49},
};

inline const ModeSettings &modeSettings(const ConfigImage &image)
{
    return isPgnMode(image) ? kPgnSettings : kHwtSettings;
}

// The unit obeys its DIP switches unless all of them are ON (byte 3 = 0).
// Writes the settings the switches impose into the current mode's bytes, so
// the image shows what the unit actually uses.  Touches no other byte and
// nothing in the unit.
void applyDipSwitches(ConfigImage &image);

// "No legal firmware found!" or "Firmware <major>.<minor>" for image byte 0.
std::string firmwareText(uint8_t version);
