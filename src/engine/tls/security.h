// The security step of a proxy outbound's pipeline, made once per outbound from its settings:
// "reality" always, and "tls" whenever a "fingerprint" is set, run our own client so that the
// hello has the browser's shape. A server that answers with TLS 1.2 makes Secure throw
// Tls12OnlyError: the dialer then connects again and uses OpenSSL's handshake ordered like the
// same browser (suites, groups, signature algorithms), and logs that it did.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/tls/client.h"
#include "engine/tls/reality.h"

namespace borvanek::engine::tls {

class Securer {
 public:
  // serverHost: the outbound's server address, the name used when the settings give none.
  static base::Result<std::unique_ptr<Securer>> ForTls(const config::TlsSettings& tls,
                                                       const std::string& serverHost);
  static base::Result<std::unique_ptr<Securer>> ForReality(const config::RealitySettings& r,
                                                           const std::string& serverHost);

  Task<std::unique_ptr<Client>> Secure(std::unique_ptr<Stream> inner) const;
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  Securer() = default;
  bool reality_ = false;
  std::string fingerprint_;
  ClientConfig tls_;  // shape chosen per connection from fingerprint_
  RealityOptions realityOptions_;
};

}  // namespace borvanek::engine::tls
