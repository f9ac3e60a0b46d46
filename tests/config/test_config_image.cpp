/*
 * Tests applyDipSwitches and firmwareText on a ConfigImage. The DIP test starts from a baseline
 * image with a distinct value in every byte and applies the decoding. It then compares the whole
 * image to the baseline with only the listed bytes changed, so a stray write to any other byte,
 * including the mode and DIP bytes themselves, fails the case.
 */
#include "ConfigImage.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Recognisable values in every byte, so any byte the decoding should leave
// alone shows up when it changes.
ConfigImage baseline(uint8_t mode, uint8_t dip)
{
    ConfigImage image{};
    // Each byte is 0xA0 plus its index, so no decoded code can equal a baseline byte by accident.
    for (int i = 0; i < kImageSize; ++i)
        image[size_t(i)] = uint8_t(0xA0 + i);
    image[ImageByte::Mode] = mode;
    image[ImageByte::DipSwitches] = dip;
    return image;
}

} // namespace

TEST(ApplyDipSwitches, DecodesTheSwitchesIntoTheCurrentModesBytesOnly)
{
    constexpr uint8_t PGN = kModePgn, HWT = kModeHwt;
    struct Case {
        uint8_t mode;
        uint8_t dip;
        std::map<int, uint8_t> set; // bytes that change; every other byte must not
    };
    // A set bit is a switch OFF. Any set bit rewrites all of the mode's bytes, taking unset fields
    // from the all-OFF-except-none values. For PGN, bits 2 and 3 pick the baud: none gives 25, bit
    // 2 gives 24, bit 3 gives 23, both give 22, as the 0xFF-mode 0x0C case shows.
    const Case cases[] = {
        // All switches ON: the EEPROM settings stand.
        {PGN, 0x00, {}},
        {HWT, 0x00, {}},
        // PGN: bytes 6 LTC, 7 VITC, 8 baud, 9 parity, 10 protocol.
        {PGN, 0xFF, {{6, 0}, {7, 0}, {8, 22}, {9, 31}, {10, 41}}},
        {PGN, 0x80, {{6, 1}, {7, 1}, {8, 25}, {9, 33}, {10, 44}}},
        {PGN, 0x01, {{6, 0}, {7, 1}, {8, 25}, {9, 33}, {10, 55}}},
        {PGN, 0x02, {{6, 1}, {7, 0}, {8, 25}, {9, 33}, {10, 55}}},
        {PGN, 0x04, {{6, 1}, {7, 1}, {8, 24}, {9, 33}, {10, 55}}},
        {PGN, 0x08, {{6, 1}, {7, 1}, {8, 23}, {9, 33}, {10, 55}}},
        {PGN, 0x10, {{6, 1}, {7, 1}, {8, 25}, {9, 31}, {10, 55}}},
        {PGN, 0x20, {{6, 1}, {7, 1}, {8, 25}, {9, 33}, {10, 47}}},
        {PGN, 0x40, {{6, 1}, {7, 1}, {8, 25}, {9, 33}, {10, 46}}},
        {PGN, 0x60, {{6, 1}, {7, 1}, {8, 25}, {9, 33}, {10, 45}}},
        {PGN, 0xA0, {{6, 1}, {7, 1}, {8, 25}, {9, 33}, {10, 43}}},
        {PGN, 0xC0, {{6, 1}, {7, 1}, {8, 25}, {9, 33}, {10, 42}}},
        // Any mode byte but 0 is PGN.
        {0xFF, 0x0C, {{6, 1}, {7, 1}, {8, 22}, {9, 33}, {10, 55}}},
        // HWT: bytes 11 LTC source, 12 baud, 13 parity, 14 protocol; bit 7 ignored.
        {HWT, 0x80, {{11, 54}, {12, 24}, {13, 32}, {14, 55}}},
        {HWT, 0xFF, {{11, 51}, {12, 21}, {13, 31}, {14, 48}}},
        {HWT, 0x7F, {{11, 51}, {12, 21}, {13, 31}, {14, 48}}},
        {HWT, 0x01, {{11, 53}, {12, 24}, {13, 32}, {14, 55}}},
        {HWT, 0x02, {{11, 52}, {12, 24}, {13, 32}, {14, 55}}},
        {HWT, 0x04, {{11, 54}, {12, 23}, {13, 32}, {14, 55}}},
        {HWT, 0x08, {{11, 54}, {12, 22}, {13, 32}, {14, 55}}},
        {HWT, 0x10, {{11, 54}, {12, 24}, {13, 31}, {14, 55}}},
        {HWT, 0x20, {{11, 54}, {12, 24}, {13, 32}, {14, 50}}},
        {HWT, 0x40, {{11, 54}, {12, 24}, {13, 32}, {14, 49}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << int(c.mode) << ", D 0x"
                                        << int(c.dip));
        ConfigImage expected = baseline(c.mode, c.dip);
        // Only the listed bytes differ from the baseline, so the comparison covers every other
        // byte.
        for (const auto &[byte, code] : c.set)
            expected[size_t(byte)] = code;
        ConfigImage image = baseline(c.mode, c.dip);
        applyDipSwitches(image);
        EXPECT_EQ(image, expected);
    }
}

TEST(FirmwareText, ReadsTheVersionByte)
{
    // The high and low nibbles print as decimal major and minor numbers, so 0xA3 gives 10.3. Only
    // 0xFF is treated as missing firmware, while 0xFE still prints 15.14.
    const std::pair<uint8_t, const char *> cases[] = {
        {0xFF, "No legal firmware found!"},
        {0x48, "Firmware 4.8"},
        {0x00, "Firmware 0.0"},
        {0xA3, "Firmware 10.3"},
        {0xFE, "Firmware 15.14"},
    };
    for (const auto &[version, text] : cases)
        EXPECT_EQ(firmwareText(version), text) << "byte 0x" << std::hex << int(version);
}
