// The packer and kxu-tool: Intel HEX and binary input, cutting into segments,
// round trips through the reader, and the command line's answers to bad input.

#include "FlashFileReader.h"
#include "KxuPack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_os.h"


using namespace kxu;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

std::string hexRecord(std::uint8_t type, std::uint16_t address, const Bytes &data)
{
    // The record is its byte count, the 16-bit address high byte first, the type and the data,
    // then a checksum chosen so that all bytes sum to 0 modulo 256. For kEof the bytes 00 00 00 01
    // sum to 1, so the checksum is 0xFF.
    Bytes rec{std::uint8_t(data.size()), std::uint8_t(address >> 8), std::uint8_t(address), type};
    rec.insert(rec.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (auto b : rec)
        sum = std::uint8_t(sum + b);
    // Negating the running sum modulo 256 gives the two's complement that brings the total to
    // zero. This is also how the tests build records whose checksum is right, so only the
    // hand-written lines test bad checksums.
    rec.push_back(std::uint8_t(-sum));
    std::string line = ":";
    char digits[3];
    for (auto b : rec) {
        // The three-byte buffer holds two upper-case digits and the terminating NUL, and a uint8_t
        // never needs more than two digits.
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + "\n";
}

// Data records of at most 16 bytes.
std::string hexData(std::uint16_t address, const Bytes &data)
{
    std::string text;
    // Splits data into records that start every 16 bytes. For example, 0x100 bytes at 0x4100
    // become 16 records at 0x4100, 0x4110, ... 0x41F0. The uint16_t cast wraps an address past
    // 0xFFFF back to 0.
    for (std::size_t i = 0; i < data.size(); i += 16)
        text += hexRecord(0x00, std::uint16_t(address + i),
                          Bytes(data.begin() + i, data.begin() + std::min(data.size(), i + 16)));
    return text;
}

const std::string kEof = ":00000001FF\n";

Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = std::uint8_t(seed + i * 3);
    return b;
}

// The unit's flash after programming each segment as the update does: data at
// the load address, the segment header at load address + 0x3FF0.
Bytes programmedFlash(const Bytes &file)
{
    // The flash starts all 0xFF, as erased, so any byte that no segment writes still reads as
    // erased. The calls follow the reader's order: file header check, a pass over all segments for
    // totals, the header read again, then each segment header and its data in turn.
    CMemoryFlashFile f(file);
    auto buffer = std::make_unique<CFlashWorkBuffer>();
    FlashFileMessage m;
    SegmentTotals totals;
    Bytes flash(kFlashSize, 0xFF);
    // The && chain stops at the first failing step, so m.text names that step's problem.
    EXPECT_TRUE(checkFileHeader(f, *buffer, m) && verifySegments(f, *buffer, totals, m)
                && readFileHeaderAgain(f, *buffer, m))
        << m.text;
    for (std::uint64_t i = 0; i < totals.count; ++i) {
        SegmentFields s;
        EXPECT_TRUE(readSegmentHeader(f, *buffer, s, m) && readSegmentData(f, *buffer, s, m)) << m.text;
        // The code area is copied at the load address. The separately held segment header goes
        // kSegmentHeaderOffset bytes further into the same block.
        std::memcpy(&flash[s.loadAddress], buffer->codeArea(), s.dataSize);
        std::memcpy(&flash[s.loadAddress + kSegmentHeaderOffset], buffer->segmentHeader(), kSegmentHeaderSize);
    }
    return flash;
}

// Packs an image and checks what the unit would hold: every given byte in place,
// everything else erased, and each programmed block's CRC over code area and data
// checksum at 0.
std::vector<SegmentSpec> packAndCheck(const CFlashImage &image)
{
    std::vector<SegmentSpec> segments;
    std::string error;
    EXPECT_TRUE(cutSegments(image, segments, &error)) << error;
    const Bytes flash = programmedFlash(buildFlashFile(segments));
    // Marks the bytes that segment headers occupy. They hold header bytes rather than image bytes,
    // so the byte-by-byte comparison below skips them.
    std::vector<bool> headerArea(kFlashSize, false);
    for (const auto &s : segments) {
        EXPECT_EQ(s.loadAddress % kFlashBlockSize, 0u);
        // The CRC covers kCodeAreaSize + 1 bytes from the block start, which is the code area plus
        // the byte right after it.
        EXPECT_TRUE(checkCrc8(&flash[s.loadAddress], kCodeAreaSize + 1)) << "block " << s.loadAddress;
        for (std::uint32_t a = 0; a < kSegmentHeaderSize; ++a)
            headerArea[s.loadAddress + kSegmentHeaderOffset + a] = true;
    }
    for (std::uint32_t a = 0; a < kFlashSize; ++a) {
        if (headerArea[a])
            continue;
        // An address the image never gave must still read 0xFF. A given address must hold exactly
        // its byte, even when that byte is 0xFF.
        const std::uint8_t want = image.given(a) ? image.at(a) : 0xFF;
        if (flash[a] != want) {
            ADD_FAILURE() << "flash 0x" << std::hex << a << " holds " << int(flash[a]) << ", want " << int(want);
            // Stops at the first mismatch, so one wrong layout reports one failure instead of
            // thousands.
            break;
        }
    }
    return segments;
}

} // namespace

