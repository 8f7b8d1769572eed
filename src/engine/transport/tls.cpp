#include "engine/transport/tls.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace borvanek::engine::transport {

class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

namespace {

// The ClientHello orders of the browser families, as far as OpenSSL can express them.
struct Shape {
  const char* ciphersuites;  // TLS 1.3
  const char* ciphers;       // TLS 1.2
  const char* groups;
  const char* sigalgs;
};

constexpr Shape kChrome = {
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:"
    "AES256-SHA",
    "X25519:P-256:P-384",
    "ECDSA+SHA256:RSA-PSS+SHA256:RSA+SHA256:ECDSA+SHA384:RSA-PSS+SHA384:RSA+SHA384:"
    "RSA-PSS+SHA512:RSA+SHA512",
};

constexpr Shape kFirefox = {
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
    "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072",
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:RSA-PSS+SHA256:RSA-PSS+SHA384:RSA-PSS+SHA512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA1:RSA+SHA1",
};

constexpr Shape kSafari = {
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA",
    "X25519:P-256:P-384:P-521",
    "ECDSA+SHA256:RSA-PSS+SHA256:RSA+SHA256:ECDSA+SHA384:ECDSA+SHA1:RSA-PSS+SHA384:"
    "RSA-PSS+SHA384:RSA+SHA384:RSA-PSS+SHA512:RSA+SHA512:RSA+SHA1",
};

const Shape* shapeOf(const std::string& fingerprint) {
  if (fingerprint.empty()) return nullptr;
  if (fingerprint == "firefox") return &kFirefox;
  if (fingerprint == "safari" || fingerprint == "ios") return &kSafari;
  if (fingerprint.starts_with("random")) {
    // "random", "randomized", "randomizednoalpn": one of the families, chosen per outbound.
    unsigned char b = 0;
    RAND_bytes(&b, 1);
    const Shape* all[] = {&kChrome, &kFirefox, &kSafari};
    return all[b % 3];
  }
  return &kChrome;  // "chrome", "edge", "android", "360", "qq": Chromium's stack
}

std::string opensslReason() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  ERR_clear_error();
  return reason ? reason : buf;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, std::shared_ptr<TlsContext> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_->get())) {
    if (!ssl_) throw std::runtime_error("tls: " + opensslReason());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty input buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL object owns both from here
    SSL_set_connect_state(ssl_);
  }
  ~TlsStream() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }

  Task<void> Handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      co_await flush();
      if (r == 1) co_return;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (!co_await fill()) throw std::runtime_error("tls: the server closed the connection");
        continue;
      }
      throw std::runtime_error("tls handshake: " + failure(e));
    }
  }

  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    for (;;) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) {
        // One call yields one record (16 KiB at most): take those already here as well, so
        // the layer above gets fewer, larger pieces.
        while (buf.size() - n >= kRecord) {
          if (SSL_pending(ssl_) == 0 && BIO_ctrl_pending(rbio_) == 0) {
            if (inner_->Available() == 0 || !co_await fill()) break;
          }
          size_t m = 0;
          ERR_clear_error();
          if (SSL_read_ex(ssl_, buf.data() + n, buf.size() - n, &m) != 1) {
            ERR_clear_error();  // a pending end or error shows again on the next read
            break;
          }
          n += m;
        }
        co_await flush();  // post-handshake messages the read may have produced
        co_return n;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (e != SSL_ERROR_WANT_READ) throw std::runtime_error("tls: " + failure(e));
      co_await flush();
      // A peer that closes the connection without close_notify has still finished.
      if (!co_await fill()) co_return 0;
    }
  }

  Task<void> Write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return;
    ERR_clear_error();
    size_t n = 0;
    // The output buffer grows as needed, so the whole write is taken at once.
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1 || n != data.size())
      throw std::runtime_error("tls: " + failure(SSL_get_error(ssl_, 0)));
    co_await flush();
  }

  // The end of our side is close_notify followed by the end of the stream below, as a TCP
  // half-close would be. The peer's close_notify is not awaited: reading goes on until the
  // server ends its side.
  Task<void> CloseWrite() override {
    if (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) co_return;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // 0: ours is written, the peer's is still to come
    ERR_clear_error();
    co_await gate_.Enter();
    try {
      co_await drain();
      co_await inner_->CloseWrite();
    } catch (...) {
      gate_.Leave();
      throw;
    }
    gate_.Leave();
  }
  void Close() override { inner_->Close(); }
  size_t Available() override {
    int p = SSL_pending(ssl_);
    if (p > 0) return static_cast<size_t>(p);
    return BIO_ctrl_pending(rbio_) > 0 || inner_->Available() > 0 ? 1 : 0;
  }

 private:
  static constexpr size_t kRecord = 16 * 1024 + 256;

  std::string failure(int e) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return "unexpected end of stream";
    return opensslReason();
  }

  // Moves received bytes into OpenSSL's input; false at the end of the stream below.
  Task<bool> fill() {
    if (in_.empty()) in_.resize(64 * 1024);
    size_t n = co_await inner_->ReadSome(in_);
    if (n == 0) co_return false;
    BIO_write(rbio_, in_.data(), static_cast<int>(n));
    co_return true;
  }

  // Sends what OpenSSL produced. The gate keeps a reader's flush from overlapping a writer's.
  Task<void> flush() {
    if (BIO_ctrl_pending(wbio_) == 0) co_return;
    co_await gate_.Enter();
    try {
      co_await drain();
    } catch (...) {
      gate_.Leave();
      throw;
    }
    gate_.Leave();
  }

  // Writes out OpenSSL's output; the caller holds the gate.
  Task<void> drain() {
    std::vector<std::uint8_t> out(BIO_ctrl_pending(wbio_));
    int n = out.empty() ? 0 : BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    if (n > 0) co_await inner_->Write(std::span<const std::uint8_t>(out.data(), n));
  }

  std::unique_ptr<Stream> inner_;
  std::shared_ptr<TlsContext> ctx_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::vector<std::uint8_t> in_;
  WriteGate gate_;
};

}  // namespace

