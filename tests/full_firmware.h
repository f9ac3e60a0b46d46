#pragma once

// A firmware that fills all four 16 KB blocks up to their segment headers, for
// whole-flash updates in tests and benchmarks: the packed file, and the flash
// a unit holds after the update (each block's header in its last 16 bytes).

#include "KxuPack.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kx40::testdata {

inline bool fullFirmware(std::vector<uint8_t> &flash, std::vector<uint8_t> &file, std::string &why)
{
    std::mt19937 random(40);
    flash.assign(kxu::kFlashSize, 0xFF);
    for (uint32_t block = 0; block < kxu::kFlashSize; block += kxu::kFlashBlockSize)
        for (uint32_t i = 0; i < kxu::kCodeAreaSize; ++i)
            flash[block + i] = uint8_t(random() % 0xFF); // never 0xFF: every segment full
    kxu::CFlashImage image;
    std::vector<kxu::SegmentSpec> segments;
    if (!kxu::loadBinary(flash, 0, image, &why) || !kxu::cutSegments(image, segments, &why))
        return false;
    if (segments.size() != 4) {
        why = "expected four segments";
        return false;
    }
    for (const auto &s : segments)
        if (s.data.size() != kxu::kCodeAreaSize) {
            why = "a segment is not full";
            return false;
        }
    file = kxu::buildFlashFile(segments);
    size_t at = kxu::kFileHeaderSize;
    for (const auto &s : segments) {
        std::copy(file.begin() + long(at), file.begin() + long(at + kxu::kSegmentHeaderSize),
                  flash.begin() + s.loadAddress + kxu::kSegmentHeaderOffset);
        at += kxu::kSegmentHeaderSize + s.data.size();
    }
    return true;
}

} // namespace kx40::testdata
