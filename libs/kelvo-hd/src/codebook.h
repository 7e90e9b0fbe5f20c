#pragma once
// Seeds derived from names, identical in every process and on every platform.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo_hd::codebook {

// SHA-256 of `data` (OpenSSL libcrypto).
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// Lowercase hexadecimal form of a digest.
std::array<char, 64> hex_digest(const std::array<uint8_t, 32>& digest);

// First 8 bytes, big-endian, of SHA-256(UTF-8 of namespace + ":" + key).
uint64_t seed_from_str(std::string_view ns, std::string_view key);

}  // namespace kelvo_hd::codebook
