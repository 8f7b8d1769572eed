/*
 * Runs the client side of a TLS 1.3 handshake over an inner Stream, then carries application data
 * through it. Handshake creates the Client, arms a watchdog and runs handshake(), which builds a
 * ClientHello from a Shape, reads the server's flight through readHandshakeMessage and readRecord,
 * checks the certificate and signature, and sends the client Finished. rx_ and tx_ are set again
 * at each key change. After that, ReadSome opens records from the in_ buffer and answers
 * post-handshake messages, while writeRaw, Write and CloseWrite go through gate_ one at a time.
 */
#include "engine/tls/client.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

// GCC 12 pairs Asio's coroutine-frame operator new (aligned_new inside) with the frame's sized
// delete as a mismatch once the large handshake coroutine is inlined; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace borvanek::engine::tls {
namespace {

// Owns an EVP_PKEY, so keys are freed on every exit, including the exceptions that fail() throws.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Every handshake failure raised here leaves as HandshakeError. Handshake closes the inner stream
// before passing it on.
[[noreturn]] void fail(const std::string& why) { throw HandshakeError(why); }

// Makes a fresh key for one of four named groups. Any other group gives nullptr, which handshake()
// skips in the first hello and treats as an error after a retry. A known group whose generation
// fails throws instead.
PKey generate(std::uint16_t group) {
  EVP_PKEY* k = nullptr;
  switch (group) {
    case kX25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      break;
    case kSecp256r1:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case kSecp384r1:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case kSecp521r1:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
      break;
    default:
      return nullptr;
  }
  if (!k) fail("key generation failed");
  return PKey(k);
}

// The key share bytes sent in the hello: the 32 raw bytes for X25519, otherwise the EC point
// encoding OpenSSL produces for the key's curve.
Bytes publicShare(EVP_PKEY* k) {
  if (EVP_PKEY_get_id(k) == EVP_PKEY_X25519) {
    Bytes out(32);
    size_t n = out.size();
    if (!EVP_PKEY_get_raw_public_key(k, out.data(), &n)) fail("X25519 public key");
    return out;
  }
  unsigned char* p = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
  if (n == 0) fail("EC public key");
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// Key agreement with the server's share. For EC groups the peer key first copies its curve
// parameters from our own key, so the encoded point is read on our curve.
Bytes agree(EVP_PKEY* mine, ByteView theirs) {
  PKey peer;
  if (EVP_PKEY_get_id(mine) == EVP_PKEY_X25519) {
    if (theirs.size() != 32) fail("bad X25519 share from the server");
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirs.data(), 32));
  } else {
    peer.reset(EVP_PKEY_new());
    if (!peer || !EVP_PKEY_copy_parameters(peer.get(), mine) ||
        !EVP_PKEY_set1_encoded_public_key(peer.get(), theirs.data(), theirs.size()))
      peer.reset();
  }
  if (!peer) fail("bad key share from the server");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  // 128 bytes is more than the secret of any group generate() makes (P-521's is 66 bytes). n is
  // then cut down to the real length.
  Bytes out(128);
  size_t n = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer.get()) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &n) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) fail("key agreement failed");
  out.resize(n);
  // An all-zero X25519 result means a small-order point.
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }))
    fail("bad key share from the server");
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

