// The flash update file reader: CRC-8, header tests, segment verification and
// the second reading pass.  Files are built with the packing library.

#include "FlashFileReader.h"
#include "FlashImage.h"
#include "KxuPack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace kxu;
using Bytes = std::vector<std::uint8_t>;
using Icon = FlashFileMessage::Icon;

namespace {

// The bytes vary with position, and the i >> 8 term shifts each 256-byte run, so a misplaced or
// repeated block shows up. For seed 1, bytes 0, 1 and 256 are 1, 8 and 2 (1 + 1792 + 1, modulo
// 256).
Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = std::uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

SegmentSpec seg(std::uint16_t load, std::uint8_t number, Bytes data)
{
    return SegmentSpec{load, number, std::move(data)};
}

// Two segments: 300 bytes at 0x0000 and a full code area at 0x4000.
Bytes twoSegmentFile()
{
    // The layout is 256 file-header bytes, a 16-byte segment header, 300 data bytes, a second
    // 16-byte header, then kCodeAreaSize data bytes. The offsets in the cases below follow from
    // this layout.
    return buildFlashFile({seg(0x0000, 1, pattern(300, 1)), seg(0x4000, 2, pattern(kCodeAreaSize, 9))});
}

// A segment header with valid header checksum, for crafted files.
Bytes header(std::uint16_t load, std::uint16_t size, std::uint16_t more, std::uint8_t dataCrc)
{
    // Only the header checksum is computed here. The data checksum is whatever the caller passes,
    // so a case can make it right or wrong on purpose.
    SegmentFields f;
    f.loadAddress = load;
    f.dataSize = size;
    f.number = 1;
    f.more = more;
    f.dataCrc = dataCrc;
    auto h = makeSegmentHeader(f);
    return Bytes(h.begin(), h.end());
}

Bytes fileHeaderBytes()
{
    auto h = makeFileHeader();
    return Bytes(h.begin(), h.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

void fixFileHeaderCrc(Bytes &f)
{
    // Byte 255 holds the checksum of bytes 0 to 254. A case that edits the header must recompute
    // it to get past the checksum to the check it targets.
    f[255] = crc8(f.data(), 255);
}

// Hands out at most `chunk` bytes per read and fails with a system error once a
// read reaches `failAt`.
class CUnreliableFile : public CMemoryFlashFile {
public:
    CUnreliableFile(Bytes bytes, std::size_t chunk, std::uint64_t failAt = UINT64_MAX)
        : CMemoryFlashFile(std::move(bytes)), m_chunk(chunk), m_failAt(failAt)
    {
    }
    long long read(void *buffer, std::size_t count) override
    {
        // The test uses the requested count, not what would be delivered. A read fails as soon as
        // its requested range extends past failAt, even if a shorter piece would fit.
        if (position() + count > m_failAt)
            return -1;
        // Delivering at most m_chunk bytes per call forces the reader to loop over short reads.
        return CMemoryFlashFile::read(buffer, std::min(count, m_chunk));
    }
    std::string errorText() const override { return "Input/output error"; }

private:
    std::size_t m_chunk;
    std::uint64_t m_failAt;
};

struct Outcome {
    bool headerOk = false;
    bool verified = false;
    FlashFileMessage message;
    SegmentTotals totals;
    // The furthest byte offset the reader touched, taken from the file after both checks.
    std::uint64_t highWater = 0;
};

Outcome readFile(CMemoryFlashFile &file)
{
    Outcome o;
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    o.headerOk = checkFileHeader(file, *buffer, o.message);
    if (o.headerOk) {
        // The header check must leave the file exactly at the first segment header, which
        // verifySegments reads next.
        EXPECT_EQ(file.position(), kFileHeaderSize);
        o.verified = verifySegments(file, *buffer, o.totals, o.message);
    }
    o.highWater = file.highWater();
    return o;
}

Outcome readBytes(const Bytes &bytes)
{
    CMemoryFlashFile file(bytes);
    return readFile(file);
}

} // namespace

TEST(Crc8, KnownValues)
{
    const auto *digits = reinterpret_cast<const std::uint8_t *>("123456789");
    // 0x0B is the checksum of the nine ASCII digits, and 0xF6 that of a wholly erased code area.
    // The segment cases below rely on 0xF6.
    EXPECT_EQ(crc8(digits, 9), 0x0B);
    const Bytes erased(kCodeAreaSize, 0xFF);
    EXPECT_EQ(crc8(erased.data(), erased.size()), 0xF6);

    // A stored checksum makes the run end at 0; an empty run is never valid.
    Bytes withCrc(digits, digits + 9);
    withCrc.push_back(0x0B);
    // checkCrc8 runs over the data plus its stored checksum and accepts when the result is zero.
    EXPECT_TRUE(checkCrc8(withCrc.data(), withCrc.size()));
    withCrc.back() = 0x0A;
    EXPECT_FALSE(checkCrc8(withCrc.data(), withCrc.size()));
    EXPECT_FALSE(checkCrc8(withCrc.data(), 0));
}

TEST(FlashWorkBuffer, LayoutIsHeaderCodeAreaSegmentHeader)
{
    CFlashWorkBuffer b;
    // 16640 = 256 header + 16368 code area + 16 segment header, with the three parts in that order
    // and no padding.
    EXPECT_EQ(sizeof b, 16640u);
    EXPECT_EQ(b.codeArea() - b.bytes(), 256);
    EXPECT_EQ(b.segmentHeader() - b.bytes(), 256 + 16368);
}

// ---- header tests: every failure beeps and shows the stop icon

struct HeaderCase {
    const char *name;
    std::function<Bytes()> make;
    const char *message; // nullptr: passes
};

class HeaderTests : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTests, GiveTheirMessage)
{
    const HeaderCase &c = GetParam();
    Outcome o = readBytes(c.make());
    // A case without a message must pass; the reader's text is printed to help diagnose a failure.
    if (!c.message) {
        EXPECT_TRUE(o.headerOk) << o.message.text;
        return;
    }
    EXPECT_FALSE(o.headerOk);
    EXPECT_EQ(o.message.text, c.message);
    // Header failures are errors that beep. Segment failures below are warnings without a beep.
    EXPECT_EQ(o.message.icon, Icon::Error);
    EXPECT_TRUE(o.message.beep);
}

INSTANTIATE_TEST_SUITE_P(
    FlashFile, HeaderTests,
    ::testing::Values(
        HeaderCase{"Valid", [] { return twoSegmentFile(); }, nullptr},
        HeaderCase{"FreeBytesAreAnything",
                   [] {
                       Bytes f = twoSegmentFile();
                       // Bytes 24 to 254 are checked only through the checksum, which is fixed
                       // afterwards.
                       for (std::size_t i = 24; i < 255; ++i)
                           f[i] = std::uint8_t(i * 13);
                       fixFileHeaderCrc(f);
                       return f;
                   },
                   nullptr},
        HeaderCase{"Missing1A",
                   [] {
                       Bytes f = twoSegmentFile();
                       f[22] = 0x00; // text directly followed by 0x00
                       fixFileHeaderCrc(f);
                       return f;
                   },
                   "Intro in flash update file header is wrong"},
        HeaderCase{"IntroLonger",
                   [] {
                       Bytes f = twoSegmentFile();
                       f[23] = 'X'; // 0x00 only further on
                       fixFileHeaderCrc(f);
                       return f;
                   },
                   "Intro in flash update file header is wrong"},
        HeaderCase{"WrongProduct",
                   [] {
                       Bytes f = twoSegmentFile();
                       // Only the product name changes and the checksum stays valid, so only the
                       // product check can fail.
                       std::memcpy(f.data(), "KX41 ", 5);
                       fixFileHeaderCrc(f);
                       return f;
                   },
                   "This is no valid KX40 flash update file!"},
        HeaderCase{"ProductLowerCase",
                   [] {
                       Bytes f = twoSegmentFile();
                       // One lowercase letter is enough to fail, so the product name is compared
                       // case-sensitively.
                       f[0] = 'k';
                       fixFileHeaderCrc(f);
                       return f;
                   },
                   "This is no valid KX40 flash update file!"},
        HeaderCase{"WrongChecksum",
                   [] {
                       Bytes f = twoSegmentFile();
                       // The checksum is deliberately left unfixed, so only the checksum check can
                       // fail.
                       f[100] ^= 0x01;
                       return f;
                   },
                   "Checksum in flash update file header is wrong"},
        HeaderCase{"Empty", [] { return Bytes(); }, "Can't read flash update file header"},
        HeaderCase{"CutShort",
                   [] {
                       Bytes f = twoSegmentFile();
                       // 200 bytes is shorter than the 256-byte header, so the read itself fails.
                       f.resize(200);
                       return f;
                   },
                   "Can't read flash update file header"}),
    [](const auto &info) { return info.param.name; });

TEST(FlashFile, HeaderReadErrorOfTheSystemIsReported)
{
    // With chunks of 64 and a failure at offset 100, the read fails inside the header. The
    // system's error text follows the reader's message after a newline.
    CUnreliableFile file(twoSegmentFile(), 64, 100);
    Outcome o = readFile(file);
    EXPECT_FALSE(o.headerOk);
    EXPECT_EQ(o.message.text, "Can't read flash update file header\nInput/output error");
    EXPECT_EQ(o.message.icon, Icon::Error);
    EXPECT_TRUE(o.message.beep);
}

// ---- segment verification: warning icon, no beep

struct SegmentCase {
    const char *name;
    std::function<Bytes()> make;
    const char *message;  // nullptr: verifies
    std::uint64_t count;  // when it verifies
    std::uint64_t total;  // data bytes, when it verifies
    std::uint64_t readTo; // furthest byte read, 0: not checked
};

class SegmentTests : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentTests, GiveTheirResult)
{
    const SegmentCase &c = GetParam();
    Outcome o = readBytes(c.make());
    // Every segment case starts with a valid file header, so a header failure means the case
    // itself was built wrong.
    ASSERT_TRUE(o.headerOk) << o.message.text;
    if (c.message) {
        EXPECT_FALSE(o.verified);
        EXPECT_EQ(o.message.text, c.message);
        EXPECT_EQ(o.message.icon, Icon::Warning);
        EXPECT_FALSE(o.message.beep);
    } else {
        EXPECT_TRUE(o.verified) << o.message.text;
        EXPECT_EQ(o.totals.count, c.count);
        EXPECT_EQ(o.totals.dataTotal, c.total);
    }
    // readTo 0 leaves the read extent unchecked.
    if (c.readTo) {
        EXPECT_EQ(o.highWater, c.readTo);
    }
}

