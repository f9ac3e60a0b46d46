#pragma once

// SHA-256 and random bytes from the system's own providers (OpenSSL on
// Linux, CNG on Windows).  Both throw std::runtime_error when unavailable.
#include <array>
#include <cstddef>

namespace kx40::os {

std::array<unsigned char, 32> sha256(const void *data, std::size_t size);
void randomBytes(unsigned char *bytes, std::size_t n);

} // namespace kx40::os
