// kxu-tool: builds and inspects KX40 flash update files.
//
//   kxu-tool pack --hex FIRMWARE.hex -o FILE.kxu
//   kxu-tool pack --bin FIRMWARE.bin --address ADDRESS -o FILE.kxu
//   kxu-tool info FILE.kxu
//
// Exit status: 0 done, 1 bad input file, 2 wrong command line.

#include "FlashImage.h"
#include "KxuPack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "os_files.h"

#include <unistd.h>

namespace {

constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kMaxHexFile = 16 * 1024 * 1024; // bytes; a full 64 KB image takes ~180 KB

const char kUsage[] =
    "Usage:\n"
    "  kxu-tool pack --hex FIRMWARE.hex -o FILE.kxu\n"
    "  kxu-tool pack --bin FIRMWARE.bin --address ADDRESS -o FILE.kxu\n"
    "  kxu-tool info FILE.kxu\n"
    "\n"
    "pack  builds a flash update file: one segment per 16 KB flash block that the\n"
    "      firmware uses, loaded at the block's start, at most 16368 data bytes;\n"
    "      the last 16 bytes of each block hold the segment header and may only\n"
    "      be 0xFF in the firmware.  ADDRESS is decimal or 0x-prefixed hex.\n"
    "info  checks a flash update file as the update does and lists its segments.\n";

int usage(const char *problem)
{
    std::fprintf(stderr, "kxu-tool: %s\n\n%s", problem, kUsage);
    return kExitUsage;
}

int bad(const std::string &problem)
{
    std::fprintf(stderr, "kxu-tool: %s\n", problem.c_str());
    return kExitBadInput;
}

std::string systemText(int error)
{
    return std::generic_category().message(error); // errno values, on every system
}

// Reads a whole input file of at most limit bytes.
bool readInput(const std::string &path, std::size_t limit, std::vector<std::uint8_t> &bytes,
               std::string *error)
{
    std::string reason;
    auto file = CDiskFlashFile::open(path, &reason);
    if (!file) {
        *error = "can't open " + path + ": " + reason;
        return false;
    }
    bytes.clear();
    std::uint8_t chunk[65536];
    for (;;) {
        long long n = file->read(chunk, sizeof chunk);
        if (n < 0) {
            *error = "can't read " + path + ": " + file->errorText();
            return false;
        }
        if (n == 0)
            return true;
        if (bytes.size() + std::size_t(n) > limit) {
            *error = path + " is too large (more than " + std::to_string(limit) + " bytes)";
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// Writes through a temporary file beside the output, so that a failure never
// leaves a half-written update file under the chosen name.
bool writeOutput(const std::string &path, const std::vector<std::uint8_t> &bytes, std::string *error)
{
    std::string temp = path + ".XXXXXX";
    int fd = kx40::os::createTemporary(temp);
    if (fd < 0) {
        *error = "can't create " + path + ": " + systemText(errno);
        return false;
    }
    bool ok = kx40::os::setFileMode(fd, kx40::os::newFileMode());
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += std::size_t(n);
    }
    ok = ok && kx40::os::syncFile(fd);
    int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && !kx40::os::replaceFile(temp, path)) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        *error = "can't write " + path + ": " + systemText(saved ? saved : errno);
        kx40::os::removeFile(temp);
    }
    return ok;
}

bool parseAddress(const std::string &text, std::uint32_t *address)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8)
        return false;
    std::uint32_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + std::uint32_t(d);
        if (v >= kxu::kFlashSize)
            return false;
    }
    *address = v;
    return true;
}

