// Small wrappers over OpenSSL for the server's secrets: random tokens, digests, password hashes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemra::server {

// Hex text of `bytes` random bytes from OpenSSL's generator; throws std::runtime_error
// when the generator fails (a token must never be predictable).
std::string RandomHex(std::size_t bytes);

// Lower-case hex SHA-256 of the text.
std::string Sha256Hex(std::string_view text);

// Lower-case hex PBKDF2-HMAC-SHA256 (32 bytes) of the password with the given salt text.
std::string Pbkdf2Hex(std::string_view password, std::string_view salt, int iterations);

// Equality that takes the same time wherever the first difference is.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vemra::server
