/*
 * Derives digests and seeds with OpenSSL's SHA-256. sha256 hashes a byte span through EVP_Digest,
 * and hex_digest writes each digest byte as two lowercase hexadecimal characters, high nibble
 * first. seed_from_str hashes the text ns + ":" + key and takes the first 8 digest bytes as a
 * big-endian integer.
 */
#include "kelvo_hd/codebook.h"

#include <openssl/evp.h>

#include <string>

#include "support/fault.h"

namespace kelvo_hd::codebook {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  int ok = EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // EVP_Digest returns 1 on success and sets len to the digest size, which must be 32 here.
  support::require(ok == 1 && len == digest.size(), "SHA-256 computation failed");
  return digest;
}

std::array<char, 64> hex_digest(const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 64> out{};
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

uint64_t seed_from_str(std::string_view ns, std::string_view key) {
  std::string text;
  text.reserve(ns.size() + 1 + key.size());
  text.append(ns).append(":").append(key);
  auto digest = sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  uint64_t seed = 0;
  // Most significant byte first, so the seed does not depend on the host's byte order.
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  return seed;
}

}  // namespace kelvo_hd::codebook
