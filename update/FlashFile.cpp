/*
 * Builds the CRC-8 lookup table at compile time, runs the checksum over byte runs, and unpacks a
 * segment header's fields from their fixed offsets. crc8 takes a running value, so one check can
 * be split over several calls. checkCrc8 relies on a stored checksum byte bringing the total to 0.
 */
#include "FlashFile.h"

#include <array>

namespace kxu {

namespace {

// Reflected 0x31: entry 1 is 0x5E, entry 128 is 0x8C.
constexpr std::array<std::uint8_t, 256> makeCrcTable()
{
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
        table[i] = std::uint8_t(crc);
    }
    return table;
}

constexpr auto kCrcTable = makeCrcTable();
static_assert(kCrcTable[1] == 0x5E && kCrcTable[128] == 0x8C);

} // namespace

std::uint8_t crc8(const std::uint8_t *bytes, std::size_t length, std::uint8_t crc)
{
    for (std::size_t i = 0; i < length; ++i)
        crc = kCrcTable[crc ^ bytes[i]];
    return crc;
}

bool checkCrc8(const std::uint8_t *bytes, std::size_t length)
{
    return length != 0 && crc8(bytes, length) == 0;
}

SegmentFields decodeSegmentHeader(const std::uint8_t *header)
{
    SegmentFields f;
    f.dataCrc = header[kSegDataCrc];
    f.loadAddress = getBe16(header + kSegLoadAddress);
    f.dataSize = getBe16(header + kSegDataSize);
    f.number = header[kSegNumber];
    f.more = getBe16(header + kSegMore);
    f.headerCrc = header[kSegHeaderCrc];
    return f;
}

} // namespace kxu
