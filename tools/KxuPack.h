#pragma once

// Building flash update files: a firmware image from Intel HEX or a raw binary,
// cut into one segment per 16 KB flash block, with every checksum.  The writing
// half of the file format; the reader lives beside the update procedure.
//
// No function here throws on bad input or prints: each answers false with a
// one-line reason.

#include "FlashFile.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kxu {


// The bytes a firmware gives for the 64 KB flash; the rest stays erased (0xFF).
class CFlashImage {
public:
    CFlashImage() : m_bytes(kFlashSize, 0xFF), m_given(kFlashSize, false) {}

    // Gives count bytes from address on.  Fails past the end of the flash and
    // where a byte was already given another value.
    bool put(std::uint32_t address, const std::uint8_t *bytes, std::size_t count, std::string *error);

    bool given(std::uint32_t address) const { return m_given[address]; }
    std::uint8_t at(std::uint32_t address) const { return m_bytes[address]; }
    bool empty() const;

private:
    std::vector<std::uint8_t> m_bytes;
    std::vector<bool> m_given;
};

// Intel HEX (record types 00 to 05) into an image.  Record checksums, lengths and
// the end-of-file record are required; the error names the line.
bool parseIntelHex(std::string_view text, CFlashImage &image, std::string *error);

// A raw binary loaded at loadAddress.
bool loadBinary(const std::vector<std::uint8_t> &bytes, std::uint32_t loadAddress,
                CFlashImage &image, std::string *error);

struct SegmentSpec {
    std::uint16_t loadAddress = 0;
    std::uint8_t number = 0;
    std::vector<std::uint8_t> data;
};

// One segment for every 16 KB block in which the image gives a byte: loaded at the
// block's start so that its header lands in the block's last 16 bytes, data up to
// the last byte that is not 0xFF (at least one byte), numbered from 1.  The last
// 16 bytes of a block belong to the segment header: the image may give only 0xFF
// there (padding).
bool cutSegments(const CFlashImage &image, std::vector<SegmentSpec> &segments, std::string *error);

// ---- the file's parts, for the packer and for crafting test files

// "KX40 Flash Update File", 0x1A, 0x00, free bytes 0x00, checksum.
std::array<std::uint8_t, kFileHeaderSize> makeFileHeader();

// CRC-8 of a code area holding data followed by 0xFF up to 16368 bytes (data
// longer than that is taken whole).
std::uint8_t codeAreaCrc(const std::uint8_t *data, std::size_t size);

// A segment header with the given fields (fields.dataCrc as given); the bytes the
// tool does not interpret are 0x00; the header checksum is computed.
std::array<std::uint8_t, kSegmentHeaderSize> makeSegmentHeader(const SegmentFields &fields);

// A whole file: the file header, then each segment's header and data, "more" set
// on all but the last.  Sizes are written as given (up to 0xFFFF bytes), so tests
// can build files the reader must refuse; cutSegments() makes only valid ones.
std::vector<std::uint8_t> buildFlashFile(const std::vector<SegmentSpec> &segments);

} // namespace kxu