// ---- Intel HEX

TEST(IntelHex, ReadsEveryRecordKind)
{
    // The type 02 record gives segment base 0x0400, which is multiplied by 16 to 0x4000, so the
    // data at 0x0100 lands at 0x4100. The type 04 record with 0 brings the base back to 0, so the
    // lower-case line lands at 0xC000. Its checksum 0x76 is right: 02+C0+CA+FE sums to 0x28A, and
    // 0x8A + 0x76 = 0x100. Types 03 and 05 carry no flash bytes.
    const std::string text = hexRecord(0x00, 0x0010, {0x02, 0x00, 0x30})
                             + "\r\n" // blank line
                             + hexRecord(0x02, 0, {0x04, 0x00}) // segment base 0x4000
                             + hexRecord(0x00, 0x0100, {0xAA, 0xBB})
                             + hexRecord(0x04, 0, {0x00, 0x00}) // linear base 0
                             + hexRecord(0x03, 0, {0, 0, 0, 0}) + hexRecord(0x05, 0, {0, 0, 0, 0})
                             + ":02c00000cafe76\r\n" // lower case, CRLF
                             + kEof + "garbage after the end is ignored\n";
    CFlashImage image;
    std::string error;
    ASSERT_TRUE(parseIntelHex(text, image, &error)) << error;
    EXPECT_EQ(image.at(0x0010), 0x02);
    EXPECT_EQ(image.at(0x0012), 0x30);
    EXPECT_EQ(image.at(0x4100), 0xAA);
    EXPECT_EQ(image.at(0x4101), 0xBB);
    EXPECT_EQ(image.at(0xC000), 0xCA);
    EXPECT_EQ(image.at(0xC001), 0xFE);
    // The first record gave three bytes, 0x0010..0x0012, so 0x0013 stays unset.
    EXPECT_FALSE(image.given(0x0013));
}

