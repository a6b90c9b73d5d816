// A throw-away TLS certificate for tests that talk HTTPS to the reference cloud server.
#pragma once

#include <filesystem>

namespace vemra::testsupport {

struct TestCertificate {
  std::filesystem::path certFile;  // PEM; also the CA file a client trusts
  std::filesystem::path keyFile;   // PEM private key
};

// Writes a self-signed certificate for 127.0.0.1 and localhost (valid for a day) and its key
// into `dir`; throws std::runtime_error when OpenSSL fails.
TestCertificate WriteSelfSignedCertificate(const std::filesystem::path& dir);

}  // namespace vemra::testsupport
