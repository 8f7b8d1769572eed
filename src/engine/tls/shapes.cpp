// One table per browser. Each says which browser version it matches; the tests compare the
// JA4 of the hello built from it with the value published for that version.
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "engine/tls/shape.h"

// The tables name only the fields a browser sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace borvanek::engine::tls {

bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

namespace {

std::uint32_t randomWord() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::uint16_t greaseValue(std::uint32_t r) {
  std::uint16_t n = static_cast<std::uint16_t>(r % 16);
  return static_cast<std::uint16_t>((n << 12) | 0x0a00 | (n << 4) | 0x0a);
}

// Chromium 120 (BoringSSL): the Chrome and Edge 120 desktop hello. Extensions are permuted per
// connection (since Chrome 110); GREASE stays first and last.
const Shape kChrome120 = {
    .name = "chrome",
    .matches = "Chrome 120 (desktop)",
    .ciphers = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .extensions = {kExtGrease1, kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                   kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                   kExtStatusRequest, kExtSignatureAlgorithms, kExtSct, kExtKeyShare, kExtPskModes,
                   kExtSupportedVersions, kExtCompressCertificate, kExtAlps, kExtEch, kExtGrease2,
                   kExtPadding},
    .shuffle = true,
    .groups = {kGrease, kX25519, kSecp256r1, kSecp384r1},
    .keyShares = {kGrease, kX25519},
    .sigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
    .versions = {kGrease, 0x0304, 0x0303},
    .alpn = {"h2", "http/1.1"},
    .certCompression = {2},
    .padding = Padding::kBoring,
};

const Shape kEdge120 = [] {
  Shape s = kChrome120;
  s.name = "edge";
  s.matches = "Edge 120 (Chromium 120, desktop)";
  return s;
}();

// Firefox 153 ESR (NSS), its hello with post-quantum key agreement off (the preference
// "security.tls.enable_kyber" false; this TLS library has no ML-KEM for X25519MLKEM768): fixed
// extension order, two key shares, delegated credentials, record_size_limit, zlib/brotli/zstd
// certificate compression and a GREASE ECH extension. Checked against the real browser's hello
// by the tests (ChromeAndFirefoxTablesAgainstRealBrowsers).
const Shape kFirefox153 = {
    .name = "firefox",
    .matches = "Firefox 153 ESR (desktop), post-quantum key agreement off",
    .ciphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a,
                0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .extensions = {kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                   kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                   kExtStatusRequest, kExtDelegatedCredentials, kExtSct, kExtKeyShare,
                   kExtSupportedVersions, kExtSignatureAlgorithms, kExtPskModes,
                   kExtRecordSizeLimit, kExtCompressCertificate, kExtEch},
    .groups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1, kFfdhe2048, kFfdhe3072},
    .keyShares = {kX25519, kSecp256r1},
    .sigAlgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203,
                0x0201},
    .versions = {0x0304, 0x0303},
    .alpn = {"h2", "http/1.1"},
    .certCompression = {1, 2, 3},
    .delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203},
    .recordSizeLimit = 0x4001,
};

// Safari 17 on macOS 14 (the same hello as iOS 17): 20 suites with the legacy ones, the
// doubled rsa_pss_rsae_sha384 entry, zlib certificate compression.
const Shape kSafari17 = {
    .name = "safari",
    .matches = "Safari 17 (macOS 14)",
    .ciphers = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                0xc030,  0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                0x009d,  0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
    .extensions = {kExtGrease1, kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                   kExtSupportedGroups, kExtEcPointFormats, kExtAlpn, kExtStatusRequest,
                   kExtSignatureAlgorithms, kExtSct, kExtKeyShare, kExtPskModes,
                   kExtSupportedVersions, kExtCompressCertificate, kExtGrease2, kExtPadding},
    .groups = {kGrease, kX25519, kSecp256r1, kSecp384r1, kSecp521r1},
    .keyShares = {kGrease, kX25519},
    .sigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601,
                0x0201},
    .versions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301},
    .alpn = {"h2", "http/1.1"},
    .certCompression = {1},
    .padding = Padding::kBoring,
};

const Shape kIos17 = [] {
  Shape s = kSafari17;
  s.name = "ios";
  s.matches = "Safari on iOS 17";
  return s;
}();

// OkHttp 4 on Android 11 (Conscrypt, BoringSSL without GREASE): the hello of Android apps.
const Shape kAndroid11 = {
    .name = "android",
    .matches = "OkHttp 4.9 on Android 11",
    .ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013,
                0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .extensions = {kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                   kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                   kExtStatusRequest, kExtSignatureAlgorithms, kExtKeyShare, kExtPskModes,
                   kExtSupportedVersions, kExtPadding},
    .groups = {kX25519, kSecp256r1, kSecp384r1},
    .keyShares = {kX25519},
    .sigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201},
    .versions = {0x0304, 0x0303, 0x0302, 0x0301},
    .alpn = {"h2", "http/1.1"},
    .padding = Padding::kBoring,
};