TEST(IntelHex, BadInputNamesItsLine)
{
    const std::string good = hexRecord(0x00, 0x0000, {1, 2, 3});
    // Each text is paired with the exact error it must produce. Line numbers count from 1. The
    // hand-written lines differ from good ones in one point each: no ':', checksum F6 instead of
    // F7, an odd digit count, count byte 04 for three data bytes, or a 'G'. The linear base 0x0001
    // moves address 0 to 0x10000. Three bytes at 0xFFFE end at 0x10000. 0x0002 already holds 0x03
    // from the good record. Empty text fails as a missing end record.
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"0300000001020300F7\n" + kEof, "line 1: an Intel HEX record begins with ':'"},
        {":03000000010203F6\n" + kEof, "line 1: record checksum is wrong"},
        {":0300000001020\n" + kEof, "line 1: record too short or odd number of digits"},
        {":04000000010203F5\n" + kEof, "line 1: record length 3 does not match its byte count 4"},
        {good + ":0300000001020G00F7\n" + kEof, "line 2: not a hexadecimal digit"},
        {good + hexRecord(0x06, 0, {}) + kEof, "line 2: unknown record type 0x06"},
        {good + hexRecord(0x04, 0, {1}) + kEof, "line 2: address record needs 2 data bytes"},
        {good + ":01000001AA54\n", "line 2: end-of-file record with data"},
        {good, "no end-of-file record: the Intel HEX file is incomplete"},
        {"", "no end-of-file record: the Intel HEX file is incomplete"},
        {good + hexRecord(0x04, 0, {0x00, 0x01}) + hexRecord(0x00, 0, {1}) + kEof,
         "line 3: data at 0x10000..0x10000 lies beyond the 64 KB flash"},
        {good + hexRecord(0x00, 0xFFFE, {1, 2, 3}) + kEof, "line 2: data at 0xFFFE..0x10000 lies beyond the 64 KB flash"},
        {good + hexRecord(0x00, 0x0002, {9}) + kEof, "line 2: address 0x0002 is given twice, as 0x03 and 0x09"},
        {":" + std::string(2000, '0') + "\n" + kEof, "line 1: too long for an Intel HEX record"},
    };
    // Each case gets a fresh image, so bytes left from an earlier case cannot cause a
    // duplicate-address error.
    for (const auto &c : cases) {
        CFlashImage image;
        std::string error;
        EXPECT_FALSE(parseIntelHex(c.text, image, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// ---- cutting into segments

TEST(Packer, CutsOneSegmentPerBlockAtTheBlockStart)
{
    CFlashImage image;
    std::string error;
    // 0x5000 bytes from 0 fill block 0 and the first 0x1000 bytes of block 1. The bytes at
    // 0x3FF0..0x3FFF are set back to 0xFF because the packer refuses data in a header area.
    const Bytes low = pattern(0x5000, 1);                 // 0x0000..0x4FFF: crosses into block 1
    Bytes lowWithGap = low;
    std::fill(lowWithGap.begin() + 0x3FF0, lowWithGap.begin() + 0x4000, 0xFF); // header area left erased
    ASSERT_TRUE(image.put(0x0000, lowWithGap.data(), lowWithGap.size(), &error)) << error;
    const Bytes high = pattern(0x80, 7);
    ASSERT_TRUE(image.put(0xC100, high.data(), high.size(), &error)) << error;

    const auto segments = packAndCheck(image);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].loadAddress, 0x0000);
    EXPECT_EQ(segments[0].data.size(), kCodeAreaSize);
    EXPECT_EQ(segments[1].loadAddress, 0x4000);
    EXPECT_EQ(segments[1].data.size(), 0x1000u);
    EXPECT_EQ(segments[2].loadAddress, 0xC000);
    // The data spans 0xC100..0xC17F. The segment starts at the block start 0xC000, so it is 0x100
    // bytes of 0xFF followed by 0x80 data bytes, 0x180 in all.
    EXPECT_EQ(segments[2].data.size(), 0x180u); // 0xFF in front of the data, up to its end
    // Segment numbers count from 1 in rising address order.
    for (std::size_t i = 0; i < segments.size(); ++i)
        EXPECT_EQ(segments[i].number, i + 1);
}

TEST(Packer, TrailingErasedBytesAreNotProgrammed)
{
    CFlashImage image;
    std::string error;
    // 100 pattern bytes are followed by 0xFF up to 0x2000. Only the 100 bytes before the trailing
    // erased run are kept.
    Bytes data = pattern(100, 3);
    data.resize(0x2000, 0xFF);
    ASSERT_TRUE(loadBinary(data, 0x8000, image, &error)) << error;
    auto segments = packAndCheck(image);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].data.size(), 100u);

    // A block given only as erased bytes still gets its segment: one byte, data checksum 0xF6.
    CFlashImage erased;
    ASSERT_TRUE(loadBinary(Bytes(0x100, 0xFF), 0x4000, erased, &error));
    segments = packAndCheck(erased);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].data, Bytes{0xFF});
    const Bytes file = buildFlashFile(segments);
    EXPECT_EQ(file[kFileHeaderSize + kSegDataCrc], 0xF6);
}