// ---- where the segments' blocks lie: each owns the 16 KB from its load address

TEST(FlashLayout, EveryBlockInsideTheFlashAndOwnedByOneSegment)
{
    struct Case {
        const char *name;
        std::vector<std::uint16_t> loads;
        const char *message; // nullptr: the layout is legal
    };
    // Each segment owns the 0x4000 bytes from its load address. That block must end at or before
    // 0x10000 and must not meet another segment's block. 0xC100 + 0x4000 = 0x10100 runs past the
    // end, while 0xC000 ends exactly at it. The message names the later segment and the earlier
    // one it overlaps.
    const std::vector<Case> cases{
        {"wraps past 64 KB", {0xC100},
         "Flash update segment 1 at 0xC100 does not fit in the flash (its block would end at "
         "0x10100, past 0x10000)"},
        {"last block ends the flash", {0xC000}, nullptr},
        {"two segments at one address", {0x4000, 0x4000},
         "Flash update segment 2 at 0x4000 overlaps segment 1 at 0x4000"},
        {"blocks overlap partly", {0x0000, 0x3000},
         "Flash update segment 2 at 0x3000 overlaps segment 1 at 0x0000"},
        {"overlap below an earlier block", {0x8000, 0x4100},
         "Flash update segment 2 at 0x4100 overlaps segment 1 at 0x8000"},
        {"five segments", {0x0000, 0x4000, 0x8000, 0xC000, 0x2000},
         "Flash update segment 5 at 0x2000 overlaps segment 1 at 0x0000"},
        {"four full blocks", {0xC000, 0x0000, 0x8000, 0x4000}, nullptr},
        {"gaps between blocks", {0x0100, 0x8000}, nullptr},
        {"one segment off the 16 KB grid", {0x2100}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SegmentSpec> specs;
        for (std::size_t i = 0; i < c.loads.size(); ++i)
            specs.push_back(seg(c.loads[i], std::uint8_t(i + 1), pattern(40, std::uint8_t(i))));
        Outcome o = readBytes(buildFlashFile(specs));
        ASSERT_TRUE(o.headerOk);
        if (c.message) {
            EXPECT_FALSE(o.verified);
            EXPECT_EQ(o.message.text, c.message);
            EXPECT_EQ(o.message.icon, Icon::Error); // refused like a bad checksum
            EXPECT_TRUE(o.message.beep);
        } else {
            EXPECT_TRUE(o.verified) << o.message.text;
            EXPECT_EQ(o.totals.count, c.loads.size());
        }
    }
}

// The verification keeps what it verified: the update programs from memory.
TEST(FlashImage, HoldsEveryVerifiedSegmentByteForByte)
{
    const Bytes file = twoSegmentFile();
    CMemoryFlashFile source(file);
    FlashImage image;
    FlashFileMessage m;
    ASSERT_TRUE(loadFlashImage(source, image, m)) << m.text;
    // The image keeps the file header bytes as read, which must equal the first 256 bytes of the
    // file.
    EXPECT_TRUE(std::equal(image.fileHeader.begin(), image.fileHeader.end(), file.begin()));
    ASSERT_EQ(image.segments.size(), 2u);
    EXPECT_EQ(image.dataTotal, 300 + kCodeAreaSize);
    EXPECT_EQ(image.segments[0].data, pattern(300, 1));
    EXPECT_EQ(image.segments[1].data, pattern(kCodeAreaSize, 9));
    EXPECT_EQ(image.segments[1].fields.loadAddress, 0x4000);
    // The second segment header starts at 256 + 16 + 300 = 572, after the file header and the
    // whole first segment.
    EXPECT_TRUE(std::equal(image.segments[1].header.begin(), image.segments[1].header.end(),
                           file.begin() + 256 + 16 + 300));

    // A bad file leaves a clear message, from the same checks as the window's.
    Bytes bad = file;
    // Offset 277 is byte 5 of the first segment's data, so only that segment's data checksum
    // fails.
    bad[256 + 16 + 5] ^= 1;
    CMemoryFlashFile badSource(bad);
    EXPECT_FALSE(loadFlashImage(badSource, image, m));
    EXPECT_EQ(m.text, "Checksum in flash update segment is wrong");
    // A path that cannot be opened is reported with the path on a second line.
    EXPECT_FALSE(loadFlashImage("/nonexistent/x.kxu", image, m));
    EXPECT_EQ(m.text, "Can't open flash update file\n/nonexistent/x.kxu");
}

// 16956: the offset just past the second segment's data, which is the full length of
// twoSegmentFile.
const std::uint64_t kEndOfTwo = 256 + 16 + 300 + 16 + kCodeAreaSize;

// Each case gives the expected message or, when the file verifies, the segment count and data
// total. The read extents show that the reader stops before data it must not read; for example,
// 272 = 256 + 16 when the first segment header is refused.
INSTANTIATE_TEST_SUITE_P(
    FlashFile, SegmentTests,
    ::testing::Values(
        SegmentCase{"TwoSegments", [] { return twoSegmentFile(); }, nullptr, 2, 300 + kCodeAreaSize, kEndOfTwo},
        SegmentCase{"BytesBehindLastAreNeverRead",
                    [] {
                        Bytes f = twoSegmentFile();
                        // Reading must stop at the segment whose more flag is clear, so the 5000
                        // trailing bytes leave the extent at kEndOfTwo.
                        f.resize(f.size() + 5000, 0xA5);
                        return f;
                    },
                    nullptr, 2, 300 + kCodeAreaSize, kEndOfTwo},
        SegmentCase{"OneErasedByteHasChecksumF6",
                    [] { return cat({fileHeaderBytes(), header(0x8000, 1, 0, 0xF6), Bytes{0xFF}}); }, nullptr,
                    1, 1, 0},
        SegmentCase{"SameNumberTwice",
                    [] { return buildFlashFile({seg(0, 5, pattern(10, 1)), seg(0x4000, 5, pattern(20, 2))}); },
                    nullptr, 2, 30, 0},
        SegmentCase{"EndsAfterFileHeader", [] { return fileHeaderBytes(); },
                    "Can't read flash update segment header", 0, 0, 0},
        SegmentCase{"SegmentHeaderChecksumWrong",
                    [] {
                        // The edit lands in the first segment header (offsets 256 to 271), and its
                        // checksum is not recomputed.
                        Bytes f = twoSegmentFile();
                        f[256 + 6] ^= 0x40; // the segment number
                        return f;
                    },
                    "Checksum in flash update segment header is wrong", 0, 0, 0},
        SegmentCase{"DataSizeZero", [] { return cat({fileHeaderBytes(), header(0, 0, 0, 0xF6), pattern(50, 3)}); },
                    "Can't read flash update data", 0, 0, 256 + 16},
        SegmentCase{"DataChecksumWrong",
                    [] {
                        Bytes f = twoSegmentFile();
                        // Offset 256 + 16 + 299 is the last data byte of the first segment.
                        f[256 + 16 + 299] ^= 0x80;
                        return f;
                    },
                    "Checksum in flash update segment is wrong", 0, 0, 0},
        SegmentCase{"LastSaysMoreFollows",
                    [] {
                        Bytes d = pattern(40, 4);
                        // more = 1 promises another segment that the file does not have, so the
                        // next segment header read fails.
                        return cat({fileHeaderBytes(), header(0, 40, 1, codeAreaCrc(d.data(), d.size())), d});
                    },
                    "Can't read flash update segment header", 0, 0, 0},
        // Checksums all valid, the data there in full: still nothing may be read.
        SegmentCase{"OversizedSegment",
                    [] {
                        Bytes d = pattern(0x4000, 5);
                        // A size of 0x4000 exceeds the code area of 0x3FF0 (16368) bytes. The
                        // header is refused before any data is read, so the extent stays at 272.
                        return cat({fileHeaderBytes(), header(0, 0x4000, 0, crc8(d.data(), d.size())), d});
                    },
                    "Data size 0x4000 in flash update segment header is too large (at most 0x3FF0)", 0, 0,
                    256 + 16},
        SegmentCase{"OversizedSecondSegment",
                    [] {
                        Bytes first = pattern(100, 6);
                        Bytes d(0xFFFF, 0xFF);
                        // The first segment is valid. The second header's size of 0xFFFF is
                        // refused, which leaves the extent at 256 + 16 + 100 + 16 = 388.
                        return cat({fileHeaderBytes(), header(0, 100, 1, codeAreaCrc(first.data(), 100)), first,
                                    header(0x4000, 0xFFFF, 0, crc8(d.data(), d.size())), d});
                    },
                    "Data size 0xFFFF in flash update segment header is too large (at most 0x3FF0)", 0, 0,
                    256 + 16 + 100 + 16},
        SegmentCase{"CutShortInData",
                    [] {
                        Bytes f = twoSegmentFile();
                        // The file is one byte short of the end of the second segment's data.
                        f.resize(kEndOfTwo - 1);
                        return f;
                    },
                    "Can't read flash update data", 0, 0, 0},
        SegmentCase{"CutShortInSegmentHeader",
                    [] {
                        Bytes f = twoSegmentFile();
                        // The file is 581 bytes long and the second segment header starts at 572,
                        // so only 9 of its 16 bytes are present.
                        f.resize(256 + 16 + 300 + 9);
                        return f;
                    },
                    "Can't read flash update segment header", 0, 0, 0}),
    [](const auto &info) { return info.param.name; });

TEST(FlashFile, ReadsThatDeliverLittleAtATimeStillVerify)
{
    // Chunks of 7 bytes make each header and data read take many short reads.
    CUnreliableFile file(twoSegmentFile(), 7);
    Outcome o = readFile(file);
    EXPECT_TRUE(o.verified) << o.message.text;
    EXPECT_EQ(o.totals.count, 2u);
}

TEST(FlashFile, SystemReadErrorsEndTheVerification)
{
    // Offsets 264, 372 and 575 fall in the first segment header (256 to 271), the first data (272
    // to 571) and the second header (572 to 587). Read failures here are warnings, unlike those in
    // the header check.
    const struct {
        std::uint64_t failAt;
        const char *message;
    } cases[] = {
        {256 + 8, "Can't read flash update segment header\nInput/output error"},
        {256 + 16 + 100, "Can't read flash update data\nInput/output error"},
        {256 + 16 + 300 + 3, "Can't read flash update segment header\nInput/output error"},
    };
    for (const auto &c : cases) {
        // Chunks of 4096 keep the reads large, so the failure offset alone decides which read
        // fails.
        CUnreliableFile file(twoSegmentFile(), 4096, c.failAt);
        Outcome o = readFile(file);
        EXPECT_FALSE(o.verified);
        EXPECT_EQ(o.message.text, c.message);
        EXPECT_EQ(o.message.icon, Icon::Warning);
    }
}

// ---- reading for programming

TEST(FlashFile, SecondPassHandsOverEachSegmentAsInTheFile)
{
    // Three segments, numbered out of order and ending in a one-byte segment, check that the
    // second pass hands them over in file order.
    const std::vector<SegmentSpec> specs{seg(0x0000, 1, pattern(300, 1)), seg(0x4000, 7, pattern(kCodeAreaSize, 9)),
                                         seg(0xC000, 3, Bytes{0xFF})};
    const Bytes bytes = buildFlashFile(specs);
    CMemoryFlashFile file(bytes);
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    FlashFileMessage m;
    SegmentTotals totals;
    ASSERT_TRUE(checkFileHeader(file, *buffer, m));
    ASSERT_TRUE(verifySegments(file, *buffer, totals, m));
    ASSERT_EQ(totals.count, 3u);

    // Filling the buffer with 0x5A makes sure the comparisons below see bytes read in the second
    // pass, not bytes left over from verification.
    std::memset(buffer->bytes(), 0x5A, CFlashWorkBuffer::kSize);
    ASSERT_TRUE(readFileHeaderAgain(file, *buffer, m));
    EXPECT_EQ(0, std::memcmp(buffer->fileHeader(), bytes.data(), kFileHeaderSize));
    std::size_t offset = kFileHeaderSize;
    for (const auto &s : specs) {
        SegmentFields f;
        ASSERT_TRUE(readSegmentHeader(file, *buffer, f, m)) << m.text;
        EXPECT_EQ(f.loadAddress, s.loadAddress);
        EXPECT_EQ(f.dataSize, s.data.size());
        EXPECT_EQ(f.number, s.number);
        // The raw segment header lands in the buffer's segment-header area and must equal the
        // file's bytes at offset.
        EXPECT_EQ(0, std::memcmp(buffer->segmentHeader(), bytes.data() + offset, kSegmentHeaderSize));
        ASSERT_TRUE(readSegmentData(file, *buffer, f, m)) << m.text;
        EXPECT_EQ(0, std::memcmp(buffer->codeArea(), s.data.data(), s.data.size()));
        // offset moves past one header and the data, to the next segment header.
        offset += kSegmentHeaderSize + s.data.size();
    }
}

// The file may change between the passes: each read still fails cleanly and
// never goes past the code area.
TEST(FlashFile, SecondPassFailuresGiveTheirMessages)
{
    const Bytes good = twoSegmentFile();
    // cut(n) keeps the first n bytes of the good file.
    const auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    Bytes oversized = good;
    // The first segment's size 300 is 0x012C, and setting byte 256 + 4 to 0x40 gives 0x402C. So
    // that byte holds the high byte of the size.
    oversized[256 + 4] = 0x40; // data size 0x402C, checksums not tested in this pass
    const struct {
        const char *name;
        Bytes bytes;
        const char *message;
    } cases[] = {
        {"Empty", Bytes(), "Can't read flash update file header"},
        {"HeaderOnly", cut(256), "Can't read flash update segment header"},
        {"CutInData", cut(256 + 16 + 299), "Can't read flash update file date"},
        {"CutInSecondData", cut(good.size() - 1), "Can't read flash update file date"},
        {"Oversized", oversized, "Data size 0x402C in flash update segment header is too large (at most 0x3FF0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryFlashFile file(c.bytes);
        auto buffer = std::make_unique<CFlashWorkBuffer>();
        FlashFileMessage m;
        bool ok = readFileHeaderAgain(file, *buffer, m);
        // The loop reads at most the good file's two segments and stops at the first failure.
        for (int i = 0; ok && i < 2; ++i) {
            SegmentFields f;
            ok = readSegmentHeader(file, *buffer, f, m) && readSegmentData(file, *buffer, f, m);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(m.text, c.message);
        EXPECT_EQ(m.icon, Icon::Warning);
        EXPECT_FALSE(m.beep);
        // Whatever the file's length, reads never go past its end.
        EXPECT_LE(file.highWater(), c.bytes.size());
    }
}

// ---- the file on disk

class DiskFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory name joins the process id and the test name, so concurrent runs and
        // separate tests never share files.
        m_dir = std::filesystem::temp_directory_path()
                / ("kx40-flashfile-" + std::to_string(::getpid()) + "-"
                   + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    // Removes the directory and everything the test wrote into it.
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string write(const char *name, const Bytes &bytes)
    {
        std::string path = (m_dir / name).string();
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is used.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    std::streamsize(bytes.size()));
        return path;
    }
    std::filesystem::path m_dir;
};

TEST_F(DiskFile, GoodFileStaysOpenAtTheFirstSegment)
{
    const std::string path = write("good.kxu", twoSegmentFile());
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    std::unique_ptr<IFlashFile> file;
    FlashFileMessage m;
    // This overload opens the path itself and, on success, hands over the open file positioned
    // after the header.
    ASSERT_TRUE(checkFileHeader(path, *buffer, &file, m)) << m.text;
    ASSERT_TRUE(file);
    SegmentTotals totals;
    // Verification continues from where the header check left the file.
    EXPECT_TRUE(verifySegments(*file, *buffer, totals, m)) << m.text;
    EXPECT_EQ(totals.count, 2u);
}

#ifndef _WIN32 // FIFOs: POSIX
TEST_F(DiskFile, WhatCannotBeOpenedNamesThePath)
{
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // A missing file, a directory and a FIFO all fail to open and give the same warning, with the
    // path on its second line.
    for (const std::string &path : {(m_dir / "missing.kxu").string(), m_dir.string(), (m_dir / "fifo").string()}) {
        auto buffer = std::make_unique<CFlashWorkBuffer>();
        std::unique_ptr<IFlashFile> file;
        FlashFileMessage m;
        EXPECT_FALSE(checkFileHeader(path, *buffer, &file, m));
        // No file is handed over on failure.
        EXPECT_FALSE(file);
        EXPECT_EQ(m.text, "Can't open flash update file\n" + path);
        EXPECT_EQ(m.icon, Icon::Warning);
        EXPECT_FALSE(m.beep);
    }
}
#endif

TEST_F(DiskFile, BadHeaderClosesTheFile)
{
    // 300 zero bytes hold a whole header, so the failure comes from its contents, not from
    // reading.
    const std::string path = write("bad.kxu", Bytes(300, 0));
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    std::unique_ptr<IFlashFile> file;
    FlashFileMessage m;
    EXPECT_FALSE(checkFileHeader(path, *buffer, &file, m));
    // The file opened for the check is released when its header is rejected.
    EXPECT_FALSE(file);
    EXPECT_EQ(m.text, "This is no valid KX40 flash update file!");
    // Unlike a file that cannot be opened, a bad header beeps.
    EXPECT_TRUE(m.beep);
}
