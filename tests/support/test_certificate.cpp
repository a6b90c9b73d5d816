/*
 * Creates a P-256 key and an X.509 certificate in memory with OpenSSL, signs the certificate with
 * that same key and writes both as PEM files. A failed step becomes an exception through check(),
 * and the smart pointers free whatever exists by then. Names, dates, key and extension must be set
 * before signing, because the signature covers them.
 */
#include "support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace vemra::testsupport {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the pointer needs no function
// pointer stored beside it.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext still frees its own object.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

}  // namespace

TestCertificate WriteSelfSignedCertificate(const std::filesystem::path& dir) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");

  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "setting the version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "setting the serial");
  // Starts a minute in the past, so a clock slightly behind still accepts it.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "setting notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "setting notAfter");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "setting the key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1,
        "setting the name");
  check(X509_set_issuer_name(cert.get(), name) == 1, "setting the issuer");
  // Clients match the host against the subject alternative names, not the common name.
  addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Success is the signature's length, not 1, hence the comparison with zero.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate out{dir / "cert.pem", dir / "key.pem"};
  BioPtr certOut(BIO_new_file(out.certFile.c_str(), "w"));
  check(certOut && PEM_write_bio_X509(certOut.get(), cert.get()) == 1, "writing the certificate");
  BioPtr keyOut(BIO_new_file(out.keyFile.c_str(), "w"));
  check(keyOut && PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing the key");
  std::filesystem::permissions(out.keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return out;
}

}  // namespace vemra::testsupport
