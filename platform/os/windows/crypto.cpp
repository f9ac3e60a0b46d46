/*
 * Computes SHA-256 and random bytes with Windows CNG, feeding both in chunks because its calls
 * take ULONG lengths.
 */
#include "os_crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

namespace kx40::os {

std::array<unsigned char, 32> sha256(const void *data, std::size_t size)
{
    std::array<unsigned char, 32> out{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        throw std::runtime_error("SHA-256 is not available");
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    // BCryptHashData takes at most 4 GiB at a time.
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t done = 0; ok && done < size;) {
        // 0x40000000 is 1 GiB, below the ULONG limit; a 3 GiB buffer is hashed as three chunks of
        // 1 GiB.
        const ULONG chunk = ULONG(std::min<std::size_t>(size - done, 0x40000000));
        ok = BCryptHashData(hash, const_cast<PUCHAR>(bytes + done), chunk, 0) == 0;
        done += chunk;
    }
    ok = ok && BCryptFinishHash(hash, out.data(), ULONG(out.size()), 0) == 0;
    // The handles are released before any throw, whichever step failed; a failed BCryptCreateHash
    // leaves hash null, which also skips the data loop.
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok)
        throw std::runtime_error("SHA-256 is not available");
    return out;
}

void randomBytes(unsigned char *bytes, std::size_t n)
{
    for (std::size_t done = 0; done < n;) {
        const ULONG chunk = ULONG(std::min<std::size_t>(n - done, 0x40000000));
        // A null algorithm handle together with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system's
        // generator without opening a provider.
        if (BCryptGenRandom(nullptr, bytes + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            throw std::runtime_error("no random source for the record's id");
        done += chunk;
    }
}

} // namespace kx40::os
