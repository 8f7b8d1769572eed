// The TLS client's pieces on their own: key schedule, record protection, the browser-shaped
// hellos and the message parsers (the exchanges with real servers are in tls_peers_test.cpp).
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <set>

#include "engine/tls/client.h"
#include "engine/tls/crypto.h"
#include "engine/tls/messages.h"
#include "engine/tls/security.h"
#include "engine/tls/shape.h"
#include "engine/tls/testhello.h"
#include "testsupport/certificate.h"

namespace borvanek::engine::tls {
namespace {

using namespace testing;

Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// NIST ACVP TLS 1.3 KDF vector (TLS-v1.3-KDF-RFC8446, SHA2-256, PSK-DHE): the transcript is
// the client random, then the server random, then the server Finished random.
TEST(KeySchedule, MatchesAcvpVector) {
  const EVP_MD* md = EVP_sha256();
  Bytes psk = hex("56288B726C73829F7A3E47B103837C8139ACF552E7530C7A710B35ED41191698");
  Bytes dhe = hex("EFFE9EC26AA29FD750DFA6A10B944D74071595B27EE88887D5E11C84590B5CC3");
  Bytes cr = hex("E9137679E582BA7C1DB41CF725F86C6D09C8C05F297BAD9A65B552EAF524FDE4");
  Bytes sr = hex("23ECCFD030790748C8F8D8A656FD98D717F1B62AF3712F97211D2070B499F98A");
  Bytes fsr = hex("C750EDA6696CD101B142BD79E00E6AC8C5F2C0ABC78DD64F4D991326659E9299");
  Secrets s;
  DeriveHandshakeSecrets(md, psk, dhe, Hash(md, concat({cr, sr})), s);
  EXPECT_EQ(s.clientHandshake,
            hex("B32306C3CE9932C460A1FE6C0F060593974842036B96FA45049B7352E71C2AD2"));
  EXPECT_EQ(s.serverHandshake,
            hex("22787F8CA269D34BC549AC8BA19F2040938A3AA370D7CC9D60F720882B88D01B"));
  DeriveApplicationSecrets(md, s, Hash(md, concat({cr, sr, fsr})), s);
  EXPECT_EQ(s.clientApplication,
            hex("47D7EA08397B5871154B0FE85584BCC30A87C69E84D69B56007C5B21F76493BA"));
  EXPECT_EQ(s.serverApplication,
            hex("EFBDB0C873C0480DA57307083839A8984BE25B9A8545E4FCA029940FE2800565"));
  // Client early traffic secret from the early secret alone.
  EXPECT_EQ(DeriveSecret(md, EarlySecret(md, psk), "c e traffic", Hash(md, cr)),
            hex("3272189698C3594D18F58EFA3F12B638A249515099BE7A2FA9836BABE74F0111"));
}

// RFC 8448 section 3 (simple 1-RTT handshake): values of the server's handshake traffic.
TEST(KeySchedule, MatchesRfc8448) {
  Bytes shts = hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  TrafficKey k = DeriveTrafficKey(Suite::kAes128GcmSha256, shts);
  EXPECT_EQ(k.key, hex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(k.iv, hex("5d313eb2671276ee13000b30"));
  // The early secret without a PSK, and the handshake secret's "derived" step.
  const EVP_MD* md = EVP_sha256();
  Bytes early = EarlySecret(md, {});
  EXPECT_EQ(early, hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
  EXPECT_EQ(DeriveSecret(md, early, "derived", Hash(md, {})),
            hex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
}

TEST(RecordCipher, SealsAndOpensEachSuiteAndRejectsChanges) {
  for (Suite s :
       {Suite::kAes128GcmSha256, Suite::kAes256GcmSha384, Suite::kChacha20Poly1305Sha256}) {
    Bytes secret(EVP_MD_get_size(SuiteHash(s)), 7);
    RecordCipher a, b;
    a.Init(s, secret);
    b.Init(s, secret);
    Bytes wire;
    std::string text = "hello";
    a.Seal(kApplicationData, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), 5), wire,
           3);
    a.Seal(kHandshake, Bytes{1, 2}, wire);
    ASSERT_EQ(wire.size(), 5 + 5 + 1 + 3 + 16 + 5 + 2 + 1 + 16u);
    EXPECT_EQ(wire[0], kApplicationData);
    Bytes first(wire.begin() + 5, wire.begin() + 30);
    auto o = b.Open(ByteView(wire.data(), 5), first);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->type, kApplicationData);
    EXPECT_EQ(std::string(first.begin(), first.begin() + o->length), "hello");
    Bytes second(wire.begin() + 35, wire.end());
    Bytes tampered = second;
    tampered[0] ^= 1;  // a flipped bit fails authentication and does not advance the nonce
    EXPECT_FALSE(b.Open(ByteView(wire.data() + 30, 5), tampered));
    auto o2 = b.Open(ByteView(wire.data() + 30, 5), second);
    ASSERT_TRUE(o2);
    EXPECT_EQ(o2->type, kHandshake);
  }
}

// JA4 of each browser table's hello, with the value published for that browser version.
// Source: FoxIO's JA4+ database (ja4db.com) and the worked examples in FoxIO's JA4 write-up
// (github.com/FoxIO-LLC/ja4, technical_details), taken for the browser versions named in
// shapes.cpp; Firefox's is the one computed from the hello of Firefox 153.9.0esr (Debian 12)
// captured on a local server (see ChromeAndFirefoxTablesAgainstRealBrowsers below). Android,
// 360 and QQ have no entry there: their rows check the head only.
struct Ja4Case {
  const char* word;
  const char* ja4;
};
const Ja4Case kJa4[] = {
    {"chrome", "t13d1516h2_8daaf6152771_02713d6af862"},
    {"edge", "t13d1516h2_8daaf6152771_02713d6af862"},
    {"firefox", "t13d1617h2_86a278354501_3cbfd9057e0d"},
    {"safari", "t13d2014h2_a09f3c656075_14788d8d241b"},
    {"ios", "t13d2014h2_a09f3c656075_14788d8d241b"},
    {"android", "t13d1513h2_"},
    {"360", "t13d1615h2_"},
    {"qq", "t13d1615h2_"},
};

TEST(Shapes, Ja4MatchesTheBrowserVersion) {
  for (const auto& c : kJa4) {
    const Shape* s = FindShape(c.word);
    ASSERT_NE(s, nullptr) << c.word;
    std::string got = Ja4(helloOf(*s));
    EXPECT_TRUE(got.starts_with(c.ja4)) << c.word << " (" << s->matches << "): " << got;
  }
}

// The same, from the bytes a listening socket receives when the real client connects: the
// hello as it goes on the wire (record layer, real key shares), not as the builder returns it.
Task<void> sendHello(std::uint16_t port, ClientConfig config) {
  try {
    std::vector<asio::ip::address> loopback = {asio::ip::address_v4::loopback()};
    auto tcp = co_await transport::DialTCP(loopback, port, "", std::chrono::seconds(5));
    co_await Client::Handshake(std::move(tcp), std::move(config));
  } catch (const std::exception&) {
  }
}

TEST(Shapes, Ja4OfTheHelloCapturedByAServer) {
  for (const auto& c : kJa4) {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    Bytes wire;
    ClientConfig config;
    config.serverName = "www.content-delivery-example.com";
    config.shape = ShapeFor(c.word);
    asio::co_spawn(io, captureHello(acc, wire), asio::detached);
    asio::co_spawn(io, sendHello(acc.local_endpoint().port(), config), asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_GT(wire.size(), 5u) << c.word;
    EXPECT_EQ(wire[0], kHandshake);
    auto h = ParseClientHello(ByteView(wire).subspan(5));
    ASSERT_TRUE(h) << c.word;
    EXPECT_TRUE(Ja4(*h).starts_with(c.ja4)) << c.word << ": " << Ja4(*h);
    EXPECT_EQ(h->sessionId.size(), 32u);
  }
}

TEST(Shapes, ChromePermutesExtensionsButKeepsItsFingerprint) {
  const Shape* chrome = FindShape("chrome");
  std::set<std::vector<std::uint16_t>> orders;
  std::set<std::string> ja3s, ja4s;
  for (int i = 0; i < 8; ++i) {
    ClientHelloInfo h = helloOf(*chrome);
    EXPECT_TRUE(IsGrease(h.extensions.front()));
    auto last = h.extensions.end() - (h.extensions.back() == kExtPadding ? 2 : 1);
    EXPECT_TRUE(IsGrease(*last));
    EXPECT_TRUE(IsGrease(h.ciphers.front()));
    orders.insert(h.extensions);
    ja3s.insert(Ja3(h));
    ja4s.insert(Ja4(h));
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_GT(ja3s.size(), 1u);  // JA3 keeps the order, so it changes
  EXPECT_EQ(ja4s.size(), 1u);  // JA4 sorts, so it does not
}

TEST(Shapes, ShortHelloIsPaddedTo512) {
  // Safari (like BoringSSL and NSS) pads a hello of 256 to 511 bytes to 512.
  ClientHelloInfo h = helloOf(*FindShape("safari"), "a.example");
  EXPECT_EQ(h.length, 512u);
  EXPECT_EQ(h.extensions.back(), kExtPadding);
  // A long name takes the hello past 512 bytes: no padding then.
  ClientHelloInfo big = helloOf(*FindShape("safari"), std::string(300, 'x') + ".example");
  EXPECT_NE(big.extensions.back(), kExtPadding);
  // Firefox's hello (with its GREASE ECH) is always longer, and it sends no padding.
  ClientHelloInfo ff = helloOf(*FindShape("firefox"), "a.example");
  EXPECT_GT(ff.length, 512u);
  EXPECT_EQ(std::count(ff.extensions.begin(), ff.extensions.end(), kExtPadding), 0);
}

TEST(Shapes, RandomWordsStayValidShapes) {
  std::set<std::string> randomJa4, randomizedJa4;
  for (int i = 0; i < 30; ++i) {
    Shape r = ShapeFor("random");
    randomJa4.insert(Ja4(helloOf(r)));
    EXPECT_NE(FindShape(r.name), nullptr);  // always one of the browsers
    for (const char* word : {"randomized", "randomizednoalpn"}) {
      Shape z = ShapeFor(word);
      ClientHelloInfo h = helloOf(z);
      randomizedJa4.insert(Ja4(h));
      // The TLS 1.3 essentials are always there.
      for (std::uint16_t e : {kExtServerName, kExtSupportedGroups, kExtKeyShare,
                              kExtSignatureAlgorithms, kExtSupportedVersions})
        EXPECT_NE(std::find(h.extensions.begin(), h.extensions.end(), e), h.extensions.end());
      EXPECT_EQ(h.alpn.empty(), std::string(word) == "randomizednoalpn");
      EXPECT_TRUE(std::find(h.ciphers.begin(), h.ciphers.end(), 0x1301) != h.ciphers.end());
    }
  }
  EXPECT_GT(randomJa4.size(), 2u);
  EXPECT_GT(randomizedJa4.size(), 5u);
  for (const char* w : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq",
                        "random", "randomized", "randomizednoalpn"})
    EXPECT_TRUE(IsFingerprintWord(w)) << w;
  EXPECT_FALSE(IsFingerprintWord("netscape"));
}

TEST(Parsers, RejectTruncatedAndMalformedMessages) {
  ClientHelloInfo ok = helloOf(*FindShape("chrome"));
  HelloParams p;
  p.sessionId.assign(32, 1);
  p.keyShares = {{kX25519, Bytes(32, 1)}};
  Bytes m = BuildClientHello(*FindShape("firefox"), p);
  for (size_t cut : {size_t{0}, size_t{3}, size_t{40}, m.size() - 1})
    EXPECT_FALSE(ParseClientHello(ByteView(m.data(), cut))) << cut;
  EXPECT_FALSE(ParseServerHello(hex("0303")));
  EXPECT_FALSE(ParseCertificate(hex("00 000005 000001 ff")));
  EXPECT_FALSE(ParseCertificateVerify(hex("0804 0000")));
  EXPECT_FALSE(ParseEncryptedExtensions(hex("0006 0010 0002 0000")));
  EXPECT_FALSE(DecompressCertificate(hex("0002 000010 000003 010203"), {2}));
  EXPECT_FALSE(DecompressCertificate(hex("0001 000010 000003 010203"), {2}));
  // A ServerHello that repeats an extension is refused.
  Bytes sh = hex("0303");
  sh.resize(2 + 32, 0x33);
  Bytes rest = hex("00 1301 00 000c 002b00020304 002b00020304");
  sh.insert(sh.end(), rest.begin(), rest.end());
  EXPECT_FALSE(ParseServerHello(sh));
}

// Firefox offers zstd for certificates: a Certificate body packed with it opens, a damaged one
// does not, and one packed with an algorithm not offered is refused. The frame is what Debian's
// zstd program (level 3) makes of the body: the Windows build carries only the decoder.
TEST(Parsers, ZstdCompressedCertificate) {
  Bytes body(3000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i % 7);
  Bytes packed = hex("28b52ffd64b80a75000038000102030405060100ae935f8c9b4f1ac2");
  Bytes msg = {0x00, 0x03, 0x00, 0x0b, 0xb8};  // zstd, 3000 bytes
  msg.push_back(static_cast<std::uint8_t>(packed.size() >> 16));
  msg.push_back(static_cast<std::uint8_t>(packed.size() >> 8));
  msg.push_back(static_cast<std::uint8_t>(packed.size()));
  msg.insert(msg.end(), packed.begin(), packed.end());
  auto out = DecompressCertificate(msg, {1, 2, 3});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, body);
  EXPECT_FALSE(DecompressCertificate(msg, {1, 2}));
  msg[msg.size() - 2] ^= 0xff;
  EXPECT_FALSE(DecompressCertificate(msg, {1, 2, 3}));
}

TEST(Securer, RefusesWhatItCannotDo) {
  config::TlsSettings t;
  t.echConfigList = "AEX+DQBB";
  auto s = Securer::ForTls(t, "example.com");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("echConfigList"), std::string::npos);
  t.echConfigList.clear();
  t.fingerprint = "netscape";
  EXPECT_FALSE(Securer::ForTls(t, "example.com"));
  t.fingerprint = "";
  ASSERT_TRUE(Securer::ForTls(t, "example.com"));
  EXPECT_EQ((*Securer::ForTls(t, "example.com"))->fingerprint(), "chrome");
}

// The quick read of an Ed25519 certificate gives what OpenSSL's full parse gives, on
// certificates OpenSSL made (version 3 with extensions, version 1 without the version field),
// and nothing for another key kind, any truncation or trailing bytes.
TEST(Parsers, Ed25519CertificateReadsAsOpenSslReadsIt) {
  auto der = [](testsupport::KeyKind key, bool extensions) {
    auto made =
        testsupport::MakeSelfSigned({.name = "ed.test", .key = key, .extensions = extensions});
    EXPECT_TRUE(made);
    return made ? Bytes(made->certDer.begin(), made->certDer.end()) : Bytes();
  };
  Bytes ec = der(testsupport::KeyKind::kP256, true);
  ASSERT_FALSE(ec.empty());
  EXPECT_FALSE(ReadEd25519Certificate(ec));
  for (bool extensions : {true, false}) {
    SCOPED_TRACE(extensions ? "version 3, extensions" : "version 1");
    Bytes ed = der(testsupport::KeyKind::kEd25519, extensions);
    ASSERT_FALSE(ed.empty());
    const unsigned char* p = ed.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(ed.size()));
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_get_version(x), extensions ? X509_VERSION_3 : X509_VERSION_1);
    std::uint8_t pub[32];
    size_t n = sizeof pub;
    ASSERT_TRUE(EVP_PKEY_get_raw_public_key(X509_get0_pubkey(x), pub, &n));
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    Bytes wantSig(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
    X509_free(x);

    auto got = ReadEd25519Certificate(ed);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->publicKey.begin(), got->publicKey.end()), Bytes(pub, pub + 32));
    EXPECT_EQ(Bytes(got->signature.begin(), got->signature.end()), wantSig);
    for (size_t cut = 0; cut < ed.size(); ++cut)
      ASSERT_FALSE(ReadEd25519Certificate(ByteView(ed.data(), cut))) << cut;
    Bytes longer = ed;
    longer.push_back(0);
    EXPECT_FALSE(ReadEd25519Certificate(longer));
  }
}

}  // namespace
}  // namespace borvanek::engine::tls
