// libFuzzer target: the flash update file reader, both passes.
//
// Input: one control byte, then the file.
//   bit 0     repair every checksum the layout reaches first, so the fuzzer gets
//             past the CRC tests to sizes, "more" chains and cut-short files
//   bits 1-6  hand out at most that many bytes per read (0: as asked)
//   bit 7     the system reports a read error at the file's last byte
//
// Invariants: no sanitizer report; a failure always has a text; reads stay inside
// the file; a verified file reads back in the second pass with the same totals,
// and no segment is larger than the code area.

#include "FlashFileReader.h"
#include "FlashImage.h"
#include "KxuPack.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class CFuzzFile : public CMemoryFlashFile {
public:
    CFuzzFile(std::vector<std::uint8_t> bytes, std::size_t chunk, std::uint64_t failAt)
        : CMemoryFlashFile(std::move(bytes)), m_chunk(chunk), m_failAt(failAt)
    {
    }
    long long read(void *buffer, std::size_t count) override
    {
        if (position() + count > m_failAt)
            return -1;
        return CMemoryFlashFile::read(buffer, m_chunk ? std::min(count, m_chunk) : count);
    }
    std::string errorText() const override { return "Input/output error"; }

private:
    std::size_t m_chunk;
    std::uint64_t m_failAt;
};

void repairChecksums(std::vector<std::uint8_t> &f)
{
    using namespace kxu;
    if (f.size() < kFileHeaderSize)
        return;
    f[kFileHeaderCrcOffset] = crc8(f.data(), kFileHeaderCrcOffset);
    std::size_t pos = kFileHeaderSize;
    while (pos + kSegmentHeaderSize <= f.size()) {
        std::uint8_t *h = f.data() + pos;
        const std::size_t size = getBe16(h + kSegDataSize);
        const std::size_t data = pos + kSegmentHeaderSize;
        if (size <= kCodeAreaSize && data + size <= f.size())
            h[kSegDataCrc] = codeAreaCrc(f.data() + data, size);
        h[kSegHeaderCrc] = crc8(h, kSegHeaderCrc);
        if (getBe16(h + kSegMore) == 0)
            break;
        pos = data + size;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if (control & 0x01)
        repairChecksums(bytes);
    const std::size_t fileSize = bytes.size();
    const std::size_t chunk = (control >> 1) & 0x3F;
    const std::uint64_t failAt = (control & 0x80) && fileSize ? fileSize - 1 : UINT64_MAX;

    CFuzzFile file(std::move(bytes), chunk, failAt);
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    FlashFileMessage message;
    kxu::SegmentTotals totals;
    kxu::FlashImage image;
    const bool ok = kxu::checkFileHeader(file, *buffer, message)
                    && kxu::verifySegments(file, *buffer, totals, message, &image);
    if (file.highWater() > fileSize)
        __builtin_trap();
    if (!ok) {
        if (message.text.empty())
            __builtin_trap();
        return 0;
    }
    if (totals.count == 0 || image.segments.size() != totals.count)
        __builtin_trap();
    // Every accepted segment owns its 16 KB block inside the flash.
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const std::uint32_t load = image.segments[i].fields.loadAddress;
        if (load + kxu::kFlashBlockSize > kxu::kFlashSize)
            __builtin_trap();
        for (std::size_t j = 0; j < i; ++j) {
            const std::uint32_t other = image.segments[j].fields.loadAddress;
            if ((load > other ? load - other : other - load) < kxu::kFlashBlockSize)
                __builtin_trap();
        }
        if (image.segments[i].data.size() != image.segments[i].fields.dataSize)
            __builtin_trap();
    }

    if (!kxu::readFileHeaderAgain(file, *buffer, message))
        __builtin_trap();
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < totals.count; ++i) {
        kxu::SegmentFields f;
        if (!kxu::readSegmentHeader(file, *buffer, f, message) || !kxu::readSegmentData(file, *buffer, f, message))
            __builtin_trap();
        if (f.dataSize == 0 || f.dataSize > kxu::kCodeAreaSize)
            __builtin_trap();
        total += f.dataSize;
    }
    if (total != totals.dataTotal)
        __builtin_trap();
    return 0;
}
