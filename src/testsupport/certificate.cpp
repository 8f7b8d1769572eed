/*
 * Builds a self-signed X.509 certificate and its private key in memory with libcrypto, and returns
 * both as PEM text plus the certificate as DER bytes. MakeSelfSigned keeps the key, certificate,
 * extensions and memory BIOs in unique_ptr owners whose deleters call the matching libcrypto free,
 * so an early return releases them. It fills in the serial, validity, subject and optional
 * extensions, then signs and serializes; any failed step returns nullopt. TestCertificate::Write
 * puts the two PEM texts in files and confirms them by reading them back.
 */
#include "testsupport/certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "testsupport/testsupport.h"

namespace borvanek::testsupport {

namespace {

// Turns a libcrypto free function into a unique_ptr deleter type, so each owner frees its object
// with the matching call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies everything written to a memory BIO; an empty BIO gives an empty string.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both the certificate itself, which gives the "hash" subject key
  // identifier a public key to hash.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // False when the value does not parse or cannot be added; the Ext owner frees the built
  // extension either way, because X509_add_ext stores a copy.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::optional<TestCertificate> MakeSelfSigned(const CertificateRequest& request) {
  Key key(request.key == KeyKind::kEd25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return std::nullopt;
  X509* x = cert.get();
  std::uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::nullopt;
  serial[0] &= 0x7f;  // a positive number
  // Eight random bytes with the top bit cleared give a 63-bit serial, written into the
  // certificate's own serial field; the temporary BIGNUM is freed at once.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  // Version 3 is set only when extensions follow. Validity runs from 3600 s before now to 2 ×
  // 86400 s, two days, after now.
  ok = ok && X509_set_version(x, request.extensions ? X509_VERSION_3 : X509_VERSION_1) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400) != nullptr &&
       X509_set_pubkey(x, key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  // The subject name doubles as the issuer name, so the certificate is self-issued in name as well
  // as self-signed.
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(request.name.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(x, name) == 1;
  if (ok && request.extensions) {
    ok = addExtension(x, NID_subject_alt_name, "DNS:" + request.name) &&
         addExtension(x, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(x, NID_subject_key_identifier, "hash");
  }
  // Ed25519 takes no separate digest, so X509_sign gets null for it.
  const EVP_MD* md = request.key == KeyKind::kEd25519 ? nullptr : EVP_sha256();
  if (!ok || X509_sign(x, key.get(), md) <= 0) return std::nullopt;

  TestCertificate out;
  Bio certPem(BIO_new(BIO_s_mem())), keyPem(BIO_new(BIO_s_mem()));
  if (!certPem || !keyPem || PEM_write_bio_X509(certPem.get(), x) != 1 ||
      PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return std::nullopt;
  }
  out.certPem = drain(certPem.get());
  out.keyPem = drain(keyPem.get());
  // The first call only measures the DER length and the second writes it; i2d advances the pointer
  // it is given, so it gets the copy p.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return std::nullopt;
  out.certDer.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.certDer.data();
  i2d_X509(x, &p);
  return out;
}

// Succeeds only when both files read back byte for byte equal to the PEM texts, because WriteAll
// reports no result.
bool TestCertificate::Write(const std::filesystem::path& dir) const {
  WriteAll(dir / "cert.pem", certPem);
  WriteAll(dir / "key.pem", keyPem);
  return ReadAll(dir / "cert.pem") == certPem && ReadAll(dir / "key.pem") == keyPem;
}

}  // namespace borvanek::testsupport
