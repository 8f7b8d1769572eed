/*
 * Builds the REALITY client on top of the ordinary TLS client. The session ID gets sealed with a
 * key from an X25519 agreement with the server's static key, and the leaf certificate the server
 * sends is checked as proof. RealityHandshake does this by giving Client::Handshake two callbacks
 * that share the derived key: sealHello writes it, and checkChain reads it later. When the proof
 * is missing but the site's own chain checks out, the connection is spent on a browser-like visit
 * and then abandoned. The visit uses a hand-built HTTP/1.1 or HTTP/2 request and a reader that
 * acknowledges HTTP/2 SETTINGS.
 */
#include "engine/tls/reality.h"

#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace borvanek::engine::tls {

// Layout: bytes 0-2 are the version, byte 3 is zero, and bytes 4-7 are the time big-endian, so
// 0x01020304 gives 01 02 03 04. Bytes 8-15 hold the short ID, zero-padded, and any bytes past the
// eighth are dropped.
std::array<std::uint8_t, 16> RealityPlainSessionId(std::uint32_t unixTime,
                                                   const std::vector<std::uint8_t>& shortId) {
  std::array<std::uint8_t, 16> p{};
  p[0] = kRealityVersion[0];
  p[1] = kRealityVersion[1];
  p[2] = kRealityVersion[2];
  p[3] = 0;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(unixTime >> (24 - 8 * i));
  for (size_t i = 0; i < shortId.size() && i < 8; ++i) p[8 + i] = shortId[i];
  return p;
}

// ours must hold our private X25519 key. An all-zero agreement is rejected because any peer key
// yielding it would make the key independent of our secret.
Bytes RealityAuthKey(EVP_PKEY* ours, ByteView serverPublicKey, ByteView helloRandom) {
  if (serverPublicKey.size() != 32 || helloRandom.size() != 32)
    throw HandshakeError("REALITY: bad key length");
  EVP_PKEY* peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverPublicKey.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
  Bytes shared(32);
  size_t n = shared.size();
  bool ok = peer && ctx && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_derive_set_peer(ctx, peer) > 0 && EVP_PKEY_derive(ctx, shared.data(), &n) > 0;
  // Both are freed before ok is checked, so no failure path leaks; OpenSSL's free functions accept
  // null.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok || n != 32 ||
      std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; }))
    throw HandshakeError("REALITY: the public key is not a usable X25519 key");
  // HKDF-SHA256 (extract and expand) to 32 bytes.
  Bytes prk = HkdfExtract(EVP_sha256(), helloRandom.subspan(0, 20), shared);
  Bytes info = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
  Bytes key = Hmac(EVP_sha256(), prk, info);
  key.resize(32);
  return key;
}

// hello must still carry a zeroed 32-byte session ID when this runs, because the whole hello,
// zeros included, is the additional data. The server can only recompute it by zeroing the same
// bytes.
void RealitySeal(Bytes& hello, ByteView authKey, const std::array<std::uint8_t, 16>& plain) {
  if (hello.size() < kSessionIdOffset + 32 || hello[kSessionIdOffset - 1] != 32)
    throw HandshakeError("REALITY: the hello has no 32-byte session ID");
  // Offset 26 skips the 4-byte header, the 2-byte version and the random's first 20 bytes, so the
  // nonce is the random's last 12 bytes.
  const std::uint8_t* nonce = hello.data() + 4 + 2 + 20;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t out[32];
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, authKey.data(), nonce) &&
            EVP_EncryptUpdate(ctx, nullptr, &n, hello.data(), static_cast<int>(hello.size())) &&
            EVP_EncryptUpdate(ctx, out, &n, plain.data(), 16) &&
            EVP_EncryptFinal_ex(ctx, out + n, &n) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + 16);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw HandshakeError("REALITY: sealing failed");
  // 16 bytes of ciphertext plus the 16-byte tag exactly fill the 32-byte session ID. The write
  // happens after the additional data was consumed.
  std::memcpy(hello.data() + kSessionIdOffset, out, 32);
}

