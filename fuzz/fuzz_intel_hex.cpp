// libFuzzer target: the packer's Intel HEX input.  Whatever it accepts must pack
// into a file that the reader verifies, segment for segment.

#include "FlashFileReader.h"
#include "KxuPack.h"

#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    kxu::CFlashImage image;
    std::string error;
    if (!kxu::parseIntelHex(std::string_view(reinterpret_cast<const char *>(data), size), image, &error)) {
        if (error.empty())
            __builtin_trap();
        return 0;
    }
    std::vector<kxu::SegmentSpec> segments;
    if (!kxu::cutSegments(image, segments, &error))
        return 0;
    CMemoryFlashFile file(kxu::buildFlashFile(segments));
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    FlashFileMessage message;
    kxu::SegmentTotals totals;
    if (!kxu::checkFileHeader(file, *buffer, message) || !kxu::verifySegments(file, *buffer, totals, message)
        || totals.count != segments.size())
        __builtin_trap();
    return 0;
}
