// Self-signed certificates made in the test process with libcrypto, so that tests need no
// openssl program (there is none beside a Windows executable) and make a fresh key every run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace borvanek::testsupport {

enum class KeyKind { kP256, kEd25519 };

struct CertificateRequest {
  std::string name;  // the subject's common name and, with extensions, its DNS name
  KeyKind key = KeyKind::kP256;
  // Version 3 with a subjectAltName and basic constraints; without: version 1, no extensions.
  bool extensions = true;
};

struct TestCertificate {
  std::string certPem, keyPem;
  std::vector<std::uint8_t> certDer;
  // Writes cert.pem and key.pem into dir; false when either cannot be written.
  bool Write(const std::filesystem::path& dir) const;
};

// Valid from an hour ago for two days, signed with its own key (SHA-256; Ed25519 signs as it
// must, without a separate digest). Empty when libcrypto refuses a step.
std::optional<TestCertificate> MakeSelfSigned(const CertificateRequest& request);

}  // namespace borvanek::testsupport