base::Result<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsOptions& options) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return base::Fail("tls: " + opensslReason());
  auto ctx = std::make_shared<TlsContext>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (options.allowInsecure) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  } else {
    if (SSL_CTX_set_default_verify_paths(raw) != 1)
      return base::Fail("TLS: cannot load the system's certificate roots");
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  }
  if (const Shape* s = shapeOf(options.fingerprint)) {
    // Best effort: a list this OpenSSL cannot take leaves its default in place.
    if (SSL_CTX_set_ciphersuites(raw, s->ciphersuites) != 1 ||
        SSL_CTX_set_cipher_list(raw, s->ciphers) != 1 ||
        SSL_CTX_set1_groups_list(raw, s->groups) != 1 ||
        SSL_CTX_set1_sigalgs_list(raw, s->sigalgs) != 1)
      ERR_clear_error();
  }
  if (!options.alpn.empty()) {
    std::vector<unsigned char> wire;
    for (const auto& p : options.alpn) {
      if (p.empty() || p.size() > 255) continue;
      wire.push_back(static_cast<unsigned char>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    // 0 means success for this one call.
    if (!wire.empty() &&
        SSL_CTX_set_alpn_protos(raw, wire.data(), static_cast<unsigned>(wire.size())) != 0)
      return base::Fail("TLS: cannot set the ALPN list");
  }
  return ctx;
}

Task<std::unique_ptr<Stream>> WrapTLS(std::unique_ptr<Stream> inner,
                                      std::shared_ptr<TlsContext> context,
                                      const TlsOptions& options) {
  auto tls = std::make_unique<TlsStream>(std::move(inner), std::move(context));
  SSL* ssl = tls->ssl();
  // Each setting is checked: a name that silently failed to be set would leave the server's
  // certificate unchecked against it. Failing here fails the connection, with the reason.
  auto require = [](bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("TLS: cannot " + what);
  };
  if (!options.serverName.empty()) {
    asio::error_code ec;
    (void)asio::ip::make_address(options.serverName, ec);
    // SNI carries names only; an address is checked against the certificate's IP entries.
    if (ec) {
      require(SSL_set_tlsext_host_name(ssl, options.serverName.c_str()) == 1,
              "set the server name " + options.serverName);
      if (!options.allowInsecure)
        require(SSL_set1_host(ssl, options.serverName.c_str()) == 1,
                "check the certificate against " + options.serverName);
    } else if (!options.allowInsecure) {
      require(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.serverName.c_str()) == 1,
              "check the certificate against " + options.serverName);
    }
  }
  co_await tls->Handshake();
  co_return std::unique_ptr<Stream>(std::move(tls));
}

}  // namespace borvanek::engine::transport
