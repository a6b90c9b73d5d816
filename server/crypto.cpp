/*
 * Random bytes, SHA-256 digests and PBKDF2 keys leave here as hex made by toHex, two characters
 * for each byte. The functions share no state and need no order of calls. RandomHex and Pbkdf2Hex
 * throw when OpenSSL reports failure, so no caller gets the hex of an unfilled buffer.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace vemra::server {
namespace {

std::string toHex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  // High nibble first: byte 0x3f puts '3' at 2 * i and 'f' at 2 * i + 1.
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return toHex(buf.data(), buf.size());
}

std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return toHex(digest.data(), digest.size());
}

std::string Pbkdf2Hex(std::string_view password, std::string_view salt, int iterations) {
  std::array<unsigned char, 32> key{};
  // The salt goes in as the characters of its text; decoding a hex salt first would change the
  // hash.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw std::runtime_error("password hashing failed");
  }
  return toHex(key.data(), key.size());
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths of hex digests are public; only the contents must not leak through timing.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vemra::server
