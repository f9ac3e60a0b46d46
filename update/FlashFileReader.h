#pragma once

// Reading a flash update file: the header tests, the verification of every segment,
// and the second pass that hands each segment to the programming steps.
//
// Nothing here shows anything.  A failure answers false and fills a
// FlashFileMessage: the text, its icon and whether the error beep goes first; the
// dialog code shows it.  The whole file is never held: one CFlashWorkBuffer serves
// both passes, one segment at a time, and no read or fill ever goes past its
// code area, whatever the file says.

#include "FlashFile.h"
#include "FlashFileIo.h"

#include <cstdint>
#include <memory>
#include <string>

struct FlashFileMessage {
    enum class Icon {
        Warning, // exclamation (MB_ICONEXCLAMATION)
        Error,   // stop (MB_ICONHAND)
    };
    std::string text;
    Icon icon = Icon::Warning;
    bool beep = false; // sound the error beep before the box
};

namespace kxu {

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
bool verifySegments(IFlashFile &file, CFlashWorkBuffer &buffer, SegmentTotals &totals,
                     FlashFileMessage &message);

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
