#pragma once

// Reading a flash update file: the header tests, the verification of every
// segment (checksums and where its block lies in the flash), and a second pass
// for tools that walk a file segment by segment.
//
// Nothing here shows anything.  A failure answers false and fills a
// FlashFileMessage: the text, its icon and whether the error beep goes first; the
// dialog code shows it.  One CFlashWorkBuffer serves every read, one segment at a
// time, and no read or fill ever goes past its code area, whatever the file says.
// The update itself programs from a FlashImage (FlashImage.h) that the
// verification filled, so the bytes programmed are the bytes verified.

#include "FlashFile.h"
#include "FlashFileIo.h"

#include <cstdint>
#include <memory>
#include <string>

struct FlashFileMessage {
    enum class Icon {
        Warning, // exclamation (MB_ICONEXCLAMATION)
        Error,   // stop (MB_ICONHAND)
        Information, // (MB_ICONINFORMATION)
    };
    std::string text;
    Icon icon = Icon::Warning;
    bool beep = false; // sound the error beep before the box
};

namespace kxu {

struct FlashImage;

struct SegmentTotals {
    std::uint64_t count = 0;     // segments
    std::uint64_t dataTotal = 0; // bytes of data, headers not counted
};

// Header tests on a file positioned at its start.  Reads the 256-byte file header
// into the buffer; on success the file stands at the first segment header.
bool checkFileHeader(IFlashFile &file, CFlashWorkBuffer &buffer, FlashFileMessage &message);

// The same for the file the user chose: opens it and, on success, hands it over
// open in *file.
bool checkFileHeader(const std::string &path, CFlashWorkBuffer &buffer,
                     std::unique_ptr<IFlashFile> *file, FlashFileMessage &message);

// Reads and tests every segment, from the first segment header up to and
// including the one whose "more" field is 0; bytes behind it are never read.
// Each segment's 16 KB flash block must lie inside the flash and overlap no
// other's.  With an image, every verified segment is kept there.
bool verifySegments(IFlashFile &file, CFlashWorkBuffer &buffer, SegmentTotals &totals,
                    FlashFileMessage &message, FlashImage *image = nullptr);

// Reading for programming, after a successful verification: the file header again
// (from offset 0), then for each counted segment its header and its data.  No
// checksum is tested again; sizes are, so a file changed meanwhile still cannot
// overrun the buffer.
bool readFileHeaderAgain(IFlashFile &file, CFlashWorkBuffer &buffer, FlashFileMessage &message);
bool readSegmentHeader(IFlashFile &file, CFlashWorkBuffer &buffer, SegmentFields &fields,
                       FlashFileMessage &message);
// Reads fields.dataSize bytes into buffer.codeArea(), without fill.
bool readSegmentData(IFlashFile &file, CFlashWorkBuffer &buffer, const SegmentFields &fields,
                     FlashFileMessage &message);

} // namespace kxu
