/*
 * Computes SHA-256 with OpenSSL's one-shot digest and draws random bytes from OpenSSL, falling
 * back to the kernel's getrandom.
 */
#include "os_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <stdexcept>

namespace kx40::os {

std::array<unsigned char, 32> sha256(const void *data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any length but 32 means the digest is not SHA-256's.
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw std::runtime_error("SHA-256 is not available");
    std::array<unsigned char, 32> out;
    std::copy(digest, digest + 32, out.begin());
    return out;
}

void randomBytes(unsigned char *bytes, std::size_t n)
{
    if (RAND_bytes(bytes, int(n)) == 1)
        return;
    // The kernel's source, should the library's not be seeded.
    std::size_t got = 0;
    while (got < n) {
        // getrandom may fill fewer bytes than asked or be interrupted (EINTR); the loop asks again
        // for what remains until all n are filled.
        const ssize_t r = getrandom(bytes + got, n - got, 0);
        if (r < 0 && errno != EINTR)
            throw std::runtime_error("no random source for the record's id");
        if (r > 0)
            got += std::size_t(r);
    }
}

} // namespace kx40::os