bool RealityCertificateProves(ByteView leafDer, ByteView authKey) {
  auto cert = ReadEd25519Certificate(leafDer);
  if (!cert) return false;
  // HMAC-SHA512 is 64 bytes, so any other signature length fails. The comparison runs in constant
  // time.
  Bytes mac = Hmac(EVP_sha512(), authKey, cert->publicKey);
  return cert->signature.size() == mac.size() &&
         CRYPTO_memcmp(cert->signature.data(), mac.data(), mac.size()) == 0;
}

namespace {

// HPACK integer encoding: values below the prefix maximum fit in the first byte, and the rest
// follow in 7-bit groups, low first. With prefix 7 and v=200, the output is first|127, then 73.
void hpackInt(Bytes& out, std::uint8_t first, int prefix, size_t v) {
  size_t max = (1u << prefix) - 1;
  if (v < max) {
    out.push_back(static_cast<std::uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<std::uint8_t>(v % 128 + 128));
    v /= 128;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Length uses a 7-bit prefix with the Huffman bit clear, so the string is sent raw.
void hpackString(Bytes& out, std::string_view s) {
  hpackInt(out, 0, 7, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Writes the 9-byte HTTP/2 frame header (24-bit length, type, flags, 32-bit stream) and then the
// payload.
void h2Frame(Bytes& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
             ByteView payload) {
  Put24(out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(type);
  out.push_back(flags);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(stream >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
}

const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// The first request of a browser's visit to the site, over HTTP/2 or HTTP/1.1.
Bytes decoyRequest(const std::string& host, const std::string& path, bool h2) {
  // Both request forms send these headers in this order, after the pseudo-headers or Host.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"sec-ch-ua", "\"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\""},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"Windows\""},
      {"upgrade-insecure-requests", "1"},
      {"user-agent", kUserAgent},
      {"accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
       "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
      {"sec-fetch-site", "none"},
      {"sec-fetch-mode", "navigate"},
      {"sec-fetch-user", "?1"},
      {"sec-fetch-dest", "document"},
      {"accept-encoding", "gzip, deflate, br"},
      {"accept-language", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"},
  };
  Bytes out;
  if (!h2) {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n";
    for (auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    r += "\r\n";
    return Bytes(r.begin(), r.end());
  }
  // The HTTP/2 client connection preface must precede every frame.
  for (char ch : std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"))
    out.push_back(static_cast<std::uint8_t>(ch));
  // Chrome's SETTINGS and connection window.
  Bytes settings;
  // SETTINGS ids 1, 2, 4 and 6 are header table size, enable push, initial window size and max
  // header list size.
  for (auto [id, v] :
       {std::pair<std::uint16_t, std::uint32_t>{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}}) {
    Put16(settings, id);
    for (int i = 3; i >= 0; --i) settings.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  h2Frame(out, 4, 0, 0, settings);
  // A WINDOW_UPDATE on stream 0 enlarges the connection-level window.
  Bytes window = {0x00, 0xef, 0x00, 0x01};
  h2Frame(out, 8, 0, 0, window);
  Bytes block;
  // 0x82 and 0x87 are fully indexed static-table entries; 0x01 and 0x04 are literals without
  // indexing that reuse a static name.
  block.push_back(0x82);  // :method GET
  block.push_back(0x01);  // :authority (literal, indexed name 1)
  hpackString(block, host);
  block.push_back(0x87);  // :scheme https
  block.push_back(0x04);  // :path (literal, indexed name 4)
  hpackString(block, path);
  for (auto& [k, v] : headers) {
    // Literal without indexing, with a new name: both the name and the value follow as strings.
    block.push_back(0x00);
    hpackString(block, k);
    hpackString(block, v);
  }
  h2Frame(out, 1, 0x05, 1, block);  // END_STREAM | END_HEADERS
  return out;
}

// Reads what the site sends for a while, answering its SETTINGS as a browser would.
Task<void> browse(Client& c, bool h2, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, limit);
  // The timer closes the client after limit, so the pending read fails and the loop ends. state
  // stops a close once browsing has already finished.
  timer.async_wait([state, &c](asio::error_code ec) {
    if (!ec && !*state) c.Close();
  });
  Bytes frames;
  std::vector<std::uint8_t> buf(16384);
  try {
    for (;;) {
      size_t n = co_await c.ReadSome(buf);
      if (n == 0) break;
      if (!h2) continue;
      frames.insert(frames.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // Only complete frames are consumed; a partial one waits for more bytes. A SETTINGS frame
      // without the ACK flag is answered with an empty ACK, as a browser would.
      while (frames.size() >= 9) {
        size_t len = (size_t{frames[0]} << 16) | (size_t{frames[1]} << 8) | frames[2];
        if (frames.size() < 9 + len) break;
        if (frames[3] == 4 && (frames[4] & 1) == 0) {
          Bytes ack;
          h2Frame(ack, 4, 1, 0, {});
          co_await c.Write(ack);
        }
        frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(9 + len));
      }
    }
  } catch (const std::exception&) {
  }
  *state = true;
  timer.cancel();
}

}  // namespace

// sealHello runs while the hello is built and fills authKey; checkChain runs later and reads it,
// so the two share it through shared_ptr. verified tells the coroutine afterwards which path the
// check took.
Task<std::unique_ptr<Client>> RealityHandshake(std::unique_ptr<Stream> inner,
                                               const RealityOptions& options) {
  ClientConfig config;
  config.serverName = options.serverName;
  config.shape = ShapeFor(options.fingerprint.empty() ? "chrome" : options.fingerprint);
  config.timeout = options.timeout;
  auto authKey = std::make_shared<Bytes>();
  auto verified = std::make_shared<bool>(false);
  std::array<std::uint8_t, 32> pub = options.publicKey;
  std::vector<std::uint8_t> shortId = options.shortId;
  config.sealHello = [authKey, pub, shortId](Bytes& hello, EVP_PKEY* x25519) {
    // Offset 6 skips the 4-byte header and the 2-byte version, reaching the random.
    ByteView random(hello.data() + 6, 32);
    *authKey = RealityAuthKey(x25519, pub, random);
    RealitySeal(hello, *authKey,
                RealityPlainSessionId(static_cast<std::uint32_t>(std::time(nullptr)), shortId));
  };
  auto roots = options.roots ? options.roots : SystemRoots();
  std::string name = options.serverName;
  config.checkChain = [authKey, verified, roots, name](const std::vector<Bytes>& chain) {
    if (RealityCertificateProves(chain[0], *authKey)) {
      *verified = true;
      return std::string();
    }
    // Not the server's proof. A chain the site really owns means we reached the site itself;
    // anything else is an ordinary certificate failure.
    std::string why = CheckChain(chain, name, roots.get());
    return why.empty() ? std::string() : "REALITY: " + why;
  };
  auto client = co_await Client::Handshake(std::move(inner), std::move(config));
  if (*verified) co_return client;
  // We are talking to the real site: look like a visitor, then give up.
  bool h2 = client->Alpn() == "h2";
  // A spiderX that does not start with '/' falls back to "/".
  std::string path = options.spiderX.empty() || options.spiderX[0] != '/' ? "/" : options.spiderX;
  try {
    co_await client->Write(decoyRequest(options.serverName, path, h2));
    co_await browse(*client, h2, options.decoyTime);
  } catch (const std::exception&) {
  }
  // Even a successful visit ends here, closing the connection and throwing, so the caller never
  // gets a client when the proof is missing.
  client->Close();
  throw RealityError(
      "REALITY: the server answered with the real site's certificate (wrong public key or short "
      "ID, or the connection was redirected); no data was sent");
}

}  // namespace borvanek::engine::tls
