#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/tls/client.h"
#include "engine/tls/crypto.h"
#include "engine/tls/messages.h"
#include "engine/tls/security.h"
#include "engine/tls/shape.h"
#include "engine/tls/testpeers.h"

// GCC 12 takes Asio's coroutine-frame allocation pair for a mismatch (see client.cpp).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

// A name long enough that Chromium's hello (which pads only below 512 bytes) is never padded,
// as with most real sites.
ClientHelloInfo helloOf(const Shape& shape,
                        const std::string& host = "www.content-delivery-example.com") {
  HelloParams p;
  p.serverName = host;
  p.alpn = shape.alpn;
  p.sessionId.assign(32, 0x11);
  p.grease = RandomGrease();
  for (auto g : shape.keyShares)
    p.keyShares.push_back({g, Bytes(g == kGrease ? 1 : g == kX25519 ? 32 : 65, 0x42)});
  Bytes m = BuildClientHello(shape, p);
  auto h = ParseClientHello(m);
  EXPECT_TRUE(h) << shape.name;
  return h ? *h : ClientHelloInfo{};
}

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
Task<void> captureHello(asio::ip::tcp::acceptor& acc, Bytes& out) {
  auto s = co_await acc.async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> buf(4096);
  while (out.size() < 5 || out.size() < 5u + ((out[3] << 8) | out[4])) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), transport::kNoThrow);
    if (ec || n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  s.close();  // the client fails; only its hello matters here
}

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

// Our tables against the hello a real browser on this machine sends to a local server. The
// browser's newer parts that this TLS library (OpenSSL 3.0) cannot do are listed per browser and
// left out of the comparison; everything else must be identical: the cipher suites in their
// order, the set of extensions (JA4 sorts them, so Chrome's shuffle does not matter), the
// groups, key shares, signature algorithms in order, versions and ALPN.
//
// Captured when written (these are the values the test prints):
//   Chromium 156.0.8078.149 (Debian 12), headless:
//     JA4 t13d1517h2_8daaf6152771_cb7bf5808d99 (JA3 changes with the shuffle)
//   our "chrome" (Chrome 120): JA4 t13d1516h2_8daaf6152771_02713d6af862, the value FoxIO's
//     database gives for Chrome 120; the cipher part (8daaf6152771) is Chromium 156's too.
//   Firefox 153.9.0esr (Debian 12), headless, "security.tls.enable_kyber" false:
//     JA4 t13d1617h2_86a278354501_3cbfd9057e0d, JA3 1697e72e696dd22f3869117c900e017a
//     (the same as our "firefox")
struct NewerParts {
  std::vector<std::uint16_t> extensions, groups, sigAlgs;
  std::uint16_t alpsFrom = 0, alpsTo = 0;  // a code point the newer browser moved
};

// Removes the listed values and GREASE; maps a moved code point.
std::vector<std::uint16_t> without(std::vector<std::uint16_t> v,
                                   const std::vector<std::uint16_t>& drop, std::uint16_t from = 0,
                                   std::uint16_t to = 0) {
  std::vector<std::uint16_t> out;
  for (auto x : v) {
    if (IsGrease(x) || x == kExtPadding) continue;
    if (std::find(drop.begin(), drop.end(), x) != drop.end()) continue;
    out.push_back(from && x == from ? to : x);
  }
  return out;
}

std::vector<std::uint16_t> sorted(std::vector<std::uint16_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs browser (a shell command to which the address is appended) and returns its first
// ClientHello as a local server receives it.
Bytes browserHello(const std::string& browser) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  std::string cmd = browser + " https://localhost:" + std::to_string(acc.local_endpoint().port()) +
                    "/ >/dev/null 2>&1";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  Bytes wire;
  asio::co_spawn(io, captureHello(acc, wire), asio::detached);
  io.run_for(std::chrono::seconds(60));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return wire;
}

void compareWithBrowser(const std::string& word, const std::string& browser,
                        const NewerParts& newer) {
  Bytes wire = browserHello(browser);
  ASSERT_GT(wire.size(), 5u) << "no hello from: " << browser;
  auto real = ParseClientHello(ByteView(wire).subspan(5));
  ASSERT_TRUE(real);
  ClientHelloInfo ours = helloOf(*FindShape(word));
  std::printf("%s: real JA4 %s JA3 %s\n%s: ours JA4 %s JA3 %s\n", browser.c_str(),
              Ja4(*real).c_str(), Ja3(*real).c_str(), word.c_str(), Ja4(ours).c_str(),
              Ja3(ours).c_str());
  EXPECT_EQ(without(real->ciphers, {}), without(ours.ciphers, {}));
  EXPECT_EQ(sorted(without(real->extensions, newer.extensions, newer.alpsFrom, newer.alpsTo)),
            sorted(without(ours.extensions, {})));
  EXPECT_EQ(without(real->groups, newer.groups), without(ours.groups, {}));
  EXPECT_EQ(without(real->keyShareGroups, newer.groups), without(ours.keyShareGroups, {}));
  EXPECT_EQ(without(real->sigAlgs, newer.sigAlgs), without(ours.sigAlgs, {}));
  EXPECT_EQ(without(real->versions, {}), without(ours.versions, {}));
  EXPECT_EQ(real->alpn, ours.alpn);
  EXPECT_EQ(real->pointFormats, ours.pointFormats);
  // JA4's cipher part is the same hash.
  EXPECT_EQ(Ja4(*real).substr(10, 13), Ja4(ours).substr(10, 13));
}

