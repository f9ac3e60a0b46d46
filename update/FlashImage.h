#pragma once

// A verified flash update file, held in memory: what gets programmed is what
// was verified, whatever happens to the file afterwards.  At most four 16 KB
// blocks fit the flash, so this is at most 64 KB of data plus the headers.

#include "FlashFile.h"
#include "FlashFileIo.h"
#include "FlashFileReader.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kxu {

struct FlashSegment {
    SegmentFields fields;
    std::array<std::uint8_t, kSegmentHeaderSize> header{}; // byte for byte as in the file
    std::vector<std::uint8_t> data;                        // fields.dataSize bytes, no fill
};

struct FlashImage {
    std::array<std::uint8_t, kFileHeaderSize> fileHeader{};
    std::vector<FlashSegment> segments;
    std::uint64_t dataTotal = 0; // data bytes of all segments, headers not counted
};

// Reads a whole file from its start: the header tests, then the verification.
// On failure `message` says why (the same texts, icons and beeps as the window's).
bool loadFlashImage(IFlashFile &file, FlashImage &image, FlashFileMessage &message);
bool loadFlashImage(const std::string &path, FlashImage &image, FlashFileMessage &message);

} // namespace kxu