// pattern(0x4000) from 0 reaches into 0x3FF0..0x3FFF. 0xBFF5 lies in the header area of the block
// at 0x8000. Sixteen 0xFF bytes are erased bytes, not data, so the header-area check does not fire
// and nothing is left to pack. 0x200 bytes at 0xFF00 would end at 0x100FF.
TEST(Packer, RefusesWhatCannotBePacked)
{
    const struct {
        Bytes bin;
        std::uint32_t address;
        const char *error;
    } cases[] = {
        {pattern(0x4000, 1), 0x0000,
         "address 0x3FF0 holds data, but 0x3FF0..0x3FFF of each 16 KB block is kept for the segment header"},
        {Bytes{0x12}, 0xBFF5,
         "address 0xBFF5 holds data, but 0xBFF0..0xBFFF of each 16 KB block is kept for the segment header"},
        {Bytes(16, 0xFF), 0x7FF0, "the input holds no data"},
        {Bytes(), 0x0000, "the binary file is empty"},
        {Bytes(0x200, 0), 0xFF00, "data at 0xFF00..0x100FF lies beyond the 64 KB flash"},
    };
    for (const auto &c : cases) {
        CFlashImage image;
        std::vector<SegmentSpec> segments;
        std::string error;
        // cutSegments runs only after loadBinary succeeds, so error holds the message of whichever
        // step failed first.
        EXPECT_FALSE(loadBinary(c.bin, c.address, image, &error) && cutSegments(image, segments, &error));
        EXPECT_EQ(error, c.error);
    }
}

// ---- the command line

class KxuTool : public ::testing::Test {
protected:
    struct Run {
        // -1 stays if runProgram's result is never stored.
        int status = -1;
        std::string out, err;
    };