int pack(int argc, char **argv)
{
    std::string hexPath, binPath, addressText, outPath;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string *value = arg == "--hex" ? &hexPath
                             : arg == "--bin" ? &binPath
                             : arg == "--address" ? &addressText
                             : (arg == "-o" || arg == "--output") ? &outPath
                                                                  : nullptr;
        if (!value)
            return usage(("unknown option " + arg).c_str());
        if (i + 1 >= argc)
            return usage((arg + " needs a value").c_str());
        if (!value->empty())
            return usage((arg + " given twice").c_str());
        *value = argv[++i];
        if (value->empty())
            return usage((arg + " needs a value").c_str());
    }
    if (hexPath.empty() == binPath.empty())
        return usage("pack needs either --hex or --bin");
    if (!binPath.empty() && addressText.empty())
        return usage("--bin needs --address");
    if (!hexPath.empty() && !addressText.empty())
        return usage("--address goes with --bin only; Intel HEX carries its addresses");
    if (outPath.empty())
        return usage("pack needs -o FILE.kxu");
    std::uint32_t address = 0;
    if (!addressText.empty() && !parseAddress(addressText, &address))
        return usage(("address " + addressText + " is not a flash address 0..0xFFFF").c_str());

    // Packing over the firmware file itself would lose it.
    const std::string &inPath = hexPath.empty() ? binPath : hexPath;
    std::error_code same;
    if (std::filesystem::equivalent(inPath, outPath, same) && !same)
        return bad(outPath + " is the input file; choose another output name");

    kxu::CFlashImage image;
    std::vector<std::uint8_t> input;
    std::string error;
    if (!hexPath.empty()) {
        if (!readInput(hexPath, kMaxHexFile, input, &error))
            return bad(error);
        if (!kxu::parseIntelHex(std::string_view(reinterpret_cast<const char *>(input.data()), input.size()),
                                image, &error))
            return bad(hexPath + ": " + error);
    } else {
        if (!readInput(binPath, kxu::kFlashSize, input, &error))
            return bad(error);
        if (!kxu::loadBinary(input, address, image, &error))
            return bad(binPath + ": " + error);
    }
    std::vector<kxu::SegmentSpec> segments;
    if (!kxu::cutSegments(image, segments, &error))
        return bad((hexPath.empty() ? binPath : hexPath) + ": " + error);
    if (!writeOutput(outPath, kxu::buildFlashFile(segments), &error))
        return bad(error);
    std::size_t total = 0;
    for (const auto &s : segments)
        total += s.data.size();
    std::printf("%s: %zu segment%s, %zu data bytes\n", outPath.c_str(), segments.size(),
                segments.size() == 1 ? "" : "s", total);
    return 0;
}

int info(int argc, char **argv)
{
    if (argc != 3)
        return usage("info takes one file");
    const std::string path = argv[2];
    // The checks the update runs, and what it would program.
    kxu::FlashImage image;
    FlashFileMessage message;
    if (!kxu::loadFlashImage(path, image, message))
        return bad(message.text);

    std::printf("%s\n", path.c_str());
    std::printf("File header: \"%.22s\", checksum 0x%02X\n",
                reinterpret_cast<const char *>(image.fileHeader.data()),
                image.fileHeader[kxu::kFileHeaderCrcOffset]);
    std::printf("Segments:    %zu, %llu data bytes\n", image.segments.size(),
                (unsigned long long)image.dataTotal);
    std::printf("  #  number  load    size    flash           data crc  header crc\n");
    std::size_t i = 0;
    for (const kxu::FlashSegment &segment : image.segments) {
        const kxu::SegmentFields &f = segment.fields;
        std::printf("%3zu  %6u  0x%04X  0x%04X  0x%04X..0x%04X  0x%02X      0x%02X\n", ++i,
                    f.number, f.loadAddress, f.dataSize, f.loadAddress,
                    unsigned(f.loadAddress + f.dataSize - 1), f.dataCrc, f.headerCrc);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc < 2)
            return usage("no command");
        const std::string command = argv[1];
        if (command == "pack")
            return pack(argc, argv);
        if (command == "info")
            return info(argc, argv);
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        return usage(("unknown command " + command).c_str());
    } catch (const std::exception &e) {
        return bad(std::string("internal error: ") + e.what());
    }
}
