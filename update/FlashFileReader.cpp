/*
 * Tests and reads a flash update file through IFlashFile into one CFlashWorkBuffer.
 * checkFileHeader reads and tests the 256-byte header. verifySegments then walks segment headers
 * and data in file order, testing checksums, sizes and block placement, and can copy each segment
 * into a FlashImage. The re-read functions serve a second pass that begins with
 * readFileHeaderAgain at offset 0. Every failure fills a FlashFileMessage through fail, which
 * returns false, so callers return its result directly.
 */
#include "FlashFileReader.h"

#include "FlashImage.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kxu {

namespace {

const char kCantOpen[] = "Can't open flash update file\n";
const char kCantReadFileHeader[] = "Can't read flash update file header";
const char kNoKx40File[] = "This is no valid KX40 flash update file!";
const char kIntroWrong[] = "Intro in flash update file header is wrong";
const char kFileHeaderCrcWrong[] = "Checksum in flash update file header is wrong";
const char kCantReadSegmentHeader[] = "Can't read flash update segment header";
const char kSegmentHeaderCrcWrong[] = "Checksum in flash update segment header is wrong";
const char kCantReadData[] = "Can't read flash update data";
const char kSegmentCrcWrong[] = "Checksum in flash update segment is wrong";
const char kCantReadDataForProgramming[] = "Can't read flash update file date";

using Icon = FlashFileMessage::Icon;

bool fail(FlashFileMessage &message, std::string text, Icon icon, bool beep)
{
    message.text = std::move(text);
    message.icon = icon;
    message.beep = beep;
    return false;
}

// Header test failures beep first and show the stop icon.
bool failHeader(FlashFileMessage &message, std::string text)
{
    return fail(message, std::move(text), Icon::Error, true);
}

bool failWarning(FlashFileMessage &message, std::string text)
{
    return fail(message, std::move(text), Icon::Warning, false);
}

// Reads exactly count bytes.  Nothing, too little (a file cut short) and a read
// error of the system all fail the step; a system error adds its reason on a line
// of its own.
bool readAll(IFlashFile &file, std::uint8_t *into, std::size_t count, std::string *failure,
             const char *stepText)
{
    std::size_t got = 0;
    while (got < count) {
        long long n = file.read(into + got, count - got);
        // A count larger than the one requested is treated like a read error, so got never passes
        // count and writes stay inside the buffer.
        if (n < 0 || std::uint64_t(n) > count - got) {
            *failure = std::string(stepText) + "\n" + file.errorText();
            return false;
        }
        // A result of 0 means the end of the file; the shortfall is reported after the loop.
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    // A request for 0 bytes also fails, so a segment whose data size is 0 is rejected here.
    if (count == 0 || got < count) {
        *failure = stepText;
        return false;
    }
    return true;
}

std::string tooLarge(std::uint16_t size)
{
    char text[96];
    std::snprintf(text, sizeof text,
                  "Data size 0x%X in flash update segment header is too large (at most 0x%zX)",
                  unsigned(size), kCodeAreaSize);
    return text;
}

// Each segment owns the 16 KB block from its load address: it must lie inside
// the flash and share no byte with another segment's block.  Segments are
// named by their place in the file; their number fields may repeat.
bool checkBlock(const std::vector<std::uint16_t> &earlier, std::uint16_t load,
                FlashFileMessage &message)
{
    char text[160];
    // The new segment is numbered one past the segments already accepted, counting from 1.
    const std::size_t index = earlier.size() + 1;
    // The sum is computed in 32 bits so the end can reach 0x10000. A load address of 0xC000 ends
    // exactly at 0x10000 and fits; 0xC001 does not.
    if (std::uint32_t(load) + kFlashBlockSize > kFlashSize) {
        std::snprintf(text, sizeof text,
                      "Flash update segment %zu at 0x%04X does not fit in the flash "
                      "(its block would end at 0x%05X, past 0x%05X)",
                      index, unsigned(load), unsigned(load + kFlashBlockSize), unsigned(kFlashSize));
        return fail(message, text, Icon::Error, true);
    }
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        const std::uint32_t other = earlier[i];
        // Two 16 KB blocks overlap exactly when their starts lie less than 0x4000 apart. For
        // example, 0x0000 and 0x3FFF clash, while 0x0000 and 0x4000 do not.
        const std::uint32_t distance = load > other ? load - other : other - load;
        if (distance < kFlashBlockSize) {
            std::snprintf(text, sizeof text,
                          "Flash update segment %zu at 0x%04X overlaps segment %zu at 0x%04X",
                          index, unsigned(load), i + 1, unsigned(other));
            return fail(message, text, Icon::Error, true);
        }
    }
    return true;
}

} // namespace

bool checkFileHeader(IFlashFile &file, CFlashWorkBuffer &buffer, FlashFileMessage &message)
{
    std::uint8_t *header = buffer.fileHeader();
    std::string failure;
    if (!readAll(file, header, kFileHeaderSize, &failure, kCantReadFileHeader))
        return failHeader(message, failure);
    // Only the five product bytes are compared, with no terminator.
    if (std::memcmp(header, kProductName, kProductNameSize) != 0)
        return failHeader(message, kNoKx40File);
    // Compared as terminated strings: the intro and its 0x00, no more, no less.
    if (std::memcmp(header + kIntroOffset, kIntro, kIntroSize) != 0)
        return failHeader(message, kIntroWrong);
    // The checksum at byte 255 is included, so the CRC over all 256 bytes must be 0.
    if (!checkCrc8(header, kFileHeaderSize))
        return failHeader(message, kFileHeaderCrcWrong);
    return true;
}