// 360 Secure Browser 13 and QQ Browser 11 embed Chromium 86 and send its hello: no extension
// permutation, no ALPS or ECH yet, 3DES still offered.
const Shape kChromium86 = {
    .name = "360",
    .matches = "360 Secure Browser 13 (Chromium 86)",
    .ciphers = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a},
    .extensions = {kExtGrease1, kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                   kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                   kExtStatusRequest, kExtSignatureAlgorithms, kExtSct, kExtKeyShare, kExtPskModes,
                   kExtSupportedVersions, kExtCompressCertificate, kExtGrease2, kExtPadding},
    .groups = {kGrease, kX25519, kSecp256r1, kSecp384r1},
    .keyShares = {kGrease, kX25519},
    .sigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
    .versions = {kGrease, 0x0304, 0x0303},
    .alpn = {"h2", "http/1.1"},
    .certCompression = {2},
    .padding = Padding::kBoring,
};

const Shape kQq11 = [] {
  Shape s = kChromium86;
  s.name = "qq";
  s.matches = "QQ Browser 11 (Chromium 86)";
  return s;
}();

const std::array<const Shape*, 8> kBrowsers = {&kChrome120, &kFirefox153, &kSafari17,   &kIos17,
                                               &kAndroid11, &kEdge120,    &kChromium86, &kQq11};

template <class T>
void shuffle(std::vector<T>& v) {
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[randomWord() % i]);
}

// A valid shape with a random choice and order of suites, groups, signature algorithms and
// extensions; the TLS 1.3 essentials are always present.
Shape randomized(bool alpn) {
  Shape s;
  s.name = alpn ? "randomized" : "randomizednoalpn";
  s.matches = "randomized (no browser)";
  bool grease = randomWord() % 2;
  s.ciphers = {0x1301, 0x1302, 0x1303};
  shuffle(s.ciphers);
  std::vector<std::uint16_t> legacy = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                       0xcca8, 0xc013, 0xc014, 0x009c, 0x009d};
  shuffle(legacy);
  legacy.resize(4 + randomWord() % (legacy.size() - 3));
  s.ciphers.insert(s.ciphers.end(), legacy.begin(), legacy.end());
  if (grease) s.ciphers.insert(s.ciphers.begin(), kGrease);
  s.groups = {kX25519, kSecp256r1, kSecp384r1};
  if (randomWord() % 2) std::swap(s.groups[1], s.groups[2]);
  s.keyShares = {kX25519};
  if (randomWord() % 2) s.keyShares.push_back(kSecp256r1);
  s.sigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  shuffle(s.sigAlgs);
  s.versions = {0x0304, 0x0303};
  if (grease) {
    s.groups.insert(s.groups.begin(), kGrease);
    s.keyShares.insert(s.keyShares.begin(), kGrease);
    s.versions.insert(s.versions.begin(), kGrease);
  }
  s.extensions = {kExtServerName, kExtExtendedMasterSecret, kExtSupportedGroups,
                  kExtKeyShare,   kExtSignatureAlgorithms,  kExtSupportedVersions,
                  kExtPskModes,   kExtEcPointFormats};
  for (std::uint16_t optional : {kExtRenegotiationInfo, kExtSessionTicket, kExtStatusRequest,
                                 kExtSct, kExtCompressCertificate})
    if (randomWord() % 2) s.extensions.push_back(optional);
  if (std::find(s.extensions.begin(), s.extensions.end(), kExtCompressCertificate) !=
      s.extensions.end())
    s.certCompression = {2};
  if (alpn) {
    s.extensions.push_back(kExtAlpn);
    s.alpn = {"h2", "http/1.1"};
  }
  shuffle(s.extensions);
  if (grease) {
    s.extensions.insert(s.extensions.begin(), kExtGrease1);
    s.extensions.push_back(kExtGrease2);
  }
  if (randomWord() % 2) {
    s.extensions.push_back(kExtPadding);
    s.padding = Padding::kBoring;
  }
  return s;
}

}  // namespace

Grease RandomGrease() {
  Grease g;
  g.cipher = greaseValue(randomWord());
  g.group = greaseValue(randomWord());
  g.ext1 = greaseValue(randomWord());
  // BoringSSL keeps the two GREASE extensions apart.
  do g.ext2 = greaseValue(randomWord());
  while (g.ext2 == g.ext1);
  g.version = greaseValue(randomWord());
  return g;
}

const Shape* FindShape(std::string_view name) {
  for (const Shape* s : kBrowsers)
    if (s->name == name) return s;
  return nullptr;
}

bool IsFingerprintWord(std::string_view name) {
  return FindShape(name) || name == "random" || name == "randomized" || name == "randomizednoalpn";
}

Shape ShapeFor(std::string_view name) {
  if (const Shape* s = FindShape(name)) return *s;
  if (name == "randomized") return randomized(true);
  if (name == "randomizednoalpn") return randomized(false);
  // "random" (and anything unknown, which the loader refuses earlier): a browser per call.
  static_assert(kBrowsers.size() > 0);
  return *kBrowsers[randomWord() % kBrowsers.size()];
}

std::vector<const Shape*> BrowserShapes() { return {kBrowsers.begin(), kBrowsers.end()}; }

}  // namespace borvanek::engine::tls
