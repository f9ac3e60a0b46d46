// Writes the fuzzers' seed corpora, built with the packer:
//   make_seeds FLASH_FILE_DIR INTEL_HEX_DIR [INTEL_HEX_FILE...]

#include "KxuPack.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

// Filler that differs per seed: byte i is seed*31 + i*7 + (i >> 9), kept to 8 bits. Seed 1 gives
// 31, 38, 45, and at i 512 the last term turns 31 into 32.
Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = std::uint8_t(seed * 31 + i * 7 + (i >> 9));
    return b;
}

// True only while the stream is still good after the write. A path that cannot be opened fails the
// stream, so that seed is not counted.
bool save(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_seeds FLASH_FILE_DIR INTEL_HEX_DIR [INTEL_HEX_FILE...]\n");
        return 2;
    }
    const std::string fileDir = argv[1], hexDir = argv[2];
    using kxu::SegmentSpec;
    // The name and segments of each packed file. "one-full" fills a segment to kCodeAreaSize, the
    // largest size the reader's fuzz target accepts.
    const std::vector<std::pair<const char *, std::vector<SegmentSpec>>> files{
        {"one-small", {{0x0000, 1, pattern(40, 1)}}},
        {"one-erased-byte", {{0x4000, 1, Bytes{0xFF}}}},
        {"one-full", {{0x4000, 1, pattern(kxu::kCodeAreaSize, 2)}}},
        {"two", {{0x0000, 1, pattern(300, 3)}, {0x4000, 2, pattern(1000, 4)}}},
        {"four", {{0x0000, 1, pattern(2000, 5)}, {0x4000, 2, pattern(100, 6)},
                  {0x8000, 3, pattern(17, 7)}, {0xC000, 4, pattern(600, 8)}}},
    };
    int written = 0;
    for (const auto &[name, segments] : files) {
        const Bytes file = kxu::buildFlashFile(segments);
        // Control byte 0: the file as it is; 1: checksums repaired by the target.
        for (std::uint8_t control : {0x00, 0x01, 0x0F}) {
            Bytes input{control};
            input.insert(input.end(), file.begin(), file.end());
            written += save(fileDir + "/" + name + "-" + std::to_string(control), input);
        }
    }
    for (int i = 3; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        // Reads the whole file as bytes; a file that cannot be opened gives none.
        Bytes hex((std::istreambuf_iterator<char>(in)), {});
        // Numbered from 1 after the two directory arguments; both seeds made from one HEX file
        // share the number.
        written += save(hexDir + "/given-" + std::to_string(i - 2) + ".hex", hex);
        // The same firmware packed: a real-world file for the reader.
        kxu::CFlashImage image;
        std::vector<SegmentSpec> segments;
        std::string error;
        if (kxu::parseIntelHex(std::string_view(reinterpret_cast<const char *>(hex.data()), hex.size()), image, &error)
            && kxu::cutSegments(image, segments, &error)) {
            Bytes input{0x00};
            const Bytes file = kxu::buildFlashFile(segments);
            input.insert(input.end(), file.begin(), file.end());
            written += save(fileDir + "/given-" + std::to_string(i - 2), input);
        } else {
            // Seeds saved so far stay on disk; later arguments and small.hex are not written.
            std::fprintf(stderr, "make_seeds: %s: %s\n", argv[i], error.c_str());
            return 1;
        }
    }
    const std::string small = ":02400000AABB59\n:020000040000FA\n:00000001FF\n";
    written += save(hexDir + "/small.hex", Bytes(small.begin(), small.end()));
    std::printf("make_seeds: %d seeds\n", written);
    return 0;
}