bool checkFileHeader(const std::string &path, CFlashWorkBuffer &buffer,
                     std::unique_ptr<IFlashFile> *file, FlashFileMessage &message)
{
    // *file is emptied first, so it stays empty on every failure.
    file->reset();
    std::unique_ptr<IFlashFile> opened = CDiskFlashFile::open(path);
    // The reason for the failed open is not requested; the message shows the fixed text, its line
    // break and then the path.
    if (!opened)
        return failWarning(message, kCantOpen + path);
    if (!checkFileHeader(*opened, buffer, message))
        return false;
    *file = std::move(opened);
    return true;
}

bool verifySegments(IFlashFile &file, CFlashWorkBuffer &buffer, SegmentTotals &totals,
                    FlashFileMessage &message, FlashImage *image)
{
    totals = {};
    std::vector<std::uint16_t> loads;
    // The file header is copied from the buffer, so checkFileHeader must have filled it first.
    // Segments from any earlier run are dropped.
    if (image) {
        std::memcpy(image->fileHeader.data(), buffer.fileHeader(), kFileHeaderSize);
        image->segments.clear();
        image->dataTotal = 0;
    }
    std::uint8_t *header = buffer.segmentHeader();
    std::uint8_t *code = buffer.codeArea();
    std::string failure;
    if (!readAll(file, header, kSegmentHeaderSize, &failure, kCantReadSegmentHeader))
        return failWarning(message, failure);
    for (;;) {
        // The 16-byte run covers bytes 0..14 and their checksum in byte 15, so a valid header
        // gives 0.
        if (!checkCrc8(header, kSegmentHeaderSize))
            return failWarning(message, kSegmentHeaderCrcWrong);
        const SegmentFields fields = decodeSegmentHeader(header);
        // A valid header checksum does not make a size possible: the code area
        // ends where the segment header begins.
        if (fields.dataSize > kCodeAreaSize)
            return failWarning(message, tooLarge(fields.dataSize));
        // Placement is checked against every earlier load address before this segment's data is
        // read.
        if (!checkBlock(loads, fields.loadAddress, message))
            return false;
        loads.push_back(fields.loadAddress);
        totals.dataTotal += fields.dataSize;
        if (!readAll(file, code, fields.dataSize, &failure, kCantReadData))
            return failWarning(message, failure);
        // The rest of the code area is filled with 0xFF, as in the flash block; with 0x100 data
        // bytes, 0x3EF0 bytes are filled. The size test above keeps the fill inside the buffer.
        std::memset(code + fields.dataSize, 0xFF, kCodeAreaSize - fields.dataSize);
        // Code area and the data checksum behind it, in one run.
        if (!checkCrc8(code, kCodeAreaSize + 1))
            return failWarning(message, kSegmentCrcWrong);
        ++totals.count;
        if (image) {
            FlashSegment segment;
            segment.fields = fields;
            std::memcpy(segment.header.data(), header, kSegmentHeaderSize);
            segment.data.assign(code, code + fields.dataSize);
            image->segments.push_back(std::move(segment));
            image->dataTotal += fields.dataSize;
        }
        // A more field of 0 ends the walk with nothing further read; any other value means another
        // header follows directly.
        if (fields.more == 0)
            return true;
        if (!readAll(file, header, kSegmentHeaderSize, &failure, kCantReadSegmentHeader))
            return failWarning(message, failure);
    }
}

bool readFileHeaderAgain(IFlashFile &file, CFlashWorkBuffer &buffer, FlashFileMessage &message)
{
    if (!file.seek(0))
        return failWarning(message, std::string(kCantReadFileHeader) + "\n" + file.errorText());
    std::string failure;
    if (!readAll(file, buffer.fileHeader(), kFileHeaderSize, &failure, kCantReadFileHeader))
        return failWarning(message, failure);
    return true;
}

bool readSegmentHeader(IFlashFile &file, CFlashWorkBuffer &buffer, SegmentFields &fields,
                       FlashFileMessage &message)
{
    std::string failure;
    if (!readAll(file, buffer.segmentHeader(), kSegmentHeaderSize, &failure, kCantReadSegmentHeader))
        return failWarning(message, failure);
    fields = decodeSegmentHeader(buffer.segmentHeader());
    if (fields.dataSize > kCodeAreaSize)
        return failWarning(message, tooLarge(fields.dataSize));
    return true;
}

bool readSegmentData(IFlashFile &file, CFlashWorkBuffer &buffer, const SegmentFields &fields,
                     FlashFileMessage &message)
{
    // The size is tested here too, so fields that did not come from readSegmentHeader still cannot
    // make the read overrun the code area.
    if (fields.dataSize > kCodeAreaSize)
        return failWarning(message, tooLarge(fields.dataSize));
    std::string failure;
    // Unlike verifySegments, this read leaves the rest of the code area unfilled, and a size of 0
    // fails in readAll.
    if (!readAll(file, buffer.codeArea(), fields.dataSize, &failure, kCantReadDataForProgramming))
        return failWarning(message, failure);
    return true;
}

} // namespace kxu

namespace kxu {

bool loadFlashImage(IFlashFile &file, FlashImage &image, FlashFileMessage &message)
{
    // The 16640-byte work buffer lives on the heap for the length of this call.
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    SegmentTotals totals;
    return checkFileHeader(file, *buffer, message)
           && verifySegments(file, *buffer, totals, message, &image);
}

bool loadFlashImage(const std::string &path, FlashImage &image, FlashFileMessage &message)
{
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    std::unique_ptr<IFlashFile> file;
    SegmentTotals totals;
    // file is set only when the header tests pass, and && skips verifySegments otherwise, so *file
    // is never dereferenced while empty.
    return checkFileHeader(path, *buffer, &file, message)
           && verifySegments(*file, *buffer, totals, message, &image);
}

} // namespace kxu
