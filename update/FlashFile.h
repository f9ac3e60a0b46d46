#pragma once

// The flash update file ("kxu"): byte layout, CRC-8 and the work buffer.
//
// File:  file header (256) | segment header (16) | data (data size) | segment header | data | ...
// A segment fills one 16 KB flash block: the data from its load address, 0xFF up to
// the end of the 16368-byte code area, and the 16-byte segment header in the block's
// last 16 bytes, so that each block's data checksum lies right behind its code area.
//
// This code knows the file only; what the unit does with a segment is the update
// procedure's business.

#include <cstddef>
#include <cstdint>

namespace kxu {

constexpr std::size_t kFileHeaderSize = 256;       // bytes
constexpr std::size_t kSegmentHeaderSize = 16;     // bytes
constexpr std::size_t kCodeAreaSize = 0x3FF0;      // bytes (16368): a block less its segment header
constexpr std::size_t kFlashBlockSize = 0x4000;    // bytes (16 KB)
constexpr std::uint32_t kFlashSize = 0x10000;      // bytes: 16-bit flash addresses
constexpr std::uint32_t kSegmentHeaderOffset = 0x3FF0; // flash address of the header, from the load address

// File header: "KX40 " names the product, the intro names the kind of file.
constexpr char kProductName[] = "KX40 ";           // bytes 0..4
constexpr std::size_t kProductNameSize = 5;        // bytes
constexpr std::size_t kIntroOffset = 5;            // byte offset
constexpr char kIntro[] = "Flash Update File\x1A"; // bytes 5..22, then 0x00 at 23
constexpr std::size_t kIntroSize = sizeof kIntro;  // bytes (19), with the terminating 0x00
constexpr std::size_t kFileHeaderCrcOffset = 255;  // byte offset

// Segment header fields, byte offsets; two-byte numbers are big-endian.
constexpr std::size_t kSegDataCrc = 0;      // CRC-8 of the whole code area
constexpr std::size_t kSegLoadAddress = 2;  // flash address of the first data byte
constexpr std::size_t kSegDataSize = 4;     // data bytes behind this header, 1..16368
constexpr std::size_t kSegNumber = 6;       // for the log only
constexpr std::size_t kSegMore = 8;         // 0: last segment
constexpr std::size_t kSegHeaderCrc = 15;   // CRC-8 of bytes 0..14

// Byte 1, 7 and 10..14 of a segment header belong to the unit's firmware: they
// travel into the flash unchanged and are never interpreted here.

// CRC-8: polynomial 0x31 taken least significant bit first (table from 0x8C),
// initial value 0xFF, no final XOR.  A checksum byte is the CRC of the bytes before
// it, so a run over the covered bytes plus the checksum ends at 0.
constexpr std::uint8_t kCrcInit = 0xFF;
std::uint8_t crc8(const std::uint8_t *bytes, std::size_t length, std::uint8_t crc = kCrcInit);

// True when the CRC-8 over length bytes, stored checksum included, is 0.
// A length of 0 covers nothing and is never valid.
bool checkCrc8(const std::uint8_t *bytes, std::size_t length);

inline std::uint16_t getBe16(const std::uint8_t *p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline void putBe16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

// The fields of a segment header that the tool reads.
struct SegmentFields {
    std::uint16_t loadAddress = 0;
    std::uint16_t dataSize = 0;
    std::uint8_t number = 0;
    std::uint16_t more = 0;
    std::uint8_t dataCrc = 0;
    std::uint8_t headerCrc = 0;
};
SegmentFields decodeSegmentHeader(const std::uint8_t *header);

} // namespace kxu

// The reader's one buffer, lent by the update command and reused for every
// segment:  file header (256) | code area (16368) | segment header (16).
// The segment header lies right behind the code area, so the data checksum test
// is one CRC over the 16369 bytes from the code area on.
class CFlashWorkBuffer {
public:
    static constexpr std::size_t kSize = kxu::kFileHeaderSize + kxu::kCodeAreaSize
                                         + kxu::kSegmentHeaderSize; // 16640 bytes
    static constexpr std::size_t kCodeAreaOffset = kxu::kFileHeaderSize;
    static constexpr std::size_t kSegmentHeaderOffset = kCodeAreaOffset + kxu::kCodeAreaSize;

    std::uint8_t *bytes() { return m_bytes; }
    std::uint8_t *fileHeader() { return m_bytes; }
    std::uint8_t *codeArea() { return m_bytes + kCodeAreaOffset; }
    std::uint8_t *segmentHeader() { return m_bytes + kSegmentHeaderOffset; }
    const std::uint8_t *fileHeader() const { return m_bytes; }
    const std::uint8_t *codeArea() const { return m_bytes + kCodeAreaOffset; }
    const std::uint8_t *segmentHeader() const { return m_bytes + kSegmentHeaderOffset; }

private:
    std::uint8_t m_bytes[kSize] = {};
};
static_assert(CFlashWorkBuffer::kSize == 16640);
static_assert(CFlashWorkBuffer::kSegmentHeaderOffset + kxu::kSegmentHeaderSize == CFlashWorkBuffer::kSize);
