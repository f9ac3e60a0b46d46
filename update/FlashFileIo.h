#pragma once

// The reader's view of a flash update file: raw bytes with seek.  The program reads
// a file on disk; tests and the fuzzer feed bytes from memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IFlashFile {
public:
    virtual ~IFlashFile() = default;
    // Reads up to count bytes at the current position and moves on by as many.
    // Returns the number read, 0 at the end of the file, or -1 when the system
    // reports a read error (described by errorText()).
    virtual long long read(void *buffer, std::size_t count) = 0;
    // Moves to offset bytes from the start; false on failure (see errorText()).
    virtual bool seek(std::uint64_t offset) = 0;
    virtual std::string errorText() const = 0;
};

// A file on disk, opened read-only as untranslated bytes; closed with the object.
class CDiskFlashFile final : public IFlashFile {
public:
    // Opens path; nullptr when it can't be opened or is not a regular file (a FIFO
    // or device would block or never end), with the reason in *reason.
    static std::unique_ptr<CDiskFlashFile> open(const std::string &path, std::string *reason = nullptr);
    ~CDiskFlashFile() override;
    CDiskFlashFile(const CDiskFlashFile &) = delete;
    CDiskFlashFile &operator=(const CDiskFlashFile &) = delete;

    long long read(void *buffer, std::size_t count) override;
    bool seek(std::uint64_t offset) override;
    std::string errorText() const override { return m_error; }

private:
    explicit CDiskFlashFile(int fd) : m_fd(fd) {}
    int m_fd;
    std::string m_error;
};

// Bytes in memory: for tests, the fuzzer and files built by the packer.
class CMemoryFlashFile : public IFlashFile {
public:
    explicit CMemoryFlashFile(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    CMemoryFlashFile(const std::uint8_t *bytes, std::size_t size) : m_bytes(bytes, bytes + size) {}

    long long read(void *buffer, std::size_t count) override;
    bool seek(std::uint64_t offset) override;
    std::string errorText() const override { return {}; }

    std::uint64_t position() const { return m_pos; }
    // One past the furthest byte ever read: shows what the reader has touched.
    std::uint64_t highWater() const { return m_highWater; }

private:
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_pos = 0;
    std::uint64_t m_highWater = 0;
};
