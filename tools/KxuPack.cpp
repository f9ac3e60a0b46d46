#include "KxuPack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kxu {

namespace {

constexpr std::size_t kMaxHexLine = 1024; // characters; the longest record has 521

bool failure(std::string *error, const char *format, unsigned a = 0, unsigned b = 0, unsigned c = 0)
{
    if (error) {
        char text[160];
        std::snprintf(text, sizeof text, format, a, b, c);
        *error = text;
    }
    return false;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

bool CFlashImage::put(std::uint32_t address, const std::uint8_t *bytes, std::size_t count,
                      std::string *error)
{
    if (count == 0)
        return true;
    if (address >= kFlashSize || count > kFlashSize - address)
        return failure(error, "data at 0x%X..0x%X lies beyond the 64 KB flash", address,
                       unsigned(address + count - 1));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t a = address + std::uint32_t(i);
        if (m_given[a] && m_bytes[a] != bytes[i])
            return failure(error, "address 0x%04X is given twice, as 0x%02X and 0x%02X", a,
                           m_bytes[a], bytes[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        m_bytes[address + i] = bytes[i];
        m_given[address + i] = true;
    }
    return true;
}

bool CFlashImage::empty() const
{
    return std::find(m_given.begin(), m_given.end(), true) == m_given.end();
}

bool parseIntelHex(std::string_view text, CFlashImage &image, std::string *error)
{
    std::uint32_t base = 0;
    unsigned lineNo = 0;
    std::string reason;
    while (!text.empty()) {
        ++lineNo;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() > kMaxHexLine)
            return failure(error, "line %u: too long for an Intel HEX record", lineNo);
        while (!line.empty() && isBlank(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && isBlank(line.back()))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (line.front() != ':')
            return failure(error, "line %u: an Intel HEX record begins with ':'", lineNo);
        line.remove_prefix(1);
        if (line.size() % 2 != 0 || line.size() < 10)
            return failure(error, "line %u: record too short or odd number of digits", lineNo);
        std::vector<std::uint8_t> rec(line.size() / 2);
        for (std::size_t i = 0; i < rec.size(); ++i) {
            int hi = hexValue(line[2 * i]), lo = hexValue(line[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return failure(error, "line %u: not a hexadecimal digit", lineNo);
            rec[i] = std::uint8_t(hi << 4 | lo);
        }
        const unsigned count = rec[0];
        if (rec.size() != count + 5u)
            return failure(error, "line %u: record length %u does not match its byte count %u",
                           lineNo, unsigned(rec.size() - 5), count);
        std::uint8_t sum = 0;
        for (std::uint8_t b : rec)
            sum = std::uint8_t(sum + b);
        if (sum != 0)
            return failure(error, "line %u: record checksum is wrong", lineNo);
        const std::uint32_t offset = std::uint32_t(rec[1] << 8 | rec[2]);
        const std::uint8_t type = rec[3];
        const std::uint8_t *data = rec.data() + 4;
        switch (type) {
        case 0x00: // data
            if (!image.put(base + offset, data, count, &reason)) {
                if (error)
                    *error = "line " + std::to_string(lineNo) + ": " + reason;
                return false;
            }
            break;
        case 0x01: // end of file: anything behind it is not part of the image
            if (count != 0)
                return failure(error, "line %u: end-of-file record with data", lineNo);
            return true;
        case 0x02: // extended segment address
        case 0x04: // extended linear address
            if (count != 2)
                return failure(error, "line %u: address record needs 2 data bytes", lineNo);
            base = std::uint32_t(data[0] << 8 | data[1]) << (type == 0x02 ? 4 : 16);
            break;
        case 0x03: // start addresses: nothing to program
        case 0x05:
            if (count != 4)
                return failure(error, "line %u: start address record needs 4 data bytes", lineNo);
            break;
        default:
            return failure(error, "line %u: unknown record type 0x%02X", lineNo, type);
        }
    }
    return failure(error, "no end-of-file record: the Intel HEX file is incomplete");
}

bool loadBinary(const std::vector<std::uint8_t> &bytes, std::uint32_t loadAddress,
                CFlashImage &image, std::string *error)
{
    if (bytes.empty())
        return failure(error, "the binary file is empty");
    return image.put(loadAddress, bytes.data(), bytes.size(), error);
}

bool cutSegments(const CFlashImage &image, std::vector<SegmentSpec> &segments, std::string *error)
{
    segments.clear();
    for (std::uint32_t block = 0; block < kFlashSize; block += kFlashBlockSize) {
        const std::uint32_t headerArea = block + kSegmentHeaderOffset;
        for (std::uint32_t a = headerArea; a < block + kFlashBlockSize; ++a)
            if (image.given(a) && image.at(a) != 0xFF)
                return failure(error,
                               "address 0x%04X holds data, but 0x%04X..0x%04X of each 16 KB "
                               "block is kept for the segment header",
                               a, headerArea, block + kFlashBlockSize - 1);
        bool any = false;
        std::uint32_t end = block + 1; // one past the last byte to program
        for (std::uint32_t a = block; a < headerArea; ++a) {
            if (!image.given(a))
                continue;
            any = true;
            if (image.at(a) != 0xFF)
                end = a + 1;
        }
        if (!any)
            continue;
        SegmentSpec s;
        s.loadAddress = std::uint16_t(block);
        s.number = std::uint8_t(segments.size() + 1);
        for (std::uint32_t a = block; a < end; ++a)
            s.data.push_back(image.at(a));
        segments.push_back(std::move(s));
    }
    if (segments.empty())
        return failure(error, "the input holds no data");
    return true;
}

std::array<std::uint8_t, kFileHeaderSize> makeFileHeader()
{
    std::array<std::uint8_t, kFileHeaderSize> h{};
    std::memcpy(h.data(), kProductName, kProductNameSize);
    std::memcpy(h.data() + kIntroOffset, kIntro, kIntroSize);
    h[kFileHeaderCrcOffset] = crc8(h.data(), kFileHeaderCrcOffset);
    return h;
}

std::uint8_t codeAreaCrc(const std::uint8_t *data, std::size_t size)
{
    static const std::uint8_t erased = 0xFF;
    std::uint8_t crc = crc8(data, size);
    for (std::size_t i = size; i < kCodeAreaSize; ++i)
        crc = crc8(&erased, 1, crc);
    return crc;
}

std::array<std::uint8_t, kSegmentHeaderSize> makeSegmentHeader(const SegmentFields &f)
{
    std::array<std::uint8_t, kSegmentHeaderSize> h{};
    h[kSegDataCrc] = f.dataCrc;
    putBe16(h.data() + kSegLoadAddress, f.loadAddress);
    putBe16(h.data() + kSegDataSize, f.dataSize);
    h[kSegNumber] = f.number;
    putBe16(h.data() + kSegMore, f.more);
    h[kSegHeaderCrc] = crc8(h.data(), kSegHeaderCrc);
    return h;
}

std::vector<std::uint8_t> buildFlashFile(const std::vector<SegmentSpec> &segments)
{
    const auto fileHeader = makeFileHeader();
    std::vector<std::uint8_t> file(fileHeader.begin(), fileHeader.end());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentSpec &s = segments[i];
        SegmentFields f;
        f.loadAddress = s.loadAddress;
        f.dataSize = std::uint16_t(s.data.size());
        f.number = s.number;
        f.more = i + 1 < segments.size() ? 1 : 0;
        f.dataCrc = codeAreaCrc(s.data.data(), s.data.size());
        const auto header = makeSegmentHeader(f);
        file.insert(file.end(), header.begin(), header.end());
        file.insert(file.end(), s.data.begin(), s.data.end());
    }
    return file;
}

} // namespace kxu
