// Browser shapes of the ClientHello: which cipher suites, extensions (and in which order),
// groups, key shares, signature algorithms, versions and ALPN a browser sends. One table per
// browser lives in shapes.cpp with the version it matches.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tls/crypto.h"

namespace borvanek::engine::tls {

// Placeholder in a table for a GREASE value (RFC 8701); the real value is chosen per
// connection.
inline constexpr std::uint16_t kGrease = 0x0a0a;
bool IsGrease(std::uint16_t v);

// Extension code points.
enum Ext : std::uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSct = 18,
  kExtPadding = 21,
  kExtEncryptThenMac = 22,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPskModes = 45,
  kExtSignatureAlgorithmsCert = 50,
  kExtKeyShare = 51,
  kExtAlps = 17513,
  kExtAlpsNew = 17613,
  kExtEch = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
  // Table markers: the first and the second GREASE extension.
  kExtGrease1 = 0x0a0a,
  kExtGrease2 = 0x1a1a,
};

// Named groups.
enum Group : std::uint16_t {
  kSecp256r1 = 23,
  kSecp384r1 = 24,
  kSecp521r1 = 25,
  kX25519 = 29,
  kFfdhe2048 = 0x100,
  kFfdhe3072 = 0x101,
};

enum class Padding {
  kNone,
  kBoring,  // pad a hello of 256..511 bytes to 512 (BoringSSL, NSS, Apple)
};

struct Shape {
  std::string_view name;     // the fingerprint word
  std::string_view matches;  // the browser version the table was taken from
  std::vector<std::uint16_t> ciphers;
  std::vector<std::uint16_t> extensions;  // order as sent (before any shuffle)
  bool shuffle = false;                   // Chrome permutes extensions per connection
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> keyShares;  // groups that get a share in the first hello
  std::vector<std::uint16_t> sigAlgs;
  std::vector<std::uint16_t> sigAlgsCert;
  std::vector<std::uint16_t> versions;
  std::vector<std::string> alpn;  // the browser's own list, used when the server sets none
  std::vector<std::uint8_t> pointFormats = {0};
  std::vector<std::uint16_t> certCompression;
  std::vector<std::uint16_t> delegatedCredentials;
  std::uint16_t recordSizeLimit = 0;
  Padding padding = Padding::kNone;
  std::uint16_t recordVersion = 0x0301;  // legacy version of the first record
};

struct KeyShare {
  std::uint16_t group = 0;
  Bytes data;
};

// GREASE values of one connection (distinct where the browser keeps them distinct).
struct Grease {
  std::uint16_t cipher = 0x0a0a, group = 0x0a0a, ext1 = 0x0a0a, ext2 = 0x1a1a, version = 0x0a0a;
};
Grease RandomGrease();

// The shape of a fingerprint word, or nullptr for an unknown word. "random" picks one of the
// browsers per call; "randomized" and "randomizednoalpn" build a fresh valid shape per call
// (kept by the caller for the connection).
const Shape* FindShape(std::string_view name);
bool IsFingerprintWord(std::string_view name);
// Resolves a word for one connection: a fixed table, or a fresh random/randomized shape.
Shape ShapeFor(std::string_view name);
// Every fixed browser table, for tests.
std::vector<const Shape*> BrowserShapes();

}  // namespace borvanek::engine::tls