TEST(Shapes, ChromeAndFirefoxTablesAgainstRealBrowsers) {
  testing::Tmp tmp;
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    ADD_FAILURE() << "Debian's chromium is not installed (scripts/setup installs it)";
  } else {
    SCOPED_TRACE("chromium");
    // Chromium 131+ adds the X25519MLKEM768 group and key share and the ML-DSA signature
    // schemes (post-quantum: OpenSSL 3.0 has neither, and unlike Firefox, Chromium has no
    // switch for them outside enterprise policy), trust anchor IDs (0xca34, experimental) and
    // ALPS under its new code point (17613 for 17513). Chrome 120 is the newest Chrome without
    // them; everything else must be what the Chromium of today sends.
    NewerParts newer{{0xca34}, {0x11ec}, {0x0904, 0x0905, 0x0906}, kExtAlpsNew, kExtAlps};
    compareWithBrowser("chrome",
                       "exec /usr/bin/chromium --headless=new --no-sandbox --disable-gpu "
                       "--no-first-run --user-data-dir=" +
                           tmp / "chromium",
                       newer);
  }
  if (::access("/usr/bin/firefox-esr", X_OK) != 0) {
    ADD_FAILURE() << "Debian's firefox-esr is not installed (scripts/setup installs it)";
  } else {
    SCOPED_TRACE("firefox-esr");
    // With post-quantum key agreement off, as our table is: then nothing may differ.
    fs::create_directories(tmp.dir / "firefox");
    std::ofstream(tmp / "firefox/user.js") << "user_pref(\"security.tls.enable_kyber\", false);\n";
    compareWithBrowser(
        "firefox", "exec /usr/bin/firefox-esr --headless --no-remote --profile " + tmp / "firefox",
        {});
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
// does not, and one packed with an algorithm not offered is refused.
TEST(Parsers, ZstdCompressedCertificate) {
  Bytes body(3000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i % 7);
  Bytes packed(ZSTD_compressBound(body.size()));
  packed.resize(ZSTD_compress(packed.data(), packed.size(), body.data(), body.size(), 3));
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

// The quick read of an Ed25519 certificate gives what OpenSSL's full parse gives, on
// certificates OpenSSL made (with and without the version, with extensions), and nothing for
// another key kind, any truncation or trailing bytes.
TEST(Parsers, Ed25519CertificateReadsAsOpenSslReadsIt) {
  Tmp tmp;
  auto der = [&](const std::string& name, const std::string& args) {
    int rc =
        run("cd " + tmp.dir.string() + " && openssl req -x509 -nodes -days 2 -subj /CN=" + name +
            ".test -keyout " + name + ".key -outform DER -out " + name + ".der " + args);
    std::ifstream in(tmp / (name + ".der"), std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << name;
    return b;
  };
  Bytes ed = der("ed", "-newkey ed25519 -addext subjectAltName=DNS:ed.test");
  Bytes ec = der("ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  ASSERT_FALSE(ed.empty());
  const unsigned char* p = ed.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(ed.size()));
  ASSERT_TRUE(x);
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
  EXPECT_FALSE(ReadEd25519Certificate(ec));
  for (size_t cut = 0; cut < ed.size(); ++cut)
    ASSERT_FALSE(ReadEd25519Certificate(ByteView(ed.data(), cut))) << cut;
  Bytes longer = ed;
  longer.push_back(0);
  EXPECT_FALSE(ReadEd25519Certificate(longer));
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

// ---- Against real servers -------------------------------------------------------------

struct Outcome {
  std::string error;  // empty on success
  bool tls12 = false;
  std::string alpn;
  std::string reply;
};

Task<void> exchangeTask(std::uint16_t port, ClientConfig config, std::string request,
                        Outcome& out) {
  try {
    // (A braced list inside co_await trips GCC 12's coroutine lowering.)
    std::vector<asio::ip::address> loopback = {asio::ip::address_v4::loopback()};
    auto tcp = co_await transport::DialTCP(loopback, port, "", std::chrono::seconds(5));
    auto tls = co_await Client::Handshake(std::move(tcp), std::move(config));
    out.alpn = tls->Alpn();
    co_await tls->Write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      size_t n = co_await tls->ReadSome(buf);
      if (n == 0) break;
      out.reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (const Tls12OnlyError& e) {
    out.tls12 = true;
    out.error = e.what();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

Outcome exchange(std::uint16_t port, ClientConfig config, const std::string& request) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(io, exchangeTask(port, std::move(config), request, out), asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

class RealServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new Certs;
    if (!certs->ok) {
      delete certs;
      certs = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  void SetUp() override {
    if (!certs) GTEST_SKIP() << "the openssl command is not installed (scripts/setup)";
  }
  static Certs* certs;
};
Certs* RealServers::certs = nullptr;

struct ServerCase {
  const char* name;
  const char* fingerprint;
  const char* serverArgs;  // appended to openssl s_server
  const char* key;         // "ec" or "rsa"
  const char* expect;      // "" for success, else a part of the error
};

TEST_F(RealServers, OpensslServer) {
  const ServerCase cases[] = {
      {"chrome, AES-128", "chrome", "-tls1_3", "ec", ""},
      {"firefox, AES-256", "firefox", "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", "ec", ""},
      {"safari, ChaCha20", "safari", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "rsa",
       ""},
      {"chrome, RSA-PSS signature", "chrome", "-tls1_3", "rsa", ""},
      {"retry for P-256", "chrome", "-tls1_3 -groups P-256", "ec", ""},
      {"firefox sends a P-256 share", "firefox", "-tls1_3 -groups P-256", "ec", ""},
      {"P-384 by retry", "edge", "-tls1_3 -groups P-384", "rsa", ""},
      {"certificate requested", "safari", "-tls1_3 -verify 1", "ec", ""},
      {"key update", "android", "-tls1_3", "ec", ""},
      {"randomized", "randomized", "-tls1_3", "ec", ""},
      {"no common group", "chrome", "-tls1_3 -groups ffdhe2048", "ec", "handshake_failure"},
      {"TLS 1.2 only", "chrome", "-tls1_2", "ec", "TLS 1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = freePort();
    std::string k = certs->tmp / (std::string(c.key) + ".key");
    std::string cert = certs->tmp / (std::string(c.key) + ".pem");
    Server server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " " +
                      "-www -cert " + cert + " -key " + k + " " + c.serverArgs,
                  port);
    ClientConfig config;
    config.serverName = "tls.test";
    config.shape = ShapeFor(c.fingerprint);
    config.roots = certs->roots();
    Outcome o = exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    if (*c.expect) {
      EXPECT_NE(o.error.find(c.expect), std::string::npos) << o.error;
      continue;
    }
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.reply.starts_with("HTTP/1.0 200 ok")) << o.reply.substr(0, 200);
    EXPECT_NE(o.reply.find("TLSv1.3"), std::string::npos);
  }
}

TEST_F(RealServers, CertificateChecks) {
  struct Case {
    const char* name;
    const char* serverName;
    bool insecure;
    bool ownRoots;
    const char* expect;
  };
  const Case cases[] = {
      {"good", "tls.test", false, true, ""},
      {"wrong name", "other.test", false, true, "certificate rejected"},
      {"unknown issuer", "tls.test", false, false, "certificate rejected"},
      {"allowInsecure skips the chain", "other.test", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = freePort();
    Server server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                      " -www -tls1_3 -cert " + (certs->tmp / "ec.pem") + " -key " +
                      (certs->tmp / "ec.key"),
                  port);
    ClientConfig config;
    config.serverName = c.serverName;
    config.allowInsecure = c.insecure;
    config.shape = ShapeFor("chrome");
    if (c.ownRoots) config.roots = certs->roots();
    Outcome o = exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    if (*c.expect)
      EXPECT_NE(o.error.find(c.expect), std::string::npos) << o.error;
    else
      EXPECT_EQ(o.error, "");
  }
}

TEST_F(RealServers, AlpnAndLargeTransfers) {
  // openssl s_server -rev echoes each line reversed; a large body crosses many records.
  std::uint16_t port = freePort();
  Server server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                    " -rev -tls1_3 -alpn h2,http/1.1 -cert " + (certs->tmp / "ec.pem") + " -key " +
                    (certs->tmp / "ec.key"),
                port);
  ClientConfig config;
  config.serverName = "tls.test";
  config.shape = ShapeFor("firefox");
  config.roots = certs->roots();
  std::string line(10000, 'a');
  line += "b\n";
  std::string request;
  for (int i = 0; i < 20; ++i) request += line;
  request += "CLOSE\n";
  Outcome o = exchange(port, config, request);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.alpn, "h2");
  std::string expectLine = "b" + std::string(10000, 'a') + "\n";
  EXPECT_NE(o.reply.find(expectLine), std::string::npos);
  size_t count = 0;
  for (size_t at = 0; (at = o.reply.find(expectLine, at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 20u);
}

}  // namespace
}  // namespace borvanek::engine::tls