// Returns an empty string when the chain verifies against `store`, otherwise the reason. Each DER
// must parse and use every byte, the first certificate is the leaf, and the rest go in as
// untrusted intermediates. The name is checked as an IP address when it parses as one, as a host
// name when it is not empty, and not at all when it is empty.
std::string CheckChain(const std::vector<Bytes>& chain, const std::string& name,
                       X509_STORE* store) {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      return "unreadable certificate";
    }
    certs.emplace_back(x);
  }
  if (certs.empty()) return "the server sent no certificate";
  // `rest` only borrows pointers still owned by `certs`, so sk_X509_free frees the stack itself
  // and not the certificates.
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(rest, certs[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::string why;
  if (!ctx || !X509_STORE_CTX_init(ctx, store, certs[0].get(), rest)) {
    why = "certificate check could not start";
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    asio::error_code ec;
    (void)asio::ip::make_address(name, ec);
    if (!ec)
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else if (!name.empty())
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (X509_verify_cert(ctx) != 1)
      why = std::string("certificate rejected: ") +
            X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(rest);
  return why;
}

namespace {

// Checks the CertificateVerify signature with the leaf's key.
std::string verifySignature(ByteView leafDer, std::uint16_t scheme, ByteView signature,
                            ByteView transcriptHash) {
  // An Ed25519 key (REALITY's) is taken straight from the DER; other keys need the full parse.
  PKey ed25519;
  // `leaf` must outlive `key`, because X509_get0_pubkey returns a pointer borrowed from the
  // certificate.
  std::unique_ptr<X509, X509Free> leaf;
  EVP_PKEY* key = nullptr;
  if (auto e = ReadEd25519Certificate(leafDer)) {
    ed25519.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, e->publicKey.data(), 32));
    key = ed25519.get();
  } else {
    const unsigned char* p = leafDer.data();
    leaf.reset(d2i_X509(nullptr, &p, static_cast<long>(leafDer.size())));
    if (!leaf) return "unreadable certificate";
    key = X509_get0_pubkey(leaf.get());
  }
  if (!key) return "certificate without a usable key";
  // The signed content TLS 1.3 defines: 64 spaces, the context string, a zero byte, then the
  // transcript hash. For a SHA-256 transcript that is 64 + 33 + 1 + 32 = 130 bytes.
  Bytes content(64, 0x20);
  for (char ch : std::string_view("TLS 1.3, server CertificateVerify"))
    content.push_back(static_cast<std::uint8_t>(ch));
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());

  const EVP_MD* md = nullptr;
  int keyType = EVP_PKEY_get_base_id(key);
  bool pss = false;
  // The scheme picks the digest and whether PSS padding is used. For 0x0807 md stays null, as
  // Ed25519 verification takes no separate digest.
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      break;
    case 0x0503:
      md = EVP_sha384();
      break;
    case 0x0603:
      md = EVP_sha512();
      break;
    case 0x0804:
    case 0x0809:
      md = EVP_sha256();
      pss = true;
      break;
    case 0x0805:
    case 0x080a:
      md = EVP_sha384();
      pss = true;
      break;
    case 0x0806:
    case 0x080b:
      md = EVP_sha512();
      pss = true;
      break;
    case 0x0807:
      break;
    default:
      return "the server signed with a scheme we did not offer";
  }
  // The key type must match the scheme family: 0x0807 needs Ed25519, the PSS schemes need an RSA
  // or RSA-PSS key, and the 0x0403/0x0503/0x0603 schemes need EC. For example, scheme 0x0804 with
  // an EC leaf is refused before any verification.
  bool fits = scheme == 0x0807 ? keyType == EVP_PKEY_ED25519
              : pss            ? keyType == EVP_PKEY_RSA || keyType == EVP_PKEY_RSA_PSS
                               : keyType == EVP_PKEY_EC;
  if (!fits) return "the signature scheme does not fit the certificate's key";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  // For PSS, the salt is as long as the digest and MGF1 uses the same digest.
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) > 0;
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(),
                              content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? "" : "the server's handshake signature is wrong";
}

