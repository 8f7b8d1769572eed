/*
 * Turns outbound settings into a Securer that secures each new connection. ForTls and ForReality
 * both check the fingerprint word, defaulting to "chrome", and fill only their own part: a
 * ClientConfig for TLS, or RealityOptions with the reality_ flag set. Secure is then called once
 * per connection and runs whichever handshake was chosen, so one Securer serves every connection
 * of its outbound.
 */
#include "engine/tls/security.h"

namespace borvanek::engine::tls {

base::Result<std::unique_ptr<Securer>> Securer::ForTls(const config::TlsSettings& tls,
                                                       const std::string& serverHost) {
  // Refused here, while the settings load, rather than at the first connection.
  if (!tls.echConfigList.empty())
    return base::Fail("TLS: encrypted client hello (\"echConfigList\") is not supported");
  std::string fp = tls.fingerprint.empty() ? "chrome" : tls.fingerprint;
  if (!IsFingerprintWord(fp)) return base::Fail("TLS: unknown fingerprint \"" + fp + "\"");
  std::unique_ptr<Securer> s(new Securer);
  s->fingerprint_ = fp;
  // An empty serverName falls back to the outbound's address, so SNI and certificate checks use
  // that host.
  s->tls_.serverName = tls.serverName.empty() ? serverHost : tls.serverName;
  s->tls_.alpn = tls.alpn;
  s->tls_.allowInsecure = tls.allowInsecure;
  // With allowInsecure set, roots stay empty and no chain is loaded.
  if (!tls.allowInsecure) s->tls_.roots = SystemRoots();
  return s;
}

base::Result<std::unique_ptr<Securer>> Securer::ForReality(const config::RealitySettings& r,
                                                           const std::string& serverHost) {
  std::string fp = r.fingerprint.empty() ? "chrome" : r.fingerprint;
  if (!IsFingerprintWord(fp)) return base::Fail("REALITY: unknown fingerprint \"" + fp + "\"");
  std::unique_ptr<Securer> s(new Securer);
  s->reality_ = true;
  s->fingerprint_ = fp;
  s->realityOptions_.serverName = r.serverName.empty() ? serverHost : r.serverName;
  s->realityOptions_.publicKey = r.publicKey;
  s->realityOptions_.shortId = r.shortId;
  s->realityOptions_.spiderX = r.spiderX;
  s->realityOptions_.fingerprint = fp;
  // REALITY always loads the system roots; the settings offer no switch to skip them.
  s->realityOptions_.roots = SystemRoots();
  return s;
}

Task<std::unique_ptr<Client>> Securer::Secure(std::unique_ptr<Stream> inner) const {
  if (reality_) co_return co_await RealityHandshake(std::move(inner), realityOptions_);
  // Works on a copy of tls_, so the const Securer is never changed and each connection gets its
  // own shape.
  ClientConfig c = tls_;
  c.shape = ShapeFor(fingerprint_);  // "random" and "randomized" change per connection
  co_return co_await Client::Handshake(std::move(inner), std::move(c));
}

}  // namespace borvanek::engine::tls