    void SetUp() override
    {
        // The directory name carries the process id and the test name, so tests running side by
        // side don't share files. Removing it first clears anything a crashed earlier run left
        // behind.
        m_dir = fs::temp_directory_path()
                / ("kx40-kxutool-" + std::to_string(::getpid()) + "-"
                   + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const char *name) const { return (m_dir / name).string(); }

    std::string write(const char *name, const std::string &text) const
    {
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is returned and the file is read.
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    std::string write(const char *name, const Bytes &bytes) const
    {
        return write(name, std::string(bytes.begin(), bytes.end()));
    }
    static Bytes readBytes(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        // Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted to make two listings
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs kxu-tool without a shell.  A sanitizer report exits with 99, so it can
    // never pass for the tool's own "bad input" status.
    Run run(std::vector<std::string> args) const
    {
        // Both streams go to hidden files in the test directory. They are removed before
        // returning, so listing() does not see them.
        const std::string outPath = (m_dir / ".stdout").string(), errPath = (m_dir / ".stderr").string();
        Run r;
        // KXU_TOOL is the program's path, supplied to the build. The sanitizer options make their
        // reports exit with 99.
        r.status = kx40::test::runProgram(KXU_TOOL, args,
                                          {"ASAN_OPTIONS=exitcode=99:detect_leaks=1",
                                           "UBSAN_OPTIONS=exitcode=99:print_stacktrace=1"},
                                          outPath, errPath);
        const Bytes out = readBytes(outPath), err = readBytes(errPath);
        r.out = kx40::test::linesOf(std::string(out.begin(), out.end()));
        r.err = kx40::test::linesOf(std::string(err.begin(), err.end()));
        fs::remove(outPath);
        fs::remove(errPath);
        return r;
    }

    fs::path m_dir;
};

TEST_F(KxuTool, PacksIntelHexAndListsIt)
{
    // The second range starts 0x100 into the block at 0x4000, so its segment is 0x200 bytes with
    // 0xFF in front. That gives 0x100 + 0x200 = 768 data bytes in two segments.
    const std::string text = hexData(0x0000, pattern(0x100, 1)) + hexData(0x4100, pattern(0x100, 3)) + kEof;
    const std::string hex = write("fw.hex", text);
    Run r = run({"pack", "--hex", hex, "-o", path("fw.kxu")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path("fw.kxu") + ": 2 segments, 768 data bytes\n");

    // The same bytes as the library makes.
    CFlashImage image;
    std::vector<SegmentSpec> segments;
    std::string error;
    ASSERT_TRUE(parseIntelHex(text, image, &error)) << error;
    ASSERT_TRUE(cutSegments(image, segments, &error));
    const Bytes expected = buildFlashFile(segments);
    EXPECT_EQ(readBytes(path("fw.kxu")), expected);

    r = run({"info", path("fw.kxu")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    char lines[512];
    // The offsets follow the file layout that this expectation encodes: index 255 is the last byte
    // of the 256-byte file header, and each 16-byte segment header has the data CRC first and the
    // header CRC last. The second header follows the first segment's 0x100 data bytes.
    std::snprintf(lines, sizeof lines,
                  "%s\n"
                  "File header: \"KX40 Flash Update File\", checksum 0x%02X\n"
                  "Segments:    2, 768 data bytes\n"
                  "  #  number  load    size    flash           data crc  header crc\n"
                  "  1       1  0x0000  0x0100  0x0000..0x00FF  0x%02X      0x%02X\n"
                  "  2       2  0x4000  0x0200  0x4000..0x41FF  0x%02X      0x%02X\n",
                  path("fw.kxu").c_str(), expected[255], expected[256], expected[256 + 15],
                  expected[256 + 16 + 0x100], expected[256 + 16 + 0x100 + 15]);
    EXPECT_EQ(r.out, lines);
}

TEST_F(KxuTool, PacksABinaryAtItsLoadAddress)
{
    Bytes bin = pattern(20000, 5);
    // 20000 bytes from 0x8000 spill into the block at 0xC000 with 20000 - 0x4000 = 3616 = 0x0E20
    // bytes, which the info listing must show.
    std::fill(bin.begin() + 0x3FF0, bin.begin() + 0x4000, 0xFF); // the first block's header area
    write("fw.bin", bin);
    Run r = run({"pack", "--bin", path("fw.bin"), "--address", "0x8000", "-o", path("fw.kxu")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes flash = programmedFlash(readBytes(path("fw.kxu")));
    EXPECT_TRUE(std::equal(bin.begin(), bin.begin() + kCodeAreaSize, flash.begin() + 0x8000));
    EXPECT_TRUE(std::equal(bin.begin() + 0x4000, bin.end(), flash.begin() + 0xC000));
    EXPECT_TRUE(checkCrc8(&flash[0x8000], kCodeAreaSize + 1));
    EXPECT_TRUE(checkCrc8(&flash[0xC000], kCodeAreaSize + 1));
    EXPECT_NE(run({"info", path("fw.kxu")}).out.find("0xC000  0x0E20"), std::string::npos);

    // The same binary as a decimal address, over an existing file.
    write("fw.bin", Bytes(10, 0x42));
    // "16" without 0x is read as decimal. The second pack replaces the earlier fw.kxu.
    r = run({"pack", "--bin", path("fw.bin"), "--address", "16", "-o", path("fw.kxu")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(programmedFlash(readBytes(path("fw.kxu")))[16], 0x42);
}

TEST_F(KxuTool, BadInputExitsWithAClearError)
{
    const std::string hex = write("fw.hex", hexRecord(0x00, 0x0000, {1, 2, 3}) + kEof);
    const std::string badHex = write("bad.hex", hexRecord(0x00, 0x0000, {1, 2, 3}) + ":03000000010203F6\n" + kEof);
    const std::string bin = write("fw.bin", Bytes{1, 2, 3});
    const std::string empty = write("empty.bin", Bytes());
    // 0x10001 bytes, one more than the 64 KB flash holds.
    const std::string huge = write("huge.bin", Bytes(0x10001, 0));
    // buildFlashFile is called with one segment, which becomes the base for the corrupt and
    // oversized files.
    Bytes good = buildFlashFile({SegmentSpec{0x0000, 1, pattern(100, 1)}});
    Bytes corrupt = good;
    // Flipping the lowest bit of the last data byte leaves the size right and breaks only the
    // checksum.
    corrupt.back() ^= 1;
    const std::string corruptKxu = write("corrupt.kxu", corrupt);
    // Keeps the 256-byte file header and appends a segment header whose data size 0x4000 exceeds
    // the code area, followed by that many 0xFF bytes.
    Bytes oversized(good.begin(), good.begin() + 256);
    SegmentFields f;
    f.dataSize = 0x4000;
    const auto h = makeSegmentHeader(f);
    oversized.insert(oversized.end(), h.begin(), h.end());
    oversized.resize(oversized.size() + 0x4000, 0xFF);
    const std::string oversizedKxu = write("oversized.kxu", oversized);
    // Checksums all right, but the block would wrap past the flash's end.
    const std::string wrappingKxu =
        write("wrapping.kxu", buildFlashFile({SegmentSpec{0xC100, 1, Bytes(16, 0x42)}}));
    const std::string out = path("out.kxu");
    // Taken after all inputs are written. Every failing run must leave the directory exactly as it
    // was.
    const auto before = listing();

    // Status 2 answers a malformed command line. Status 1 answers input or output files the tool
    // cannot use.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error; // the first line of standard error
    } cases[] = {
        {{}, 2, "kxu-tool: no command"},
        {{"frobnicate"}, 2, "kxu-tool: unknown command frobnicate"},
        {{"pack"}, 2, "kxu-tool: pack needs either --hex or --bin"},
        {{"pack", "--hex", hex, "--bin", bin, "-o", out}, 2, "kxu-tool: pack needs either --hex or --bin"},
        {{"pack", "--hex", hex, "--hex", hex, "-o", out}, 2, "kxu-tool: --hex given twice"},
        {{"pack", "--hex", hex, "-o"}, 2, "kxu-tool: -o needs a value"},
        {{"pack", "--hex", hex, "-x", out}, 2, "kxu-tool: unknown option -x"},
        {{"pack", "--hex", hex}, 2, "kxu-tool: pack needs -o FILE.kxu"},
        {{"pack", "--hex", hex, "--address", "0", "-o", out}, 2,
         "kxu-tool: --address goes with --bin only; Intel HEX carries its addresses"},
        {{"pack", "--bin", bin, "-o", out}, 2, "kxu-tool: --bin needs --address"},
        {{"pack", "--bin", bin, "--address", "0x10000", "-o", out}, 2,
         "kxu-tool: address 0x10000 is not a flash address 0..0xFFFF"},
        {{"pack", "--bin", bin, "--address", "12ab", "-o", out}, 2,
         "kxu-tool: address 12ab is not a flash address 0..0xFFFF"},
        {{"pack", "--hex", path("missing.hex"), "-o", out}, 1,
         "kxu-tool: can't open " + path("missing.hex") + ": No such file or directory"},
        {{"pack", "--hex", badHex, "-o", out}, 1, "kxu-tool: " + badHex + ": line 2: record checksum is wrong"},
        {{"pack", "--bin", empty, "--address", "0", "-o", out}, 1, "kxu-tool: " + empty + ": the binary file is empty"},
        {{"pack", "--bin", huge, "--address", "0", "-o", out}, 1,
         "kxu-tool: " + huge + " is too large (more than 65536 bytes)"},
        {{"pack", "--bin", bin, "--address", "0xFFFE", "-o", out}, 1,
         "kxu-tool: " + bin + ": data at 0xFFFE..0x10000 lies beyond the 64 KB flash"},
        {{"pack", "--hex", hex, "-o", path("no-such-dir/out.kxu")}, 1,
         "kxu-tool: can't create " + path("no-such-dir/out.kxu") + ": No such file or directory"},
        {{"pack", "--bin", bin, "--address", "0", "-o", bin}, 1,
         "kxu-tool: " + bin + " is the input file; choose another output name"},
        {{"info"}, 2, "kxu-tool: info takes one file"},
        {{"info", corruptKxu, corruptKxu}, 2, "kxu-tool: info takes one file"},
        {{"info", path("missing.kxu")}, 1, "kxu-tool: Can't open flash update file"},
        {{"info", hex}, 1, "kxu-tool: Can't read flash update file header"},
        {{"info", huge}, 1, "kxu-tool: This is no valid KX40 flash update file!"},
        {{"info", corruptKxu}, 1, "kxu-tool: Checksum in flash update segment is wrong"},
        {{"info", oversizedKxu}, 1,
         "kxu-tool: Data size 0x4000 in flash update segment header is too large (at most 0x3FF0)"},
        {{"info", wrappingKxu}, 1,
         "kxu-tool: Flash update segment 1 at 0xC100 does not fit in the flash (its block would "
         "end at 0x10100, past 0x10000)"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += " " + a;
        SCOPED_TRACE("kxu-tool" + shown);
        Run r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Only the first line of standard error is compared. With no newline, find gives npos and
        // the whole text is kept.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(), before); // no output, no temporary file left
    }
}