// Five bytes: the type, then the version and the length, each high byte first. Callers keep the
// length within 16 bits, and appendPlain does so by splitting.
Bytes recordHeader(ContentType type, std::uint16_t version, size_t length) {
  return {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Plaintext handshake records (the hellos), split at the record size limit.
void appendPlain(Bytes& out, ContentType type, std::uint16_t version, ByteView data) {
  // With the limit written L, data of 2L + 1 bytes becomes records of L, L and 1 bytes. Empty data
  // produces no record at all.
  for (size_t at = 0; at < data.size(); at += kMaxPlaintext) {
    size_t n = std::min(kMaxPlaintext, data.size() - at);
    Bytes h = recordHeader(type, version, n);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
  }
}

// Used only to name alerts in error messages; unlisted codes read as "alert".
const char* alertName(std::uint8_t d) {
  switch (d) {
    case 10:
      return "unexpected_message";
    case 20:
      return "bad_record_mac";
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 47:
      return "illegal_parameter";
    case 50:
      return "decode_error";
    case 51:
      return "decrypt_error";
    case 70:
      return "protocol_version";
    case 71:
      return "insufficient_security";
    case 80:
      return "internal_error";
    case 109:
      return "missing_extension";
    case 110:
      return "unsupported_extension";
    case 112:
      return "unrecognized_name";
    case 116:
      return "certificate_required";
    case 120:
      return "no_application_protocol";
    default:
      return "alert";
  }
}

// Leaves the write gate when the scope ends, also when the write throws, so later writers are not
// locked out.
struct GateGuard {
  transport::WriteGate& g;
  ~GateGuard() { g.Leave(); }
};

}  // namespace

// A verification store with OpenSSL's default certificate locations, freed with X509_STORE_free
// when the last owner lets go.
std::shared_ptr<X509_STORE> SystemRoots() {
  X509_STORE* s = X509_STORE_new();
  if (s) X509_STORE_set_default_paths(s);
  return std::shared_ptr<X509_STORE>(s, X509_STORE_free);
}

Client::~Client() = default;

Task<std::unique_ptr<Client>> Client::Handshake(std::unique_ptr<Stream> inner,
                                                ClientConfig config) {
  std::unique_ptr<Client> c(new Client(std::move(inner)));
  // A watchdog closes the layer below when the server stalls, so a silent peer is a clear
  // failure rather than a hang.
  struct Watch {
    // `done` makes a timer that fires after the handshake a no-op, and `expired` tells the error
    // path that the close came from the timer. The struct is shared so the callback can hold it
    // past this frame.
    bool done = false, expired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(co_await asio::this_coro::executor, config.timeout);
  Stream* raw = c->inner_.get();
  // Closing the inner stream makes the pending read or write fail, which ends handshake() with
  // whatever I/O error that brings.
  timer.async_wait([watch, raw](asio::error_code ec) {
    if (ec || watch->done) return;
    watch->expired = true;
    raw->Close();
  });
  std::exception_ptr error;
  try {
    co_await c->handshake(config);
  } catch (...) {
    error = std::current_exception();
  }
  watch->done = true;
  timer.cancel();
  // On failure the inner stream is always closed. If the watchdog fired, the I/O error it provoked
  // is replaced by a timeout HandshakeError.
  if (error) {
    c->inner_->Close();
    if (watch->expired) throw HandshakeError("the TLS handshake timed out");
    std::rethrow_exception(error);
  }
  co_return c;
}

Task<void> Client::writeRaw(ByteView bytes) {
  co_await gate_.Enter();
  GateGuard guard{gate_};
  co_await inner_->Write(bytes);
}

// Bytes accumulate in in_ between inAt_ and inEnd_. The header is needed first to learn the full
// length, and reading goes on until the header and body are both present. The returned body is a
// view into in_.
Task<Client::Record> Client::readRecord() {
  for (;;) {
    size_t have = inEnd_ - inAt_;
    size_t need = kRecordHeader;
    if (have >= kRecordHeader) {
      size_t len = (size_t{in_[inAt_ + 3]} << 8) | in_[inAt_ + 4];
      if (len > kMaxCiphertext) fail("record too large");
      need += len;
    }
    if (have < need) {
      // Read straight into the buffer, as much as fits: one read usually brings whole
      // records, not a part of one.
      if (in_.empty()) in_.resize(kInBuffer);
      // The buffer is compacted only when the whole record would not fit after inAt_. The unread
      // bytes then move to the front, so the record lands contiguously.
      if (inAt_ > 0 && in_.size() - inAt_ < need) {
        std::memmove(in_.data(), in_.data() + inAt_, have);
        inAt_ = 0;
        inEnd_ = have;
      }
      size_t n = co_await inner_->ReadSome(std::span(in_).subspan(inEnd_));
      // End of stream between records is a clean end; end of stream inside a record is an error.
      if (n == 0) {
        if (have == 0) co_return Record{kEndOfStream, {}};
        fail("the connection ended inside a record");
      }
      inEnd_ += n;
      continue;
    }
    std::uint8_t header[kRecordHeader];
    std::memcpy(header, in_.data() + inAt_, kRecordHeader);
    // The body is opened where it lies; the view stays good until the next read.
    std::span<std::uint8_t> record(in_.data() + inAt_ + kRecordHeader, need - kRecordHeader);
    inAt_ += need;
    // When everything buffered is used up, both indices return to zero, so the next read starts at
    // the front without a memmove.
    if (inAt_ == inEnd_) inAt_ = inEnd_ = 0;
    auto type = static_cast<ContentType>(header[0]);
    if (type == kChangeCipherSpec) {
      // Middlebox compatibility: one byte 0x01, ignored.
      if (record.size() != 1 || record[0] != 1) fail("bad change_cipher_spec record");
      continue;
    }
    // Once rx_ has keys, every record must be application_data on the outside. Open yields the
    // real inner type and the plaintext length, and the view covers only that plaintext.
    if (rx_.Ready()) {
      if (type != kApplicationData) fail("unprotected record after the keys changed");
      auto opened = rx_.Open(ByteView(header, kRecordHeader), record);
      if (!opened) fail("a record failed authentication");
      if (opened->length > kMaxPlaintext) fail("record too large");
      co_return Record{opened->type, ByteView(record.data(), opened->length)};
    }
    if (type != kHandshake && type != kAlert) fail("unexpected record before the keys");
    // Alerts pass through for the caller to report. An empty handshake record is refused.
    if (record.empty() && type == kHandshake) fail("empty handshake record");
    co_return Record{type, ByteView(record)};
  }
}

// Handshake messages may span records or share one, so hs_ gathers bytes across records. A message
// is a type byte, a 24-bit length and its body. It is returned whole with its header, and any
// bytes after it stay for the next call.
Task<Bytes> Client::readHandshakeMessage() {
  for (;;) {
    if (hs_.size() >= 4) {
      size_t len = (size_t{hs_[1]} << 16) | (size_t{hs_[2]} << 8) | hs_[3];
      // The cap is 1 << 18 = 262144 bytes, which bounds how much hs_ will wait for, for example
      // for a certificate chain.
      if (len > (1u << 18)) fail("handshake message too large");
      if (hs_.size() >= 4 + len) {
        Bytes m(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        co_return m;
      }
    }
    Record r = co_await readRecord();
    if (r.type == kEndOfStream) fail("the server closed the connection during the handshake");
    if (r.type == kAlert) {
      // The second byte of an alert is its description, which names the refusal.
      if (r.data.size() >= 2)
        fail(std::string("the server refused the handshake (") + alertName(r.data[1]) + ")");
      fail("malformed alert");
    }
    if (r.type != kHandshake) fail("unexpected record during the handshake");
    hs_.insert(hs_.end(), r.data.begin(), r.data.end());
  }
}

// Best effort: any error while sending is swallowed, so the failure that caused the alert is the
// one thrown. The first byte 2 is the fatal level. The alert is sealed once tx_ has keys and sent
// as a plain record otherwise.
Task<void> Client::sendAlert(std::uint8_t description) {
  try {
    std::uint8_t alert[2] = {2, description};
    Bytes out;
    if (tx_.Ready())
      tx_.Seal(kAlert, alert, out);
    else
      appendPlain(out, kAlert, 0x0303, alert);
    co_await writeRaw(out);
  } catch (const std::exception&) {
  }
}

Task<void> Client::handshake(ClientConfig& config) {
  const Shape& shape = config.shape;
  HelloParams p;
  RAND_bytes(p.random.data(), static_cast<int>(p.random.size()));
  p.sessionId.resize(32);
  // With sealHello the session ID starts as 32 zero bytes. The seal writes its own ID, which is
  // copied back below so the echo check compares what was really sent.
  if (!config.sealHello) RAND_bytes(p.sessionId.data(), 32);
  asio::error_code ipErr;
  (void)asio::ip::make_address(config.serverName, ipErr);
  if (ipErr) p.serverName = config.serverName;  // SNI carries names only
  p.alpn = config.alpn.empty() ? shape.alpn : config.alpn;
  p.grease = RandomGrease();
  std::vector<std::pair<std::uint16_t, PKey>> keys;
  // Shares follow the shape's order. The GREASE entry gets a single zero byte and no private key,
  // and groups generate() does not know are left out without error.
  for (auto g : shape.keyShares) {
    if (g == kGrease) {
      p.keyShares.push_back({kGrease, Bytes{0}});
      continue;
    }
    PKey k = generate(g);
    if (!k) continue;
    p.keyShares.push_back({g, publicShare(k.get())});
    keys.emplace_back(g, std::move(k));
  }
  if (keys.empty()) fail("the fingerprint offers no usable key share");

  Bytes hello = BuildClientHello(shape, p);
  if (config.sealHello) {
    EVP_PKEY* x = nullptr;
    for (auto& [g, k] : keys)
      if (g == kX25519) x = k.get();
    if (!x) fail("REALITY needs an X25519 key share");
    // sealHello gets the built hello and our X25519 key and may rewrite the hello. Whatever then
    // sits at kSessionIdOffset is the ID the server must echo.
    config.sealHello(hello, x);
    std::copy(hello.begin() + kSessionIdOffset, hello.begin() + kSessionIdOffset + 32,
              p.sessionId.begin());
  }
  Transcript transcript;
  transcript.Add(hello);
  Bytes out;
  // The hello is already in the transcript. Only this first hello uses the shape's record version;
  // the retry uses 0x0303.
  appendPlain(out, kHandshake, shape.recordVersion, hello);
  co_await writeRaw(out);

  auto offered = [&](std::uint16_t suite) {
    return std::find(shape.ciphers.begin(), shape.ciphers.end(), suite) != shape.ciphers.end();
  };
  Bytes shMsg = co_await readHandshakeMessage();
  if (shMsg[0] != kServerHello) fail("the server did not answer with a ServerHello");
  auto sh = ParseServerHello(ByteView(shMsg).subspan(4));
  if (!sh) fail(sh.error().message);
  // A ServerHello parsed with version 0 that is not a retry raises Tls12OnlyError, a type apart
  // from HandshakeError that callers can tell from other failures.
  if (sh->version == 0 && !sh->retry) throw Tls12OnlyError();
  if (sh->version != 0x0304) fail("the server chose a version we did not offer");
  if (!IsTls13Suite(sh->suite) || !offered(sh->suite))
    fail("the server chose a cipher suite we did not offer");
  if (sh->sessionId != p.sessionId) fail("the server did not echo our session ID");
  suite_ = static_cast<Suite>(sh->suite);
  const EVP_MD* md = SuiteHash(suite_);
  // The transcript hash can start only once the suite is known, since the suite chooses the hash.
  transcript.Start(md);

  if (sh->retry) {
    // HelloRetryRequest: one more hello with a share of the group the server asked for.
    if (config.sealHello) fail("the REALITY server asked for a second hello");
    std::uint16_t g = sh->group;
    bool inGroups = std::find(shape.groups.begin(), shape.groups.end(), g) != shape.groups.end();
    bool sent = std::any_of(keys.begin(), keys.end(), [&](auto& k) { return k.first == g; });
    // The requested group must be listed in the shape, must not be one already sent, and must not
    // be 0.
    if (!inGroups || sent || g == 0) fail("the server asked for a key share it cannot use");
    PKey k = generate(g);
    if (!k) fail("the server asked for an unsupported group");
    // The transcript restarts before the HelloRetryRequest is added, then goes on with the second
    // hello.
    transcript.RestartAfterRetry();
    transcript.Add(shMsg);
    p.keyShares = {{g, publicShare(k.get())}};
    keys.clear();
    keys.emplace_back(g, std::move(k));
    p.cookie = sh->cookie;
    Bytes hello2 = BuildClientHello(shape, p);
    transcript.Add(hello2);
    // A change_cipher_spec record is sent ahead of the second hello.
    Bytes out2 = {kChangeCipherSpec, 3, 3, 0, 1, 1};
    appendPlain(out2, kHandshake, 0x0303, hello2);
    co_await writeRaw(out2);
    std::uint16_t firstSuite = sh->suite;
    shMsg = co_await readHandshakeMessage();
    if (shMsg[0] != kServerHello) fail("the server did not answer with a ServerHello");
    sh = ParseServerHello(ByteView(shMsg).subspan(4));
    if (!sh) fail(sh.error().message);
    if (sh->retry) fail("the server asked for a second retry");
    // The second ServerHello must keep the version and suite and echo the same session ID.
    if (sh->version != 0x0304 || sh->suite != firstSuite || sh->sessionId != p.sessionId)
      fail("the server changed its choice after the retry");
  }
  transcript.Add(shMsg);
  EVP_PKEY* mine = nullptr;
  // Our private key is the one for the group the ServerHello names. After a retry only the retry's
  // key is left in `keys`.
  for (auto& [g, k] : keys)
    if (g == sh->group) mine = k.get();
  if (!mine) fail("the server answered a key share we did not send");
  Bytes shared = agree(mine, sh->keyExchange);
  Secrets secrets;
  DeriveHandshakeSecrets(md, {}, shared, transcript.Current(), secrets);
  // From here every server record is opened with the server handshake keys, while tx_ stays
  // unkeyed until our flight.
  rx_.Init(suite_, secrets.serverHandshake);

  Bytes msg = co_await readHandshakeMessage();
  if (msg[0] != kEncryptedExtensions) fail("expected EncryptedExtensions");
  auto ee = ParseEncryptedExtensions(ByteView(msg).subspan(4));
  if (!ee) fail(ee.error().message);
  // The server may choose no protocol. If it chooses one, it must be in p.alpn.
  if (!ee->alpn.empty() && std::find(p.alpn.begin(), p.alpn.end(), ee->alpn) == p.alpn.end())
    fail("the server chose an application protocol we did not offer");
  alpn_ = ee->alpn;
  transcript.Add(msg);

  msg = co_await readHandshakeMessage();
  bool certRequested = false;
  Bytes certContext;
  if (msg[0] == kCertificateRequest) {
    certRequested = true;
    ByteView body = ByteView(msg).subspan(4);
    // The body begins with a one-byte context length and the context itself. For example, a body
    // of {2, a, b, …} gives the context {a, b}, which our empty Certificate echoes.
    if (body.empty() || body.size() < 1u + body[0]) fail("malformed CertificateRequest");
    certContext.assign(body.begin() + 1, body.begin() + 1 + body[0]);
    transcript.Add(msg);
    msg = co_await readHandshakeMessage();
  }
  Bytes certBody;
  if (msg[0] == kCertificate) {
    certBody.assign(msg.begin() + 4, msg.end());
  } else if (msg[0] == kCompressedCertificate) {
    // Decompressed with the algorithms the shape offers. The transcript gets the message as
    // received (msg), not the decompressed body.
    auto body = DecompressCertificate(ByteView(msg).subspan(4), shape.certCompression);
    if (!body) fail(body.error().message);
    certBody = std::move(*body);
  } else {
    fail("expected the server's certificate");
  }
  auto cert = ParseCertificate(certBody);
  if (!cert) fail(cert.error().message);
  if (cert->chain.empty()) fail("the server sent no certificate");
  transcript.Add(msg);
  std::string why;
  // A checkChain callback replaces the standard check. Otherwise, unless allowInsecure is set, the
  // chain is verified against config.roots or the system roots for serverName. A rejection sends
  // alert 42 before throwing.
  if (config.checkChain) {
    why = config.checkChain(cert->chain);
  } else if (!config.allowInsecure) {
    auto roots = config.roots ? config.roots : SystemRoots();
    why = CheckChain(cert->chain, config.serverName, roots.get());
  }
  if (!why.empty()) {
    co_await sendAlert(42);
    fail(why);
  }

  msg = co_await readHandshakeMessage();
  if (msg[0] != kCertificateVerify) fail("expected CertificateVerify");
  auto cv = ParseCertificateVerify(ByteView(msg).subspan(4));
  if (!cv) fail(cv.error().message);
  // A browser takes only the schemes it offered. REALITY's server signs with its Ed25519 key
  // whatever the hello said (its own clients accept every scheme they can check), so there
  // the proof of the certificate stands in.
  if (!config.checkChain &&
      std::find(shape.sigAlgs.begin(), shape.sigAlgs.end(), cv->scheme) == shape.sigAlgs.end())
    fail("the server signed with a scheme we did not offer");
  // The signature covers the transcript up to the Certificate, so CertificateVerify is added only
  // afterwards.
  why = verifySignature(cert->chain[0], cv->scheme, cv->signature, transcript.Current());
  if (!why.empty()) {
    co_await sendAlert(51);
    fail(why);
  }
  transcript.Add(msg);

  msg = co_await readHandshakeMessage();
  if (msg[0] != kFinished) fail("expected the server's Finished");
  // The Finished MAC is taken over the transcript through CertificateVerify. Its length must equal
  // the hash size, and CRYPTO_memcmp compares it in constant time.
  Bytes expect = FinishedMac(md, secrets.serverHandshake, transcript.Current());
  if (msg.size() != 4 + expect.size() ||
      CRYPTO_memcmp(msg.data() + 4, expect.data(), expect.size()) != 0)
    fail("the server's Finished is wrong");
  transcript.Add(msg);
  Bytes finishedHash = transcript.Current();
  // The application secrets come from the transcript through the server's Finished, before any of
  // our messages are added.
  DeriveApplicationSecrets(md, secrets, finishedHash, secrets);
  // Bytes left in hs_ now would belong to a record protected by handshake keys that are about to
  // be replaced.
  if (!hs_.empty()) fail("handshake data after the server's Finished");

  // Our flight: change_cipher_spec (as browsers send it), an empty Certificate when asked,
  // and Finished.
  Bytes flight = {kChangeCipherSpec, 3, 3, 0, 1, 1};
  // tx_ gets the client handshake key only now, after the plain change_cipher_spec bytes are
  // already in `flight`.
  tx_.Init(suite_, secrets.clientHandshake);
  if (certRequested) {
    Bytes empty = {kCertificate, 0, 0, 0};
    empty.push_back(static_cast<std::uint8_t>(certContext.size()));
    empty.insert(empty.end(), certContext.begin(), certContext.end());
    // The header's length bytes, zero at first, are then set from the size of the finished body.
    Put24(empty, 0);
    std::uint32_t len = static_cast<std::uint32_t>(empty.size() - 4);
    empty[1] = static_cast<std::uint8_t>(len >> 16);
    empty[2] = static_cast<std::uint8_t>(len >> 8);
    empty[3] = static_cast<std::uint8_t>(len);
    transcript.Add(empty);
    tx_.Seal(kHandshake, empty, flight);
  }
  // The length fits in the last header byte because the MAC is exactly the hash size.
  Bytes fin = {kFinished, 0, 0, static_cast<std::uint8_t>(EVP_MD_get_size(md))};
  Bytes mac = FinishedMac(md, secrets.clientHandshake, transcript.Current());
  fin.insert(fin.end(), mac.begin(), mac.end());
  tx_.Seal(kHandshake, fin, flight);
  co_await writeRaw(flight);
  // Both directions switch to application keys once the flight is written. The secrets are kept
  // for KeyUpdate.
  rx_.Init(suite_, secrets.serverApplication);
  tx_.Init(suite_, secrets.clientApplication);
  rxSecret_ = secrets.serverApplication;
  txSecret_ = secrets.clientApplication;
}

// `m` is one whole message with its four-byte header. Replies are appended sealed to `reply` for
// the caller to send.
void Client::handlePostHandshake(ByteView m, Bytes& reply) {
  switch (m[0]) {
    case kNewSessionTicket:
      return;  // no resumption: every connection is a full handshake, as a fresh browser's
    case kKeyUpdate: {
      // A KeyUpdate is the header plus one byte: 0 asks for nothing, 1 asks us to update too.
      if (m.size() != 5 || m[4] > 1) fail("malformed KeyUpdate");
      const EVP_MD* md = SuiteHash(suite_);
      size_t n = static_cast<size_t>(EVP_MD_get_size(md));
      // The next receive secret is derived from the current one with the "traffic upd" label, at
      // the hash's length.
      rxSecret_ = HkdfExpandLabel(md, rxSecret_, "traffic upd", {}, n);
      rx_.Init(suite_, rxSecret_);
      if (m[4] == 1) {
        // Our reply is sealed with the old sending key, and only then does tx_ move to the next
        // secret. In the other order the peer could not read our KeyUpdate.
        std::uint8_t ours[5] = {kKeyUpdate, 0, 0, 1, 0};
        tx_.Seal(kHandshake, ours, reply);
        txSecret_ = HkdfExpandLabel(md, txSecret_, "traffic upd", {}, n);
        tx_.Init(suite_, txSecret_);
      }
      return;
    }
    default:
      fail("unexpected handshake message after the handshake");
  }
}

// Leftover plaintext is served first. Otherwise records are read until data arrives, handling
// alerts and post-handshake messages on the way. A return of 0 means the server's side has ended,
// and any other record type throws.
Task<size_t> Client::ReadSome(std::span<std::uint8_t> buf) {
  size_t n = 0;
  while (n == 0) {
    if (plainAt_ < plain_.size()) {
      size_t k = std::min(buf.size(), plain_.size() - plainAt_);
      std::memcpy(buf.data(), plain_.data() + plainAt_, k);
      plainAt_ += k;
      n = k;
      break;
    }
    if (peerClosed_) co_return 0;
    Record r = co_await readRecord();
    switch (r.type) {
      case kEndOfStream:
        peerClosed_ = true;  // the connection ended without close_notify: still finished
        co_return 0;
      case kApplicationData:
        plain_ = r.data;
        plainAt_ = 0;
        break;
      case kAlert:
        if (r.data.size() != 2) fail("malformed alert");
        if (r.data[1] == 0) {
          peerClosed_ = true;
          co_return 0;
        }
        fail(std::string("the server sent the alert ") + alertName(r.data[1]));
      case kHandshake: {
        hs_.insert(hs_.end(), r.data.begin(), r.data.end());
        Bytes reply;
        while (hs_.size() >= 4) {
          size_t len = (size_t{hs_[1]} << 16) | (size_t{hs_[2]} << 8) | hs_[3];
          // Post-handshake messages are capped at 1 << 16 = 65536 bytes, below the limit used
          // during the handshake.
          if (len > (1u << 16)) fail("handshake message too large");
          if (hs_.size() < 4 + len) break;
          Bytes m(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
          hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
          handlePostHandshake(m, reply);
        }
        // After our close_notify nothing more may be sent; a key update goes unanswered.
        if (!reply.empty() && !writeClosed_) co_await writeRaw(reply);
        break;
      }
      default:
        fail("unexpected record type");
    }
  }
  // Take further records that are already here, so the other side gets larger writes.
  while (n < buf.size() && !singleRecord_) {
    if (plainAt_ < plain_.size()) {
      size_t k = std::min(buf.size() - n, plain_.size() - plainAt_);
      std::memcpy(buf.data() + n, plain_.data() + plainAt_, k);
      plainAt_ += k;
      n += k;
      continue;
    }
    size_t have = inEnd_ - inAt_;
    // The outer header is peeked without being consumed.
    if (have < kRecordHeader || in_[inAt_] != kApplicationData) break;
    size_t len = (size_t{in_[inAt_ + 3]} << 8) | in_[inAt_ + 4];
    if (have < kRecordHeader + len) break;
    Record r = co_await readRecord();
    // The outer type can hide an alert or a handshake message. Handshake bytes are queued in hs_
    // for the next call, close_notify sets peerClosed_, and any other alert throws.
    if (r.type != kApplicationData) {
      // Not data after all (an alert or a ticket): keep it for the next read.
      if (r.type == kHandshake) hs_.insert(hs_.end(), r.data.begin(), r.data.end());
      if (r.type == kAlert) {
        peerClosed_ = r.data.size() == 2 && r.data[1] == 0;
        if (!peerClosed_) fail("the server sent an alert");
      }
      break;
    }
    plain_ = r.data;
    plainAt_ = 0;
  }
  co_return n;
}

// Splits the data into chunks of at most kMaxPlaintext, seals each as its own record into one
// buffer, and writes that buffer once while holding gate_, so other writers cannot interleave
// records. With empty data no record is sealed and an empty buffer is written.
Task<void> Client::Write(std::span<const std::uint8_t> data) {
  if (writeClosed_) throw std::runtime_error("tls: write after the end of our side");
  Bytes out;
  // Each record costs a header, a tag and one inner content-type byte. One record more than the
  // number of full chunks covers the remainder.
  out.reserve(data.size() + (data.size() / kMaxPlaintext + 1) * (kRecordHeader + kTagSize + 1));
  co_await gate_.Enter();
  GateGuard guard{gate_};
  for (size_t at = 0; at < data.size(); at += kMaxPlaintext)
    tx_.Seal(kApplicationData, data.subspan(at, std::min(kMaxPlaintext, data.size() - at)), out);
  co_await inner_->Write(out);
}

// The end of our side: close_notify, then the end of the stream below, as a TCP half-close
// would be. Reading goes on until the server ends its side.
Task<void> Client::CloseWrite() {
  // A second call returns at once, so close_notify is sent at most once.
  if (writeClosed_) co_return;
  writeClosed_ = true;
  const std::uint8_t closeNotify[2] = {1, 0};
  Bytes out;
  co_await gate_.Enter();
  GateGuard guard{gate_};
  tx_.Seal(kAlert, closeNotify, out);
  co_await inner_->Write(out);
  co_await inner_->CloseWrite();
}

// Closes only the stream below, with no alert.
void Client::Close() { inner_->Close(); }

// Gives the count of decrypted bytes waiting, or 1 when encrypted bytes are buffered (their
// plaintext size is unknown until opened), or else whatever the stream below reports.
size_t Client::Available() {
  if (plainAt_ < plain_.size()) return plain_.size() - plainAt_;
  return inEnd_ > inAt_ ? 1 : inner_->Available();
}

// Hands over the bytes read from the stream below but not yet taken as records, still in wire
// form, and empties the buffer.
Bytes Client::TakeBuffered() {
  Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(inAt_),
          in_.begin() + static_cast<std::ptrdiff_t>(inEnd_));
  inAt_ = inEnd_ = 0;
  return b;
}

}  // namespace borvanek::engine::tls
