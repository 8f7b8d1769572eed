/*
 * Builds the ClientHello from a Shape and per-connection HelloParams, parses the server's
 * handshake messages, and turns any ClientHello into JA3 and JA4 fingerprints. Writing uses Block,
 * whose destructor patches a length prefix, so nested prefixes follow C++ scopes. Parsing uses
 * Reader, whose failures are sticky and yield zeros, so a parser can read several fields and check
 * ok once. HelloParams also serves as a memo: the extension order and the GREASE ECH config id,
 * enc and payload length are set on the first build and reused, so a hello sent again after
 * HelloRetryRequest keeps them. A small DER walker reads the key and signature of an Ed25519
 * certificate.
 */
#include "engine/tls/messages.h"

#include <brotli/decode.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace borvanek::engine::tls {

// Big-endian, as every TLS length and code is.
void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void Put24(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

namespace {

// Length-prefixed blocks written in place: the prefix is patched when the block closes.
class Block {
 public:
  // Reserves width prefix bytes; the destructor writes the count of bytes appended after them,
  // e.g. 300 bytes under width 2 gives 0x01, 0x2c. Inner Blocks must close before outer ones,
  // which reverse destruction order gives.
  Block(Bytes& b, int width) : b_(b), width_(width), at_(b.size()) { b.resize(at_ + width); }
  ~Block() {
    size_t n = b_.size() - at_ - width_;
    for (int i = 0; i < width_; ++i)
      b_[at_ + i] = static_cast<std::uint8_t>(n >> (8 * (width_ - 1 - i)));
  }

 private:
  Bytes& b_;
  int width_;
  size_t at_;
};

// Bounds-checked reader; every failure sets ok to false and yields zeros.
struct Reader {
  ByteView d;
  size_t at = 0;
  bool ok = true;
  size_t left() const { return d.size() - at; }
  // On a short read the cursor jumps to the end, so every later read also fails instead of reading
  // misaligned bytes.
  std::uint32_t num(int width) {
    if (left() < static_cast<size_t>(width)) {
      ok = false;
      at = d.size();
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | d[at++];
    return v;
  }
  ByteView take(size_t n) {
    if (left() < n) {
      ok = false;
      at = d.size();
      return {};
    }
    ByteView v = d.subspan(at, n);
    at += n;
    return v;
  }
  // If the prefix read fails, num returns 0 and take(0) yields an empty view with ok still false.
  ByteView vec(int width) { return take(num(width)); }
};

// A kGrease placeholder in the shape becomes this connection's GREASE value.
std::uint16_t resolve(std::uint16_t v, std::uint16_t grease) { return v == kGrease ? grease : v; }

void putExtension(const Shape& shape, HelloParams& p, std::uint16_t ext, Bytes& out) {
  // open writes only the type; the length comes from a Block or an explicit Put16.
  auto open = [&](std::uint16_t code) { Put16(out, code); };
  switch (ext) {
    // The two GREASE extensions use distinct random codes: the first with an empty body, the
    // second with one zero byte.
    case kExtGrease1:
      open(p.grease.ext1);
      Put16(out, 0);
      return;
    case kExtGrease2:
      open(p.grease.ext2);
      Put16(out, 1);
      out.push_back(0);
      return;
    case kExtServerName: {
      // With no name the extension is left out entirely, so the hello shrinks instead of carrying
      // an empty SNI.
      if (p.serverName.empty()) return;
      open(ext);
      Block e(out, 2);
      Block list(out, 2);
      // server_name_list, then one entry of type 0 with its own 2-byte name length.
      out.push_back(0);  // host_name
      Block name(out, 2);
      out.insert(out.end(), p.serverName.begin(), p.serverName.end());
      return;
    }
    case kExtAlpn: {
      if (p.alpn.empty()) return;
      open(ext);
      Block e(out, 2);
      Block list(out, 2);
      for (const auto& a : p.alpn) {
        out.push_back(static_cast<std::uint8_t>(a.size()));
        out.insert(out.end(), a.begin(), a.end());
      }
      return;
    }
    case kExtAlps:
    case kExtAlpsNew: {
      // Application settings go with HTTP/2 only.
      if (std::find(p.alpn.begin(), p.alpn.end(), "h2") == p.alpn.end()) return;
      open(ext);
      Block e(out, 2);
      Block list(out, 2);
      out.push_back(2);
      out.push_back('h');
      out.push_back('2');
      return;
    }
    case kExtPadding:
      return;  // added at the end, once the length is known
    case kExtCookie:
      // A cookie exists only after a HelloRetryRequest gave one; it then falls through to the
      // generic writer below.
      if (p.cookie.empty()) return;
      break;
    case kExtEch:
      if (p.echGrease.empty()) {
        // A GREASE ECH outer extension (what Chromium sends without a real ECH config):
        // HKDF-SHA256/AES-128-GCM, a random config id, an X25519-sized enc and a payload.
        p.echGrease.resize(1 + 32);
        RAND_bytes(p.echGrease.data(), static_cast<int>(p.echGrease.size()));
        std::uint8_t r = 0;
        RAND_bytes(&r, 1);
        p.echPayloadLength = static_cast<std::uint16_t>(144 + 32 * (r % 4));
      }
      break;
    default:
      break;
  }
  open(ext);
  // The generic path: type, then a 2-byte length closed when e leaves scope at the function's end.
  Block e(out, 2);
  switch (ext) {
    // These extensions carry an empty body.
    case kExtExtendedMasterSecret:
    case kExtSessionTicket:
    case kExtSct:
    case kExtEncryptThenMac:
      break;
    case kExtRenegotiationInfo:
      // An empty renegotiated_connection: a single zero length byte.
      out.push_back(0);
      break;
    case kExtSupportedGroups: {
      Block l(out, 2);
      for (auto g : shape.groups) Put16(out, resolve(g, p.grease.group));
      break;
    }
    case kExtEcPointFormats: {
      Block l(out, 1);
      out.insert(out.end(), shape.pointFormats.begin(), shape.pointFormats.end());
      break;
    }
    case kExtStatusRequest:
      // OCSP status type 1 with empty responder ID and request extension lists.
      out.insert(out.end(), {1, 0, 0, 0, 0});
      break;
    case kExtSignatureAlgorithms: {
      Block l(out, 2);
      for (auto s : shape.sigAlgs) Put16(out, s);
      break;
    }
    case kExtSignatureAlgorithmsCert: {
      Block l(out, 2);
      for (auto s : shape.sigAlgsCert) Put16(out, s);
      break;
    }
    case kExtKeyShare: {
      Block l(out, 2);
      for (const auto& ks : p.keyShares) {
        Put16(out, resolve(ks.group, p.grease.group));
        Block d(out, 2);
        out.insert(out.end(), ks.data.begin(), ks.data.end());
      }
      break;
    }
    case kExtPskModes:
      // A one-byte list length, then the single mode 1.
      out.insert(out.end(), {1, 1});  // psk_dhe_ke
      break;
    case kExtSupportedVersions: {
      // supported_versions in a ClientHello has a one-byte list length.
      Block l(out, 1);
      for (auto v : shape.versions) Put16(out, resolve(v, p.grease.version));
      break;
    }
    case kExtCompressCertificate: {
      Block l(out, 1);
      for (auto a : shape.certCompression) Put16(out, a);
      break;
    }
    case kExtDelegatedCredentials: {
      Block l(out, 2);
      for (auto a : shape.delegatedCredentials) Put16(out, a);
      break;
    }
    case kExtRecordSizeLimit:
      // record_size_limit has no list: a bare 16-bit value.
      Put16(out, shape.recordSizeLimit);
      break;
    case kExtCookie: {
      Block l(out, 2);
      out.insert(out.end(), p.cookie.begin(), p.cookie.end());
      break;
    }
    case kExtEch: {
      // ECH outer body: type 0, the KDF and AEAD ids, config id, 32-byte enc, then the random
      // payload with its 16-bit length.
      out.push_back(0);  // outer
      Put16(out, 1);     // HKDF-SHA256
      Put16(out, 1);     // AES-128-GCM
      out.push_back(p.echGrease[0]);
      Put16(out, 32);
      out.insert(out.end(), p.echGrease.begin() + 1, p.echGrease.end());
      Put16(out, p.echPayloadLength);
      size_t at = out.size();
      out.resize(at + p.echPayloadLength);
      RAND_bytes(out.data() + at, p.echPayloadLength);
      break;
    }
    default:
      // A code the shape lists but this switch does not know goes out with an empty body.
      break;
  }
}

std::vector<std::uint16_t> extensionOrder(const Shape& shape) {
  std::vector<std::uint16_t> order = shape.extensions;
  if (!shape.shuffle) return order;
  // Permute everything between a leading GREASE and the trailing GREASE/padding.
  size_t begin = !order.empty() && order.front() == kExtGrease1 ? 1 : 0;
  size_t end = order.size();
  while (end > begin && (order[end - 1] == kExtGrease2 || order[end - 1] == kExtPadding ||
                         order[end - 1] == kExtPreSharedKey))
    --end;
  // Fisher-Yates: position i-1 swaps with a random index in [begin, i-1], from the end down to
  // begin+1.
  for (size_t i = end; i > begin + 1; --i) {
    std::uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    std::swap(order[i - 1], order[begin + r % (i - begin)]);
  }
  return order;
}

}  // namespace

Bytes BuildClientHello(const Shape& shape, HelloParams& p) {
  // Computed once per HelloParams, so a second hello on the same connection keeps the first order.
  if (p.order.empty()) p.order = extensionOrder(shape);
  // Handshake type plus three length bytes patched at the end.
  Bytes m = {kClientHello, 0, 0, 0};
  Put16(m, 0x0303);
  m.insert(m.end(), p.random.begin(), p.random.end());
  m.push_back(static_cast<std::uint8_t>(p.sessionId.size()));
  m.insert(m.end(), p.sessionId.begin(), p.sessionId.end());
  {
    Block c(m, 2);
    for (auto s : shape.ciphers) Put16(m, resolve(s, p.grease.cipher));
  }
  // Compression methods: a list of one entry, null.
  m.push_back(1);
  m.push_back(0);
  size_t extStart = m.size();
  // Extensions length placeholder, patched after any padding.
  Put16(m, 0);
  bool padding = false;
  for (auto e : p.order) {
    // putExtension writes nothing for padding; the flag only records that it is wanted and the
    // shape pads Boring-style.
    if (e == kExtPadding) padding = shape.padding == Padding::kBoring;
    putExtension(shape, p, e, m);
  }
  // A cookie the shape's order does not place goes at the end.
  if (!p.cookie.empty() && std::find(p.order.begin(), p.order.end(), kExtCookie) == p.order.end())
    putExtension(shape, p, kExtCookie, m);
  // Sizes include the 4-byte handshake header. At 400 bytes, len is 112, minus 4 gives 108, and 4
  // + 108 reaches 512; at 509 the gap is 3, so len becomes 1 and the hello ends at 514.
  if (padding && m.size() > 0xff && m.size() < 0x200) {
    // Hellos of 256..511 bytes confuse some middleboxes; pad them to 512.
    size_t len = 0x200 - m.size();
    len = len >= 5 ? len - 4 : 1;
    Put16(m, kExtPadding);
    Put16(m, static_cast<std::uint16_t>(len));
    m.resize(m.size() + len, 0);
  }
  // Patched only now, so padding counts in the extensions length.
  size_t extLen = m.size() - extStart - 2;
  m[extStart] = static_cast<std::uint8_t>(extLen >> 8);
  m[extStart + 1] = static_cast<std::uint8_t>(extLen);
  // The handshake length excludes its own 4-byte header.
  size_t body = m.size() - 4;
  m[1] = static_cast<std::uint8_t>(body >> 16);
  m[2] = static_cast<std::uint8_t>(body >> 8);
  m[3] = static_cast<std::uint8_t>(body);
  return m;
}

namespace {
// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
constexpr std::uint8_t kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
}  // namespace

base::Result<ServerHello> ParseServerHello(ByteView body) {
  Reader r{body};
  ServerHello h;
  // legacy_version is skipped; the real version comes from supported_versions.
  r.num(2);
  ByteView random = r.take(32);
  ByteView sid = r.vec(1);
  h.sessionId.assign(sid.begin(), sid.end());
  if (!r.ok) return base::Fail("truncated ServerHello");
  std::copy(random.begin(), random.end(), h.random.begin());
  // A HelloRetryRequest is a ServerHello told apart only by this fixed random.
  h.retry = std::equal(random.begin(), random.end(), kRetryRandom);
  h.suite = static_cast<std::uint16_t>(r.num(2));
  if (r.num(1) != 0) return base::Fail("ServerHello with compression");
  // No extensions means a server of TLS 1.2 or older; h keeps its default version.
  if (r.left() == 0 && r.ok) return h;  // an old server without extensions
  Reader ext{r.vec(2)};
  // The extensions block must end the message exactly.
  if (!r.ok || r.left() != 0) return base::Fail("malformed ServerHello");
  std::vector<std::uint16_t> seen;
  while (ext.ok && ext.left() > 0) {
    auto type = static_cast<std::uint16_t>(ext.num(2));
    Reader e{ext.vec(2)};
    if (!ext.ok) break;
    // A repeated extension fails the parse instead of one copy overwriting the other.
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
      return base::Fail("ServerHello repeats an extension");
    seen.push_back(type);
    switch (type) {
      case kExtSupportedVersions:
        h.version = static_cast<std::uint16_t>(e.num(2));
        break;
      case kExtKeyShare:
        h.group = static_cast<std::uint16_t>(e.num(2));
        // A HelloRetryRequest's key_share names only the wanted group, with no key.
        if (!h.retry) {
          ByteView k = e.vec(2);
          h.keyExchange.assign(k.begin(), k.end());
        }
        break;
      case kExtCookie: {
        ByteView c = e.vec(2);
        h.cookie.assign(c.begin(), c.end());
        break;
      }
      default:
        break;
    }
    // Only overruns inside an extension fail; bytes left over inside its body are not checked.
    if (!e.ok) return base::Fail("malformed ServerHello extension");
  }
  if (!ext.ok) return base::Fail("malformed ServerHello extensions");
  return h;
}

base::Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body) {
  Reader r{body};
  Reader ext{r.vec(2)};
  if (!r.ok || r.left() != 0) return base::Fail("malformed EncryptedExtensions");
  EncryptedExtensions out;
  while (ext.ok && ext.left() > 0) {
    auto type = ext.num(2);
    Reader e{ext.vec(2)};
    // Only ALPN is read; it must hold exactly one non-empty name. Other extensions are skipped
    // without looking inside.
    if (type == kExtAlpn) {
      Reader list{e.vec(2)};
      ByteView name = list.vec(1);
      if (!e.ok || !list.ok || list.left() != 0 || name.empty())
        return base::Fail("malformed ALPN in EncryptedExtensions");
      out.alpn.assign(name.begin(), name.end());
    }
  }
  if (!ext.ok) return base::Fail("malformed EncryptedExtensions");
  return out;
}

base::Result<CertificateMsg> ParseCertificate(ByteView body) {
  Reader r{body};
  CertificateMsg m;
  ByteView ctx = r.vec(1);
  m.context.assign(ctx.begin(), ctx.end());
  Reader list{r.vec(3)};
  if (!r.ok || r.left() != 0) return base::Fail("malformed Certificate");
  while (list.ok && list.left() > 0) {
    ByteView der = list.vec(3);
    // Skipping still checks the extensions' length, so a bad length fails the entry.
    list.vec(2);  // per-certificate extensions (OCSP, SCT): not used
    if (!list.ok || der.empty()) return base::Fail("malformed certificate entry");
    m.chain.emplace_back(der.begin(), der.end());
  }
  if (!list.ok) return base::Fail("malformed Certificate");
  return m;
}

base::Result<Bytes> DecompressCertificate(ByteView body,
                                          const std::vector<std::uint16_t>& offered) {
  Reader r{body};
  auto alg = static_cast<std::uint16_t>(r.num(2));
  std::uint32_t size = r.num(3);
  ByteView packed = r.vec(3);
  if (!r.ok || r.left() != 0 || packed.empty())
    return base::Fail("malformed CompressedCertificate");
  // Codes 1, 2 and 3 are zlib, brotli and zstd; an algorithm must be one we offered.
  if (std::find(offered.begin(), offered.end(), alg) == offered.end())
    return base::Fail("certificate compressed with an algorithm we did not offer");
  // The declared size is capped at 1 MiB and must match the unpacked size exactly.
  if (size == 0 || size > (1u << 20)) return base::Fail("compressed certificate too large");
  Bytes out(size);
  if (alg == 1) {
    uLongf n = size;
    if (uncompress(out.data(), &n, packed.data(), packed.size()) != Z_OK || n != size)
      return base::Fail("certificate zlib data does not unpack");
  } else if (alg == 2) {
    size_t n = size;
    if (BrotliDecoderDecompress(packed.size(), packed.data(), &n, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        n != size)
      return base::Fail("certificate brotli data does not unpack");
  } else if (alg == 3) {
    size_t n = ZSTD_decompress(out.data(), size, packed.data(), packed.size());
    if (ZSTD_isError(n) || n != size) return base::Fail("certificate zstd data does not unpack");
  } else {
    return base::Fail("unsupported certificate compression");
  }
  return out;
}

namespace {

// One DER element from the front of `in` (definite lengths, low tag numbers, as certificates
// use): its tag and contents; `in` moves past it.
bool derTake(ByteView& in, std::uint8_t& tag, ByteView& content) {
  // High tag numbers (low five bits all set) are refused.
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return false;
  tag = in[0];
  size_t len = in[1], at = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // Refuses the indefinite form (n == 0), lengths over 3 bytes and leading zero length bytes.
    if (n == 0 || n > 3 || in.size() < 2 + n || in[2] == 0) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    // E.g. 30 82 01 2c is a SEQUENCE of 300 bytes, but 81 7f is refused, as DER would write 7f.
    if (len < 0x80) return false;  // DER takes the short form there
    at += n;
  }
  // Cannot underflow: at is at most 2 + n, already checked against in.size().
  if (in.size() - at < len) return false;
  content = in.subspan(at, len);
  in = in.subspan(at + len);
  return true;
}

bool derExpect(ByteView& in, std::uint8_t tag, ByteView& content) {
  std::uint8_t t = 0;
  // On a tag mismatch the element is still consumed from in.
  return derTake(in, t, content) && t == tag;
}

}  // namespace

std::optional<Ed25519Certificate> ReadEd25519Certificate(ByteView der) {
  constexpr std::uint8_t kSequence = 0x30, kBitString = 0x03, kInteger = 0x02, kVersion = 0xa0;
  static constexpr std::uint8_t kEd25519[] = {0x06, 0x03, 0x2b, 0x65, 0x70};  // OID 1.3.101.112
  ByteView rest = der, cert, tbs, sigAlg, sig, item;
  // The input must be exactly one SEQUENCE: tbsCertificate, signatureAlgorithm and a BIT STRING
  // signature with no unused bits.
  if (!derExpect(rest, kSequence, cert) || !rest.empty()) return std::nullopt;
  if (!derExpect(cert, kSequence, tbs) || !derExpect(cert, kSequence, sigAlg) ||
      !derExpect(cert, kBitString, sig) || !cert.empty() || sig.empty() || sig[0] != 0)
    return std::nullopt;
  // tbsCertificate: [0] version (optional), serial, signature, issuer, validity, subject, key.
  std::uint8_t tag = 0;
  if (!derTake(tbs, tag, item)) return std::nullopt;
  // The [0] explicit version is optional; the serial INTEGER follows either way.
  if (tag == kVersion && !derTake(tbs, tag, item)) return std::nullopt;
  if (tag != kInteger) return std::nullopt;
  // Skips the signature algorithm, issuer, validity and subject.
  for (int i = 0; i < 4; ++i)
    if (!derExpect(tbs, kSequence, item)) return std::nullopt;
  ByteView spki, alg, key;
  if (!derExpect(tbs, kSequence, spki) || !derExpect(spki, kSequence, alg) ||
      !derExpect(spki, kBitString, key) || !spki.empty())
    return std::nullopt;
  // The algorithm must equal the Ed25519 identifier byte for byte, with no parameters; the key is
  // a zero unused-bits byte plus 32 bytes.
  if (!std::equal(alg.begin(), alg.end(), std::begin(kEd25519), std::end(kEd25519)) ||
      key.size() != 33 || key[0] != 0)
    return std::nullopt;
  Ed25519Certificate out;
  std::copy(key.begin() + 1, key.end(), out.publicKey.begin());
  out.signature = sig.subspan(1);
  return out;
}

base::Result<CertificateVerifyMsg> ParseCertificateVerify(ByteView body) {
  Reader r{body};
  CertificateVerifyMsg m;
  m.scheme = static_cast<std::uint16_t>(r.num(2));
  ByteView sig = r.vec(2);
  // The signature must be non-empty and end the message.
  if (!r.ok || r.left() != 0 || sig.empty()) return base::Fail("malformed CertificateVerify");
  m.signature.assign(sig.begin(), sig.end());
  return m;
}

base::Result<ClientHelloInfo> ParseClientHello(ByteView message) {
  Reader top{message};
  if (top.num(1) != kClientHello) return base::Fail("not a ClientHello");
  Reader r{top.vec(3)};
  if (!top.ok) return base::Fail("truncated ClientHello");
  ClientHelloInfo h;
  // The length counts the 4-byte header; bytes after the declared body are not parsed.
  h.length = 4 + r.d.size();
  h.legacyVersion = static_cast<std::uint16_t>(r.num(2));
  ByteView random = r.take(32);
  h.random.assign(random.begin(), random.end());
  ByteView sid = r.vec(1);
  h.sessionId.assign(sid.begin(), sid.end());
  Reader ciphers{r.vec(2)};
  while (ciphers.ok && ciphers.left() >= 2)
    h.ciphers.push_back(static_cast<std::uint16_t>(ciphers.num(2)));
  // Compression methods are skipped.
  r.vec(1);
  Reader ext{r.vec(2)};
  // An odd byte left in the cipher list fails here.
  if (!r.ok || ciphers.left() != 0) return base::Fail("malformed ClientHello");
  while (ext.ok && ext.left() > 0) {
    auto type = static_cast<std::uint16_t>(ext.num(2));
    Reader e{ext.vec(2)};
    if (!ext.ok) break;
    // Every extension type is kept in wire order, GREASE included, for the fingerprints.
    h.extensions.push_back(type);
    auto list16 = [&](Reader lr, std::vector<std::uint16_t>& to) {
      while (lr.ok && lr.left() >= 2) to.push_back(static_cast<std::uint16_t>(lr.num(2)));
    };
    switch (type) {
      case kExtServerName: {
        Reader l{e.vec(2)};
        // Only the list's first entry is read, and only as a host_name (type 0).
        if (l.num(1) == 0) {
          ByteView n = l.vec(2);
          h.serverName.assign(n.begin(), n.end());
        }
        break;
      }
      case kExtSupportedGroups:
        list16(Reader{e.vec(2)}, h.groups);
        break;
      case kExtSignatureAlgorithms:
        list16(Reader{e.vec(2)}, h.sigAlgs);
        break;
      case kExtSupportedVersions:
        // supported_versions uses a one-byte list length here.
        list16(Reader{e.vec(1)}, h.versions);
        break;
      case kExtEcPointFormats: {
        ByteView f = e.vec(1);
        h.pointFormats.assign(f.begin(), f.end());
        break;
      }
      case kExtAlpn: {
        Reader l{e.vec(2)};
        while (l.ok && l.left() > 0) {
          ByteView n = l.vec(1);
          if (l.ok) h.alpn.emplace_back(n.begin(), n.end());
        }
        break;
      }
      case kExtKeyShare: {
        Reader l{e.vec(2)};
        while (l.ok && l.left() > 0) {
          auto g = static_cast<std::uint16_t>(l.num(2));
          // Key data is skipped; only the offered groups are kept.
          l.vec(2);
          if (l.ok) h.keyShareGroups.push_back(g);
        }
        break;
      }
      default:
        break;
    }
  }
  // An overrun in the extension headers breaks the loop above and fails here.
  if (!ext.ok) return base::Fail("malformed ClientHello extensions");
  return h;
}

namespace {

// JA3 lists are decimal and dash-separated without GREASE; JA4 lists are hex and comma-separated.
std::string join(const std::vector<std::uint16_t>& v, const char* fmt, bool ja3) {
  std::string out;
  char buf[8];
  bool first = true;
  for (auto x : v) {
    if (ja3 && IsGrease(x)) continue;
    if (!first) out += ja3 ? "-" : ",";
    first = false;
    // The 8-byte buffer holds any 16-bit value as "%u" (five digits) or "%04x".
    std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned>(x));
    out += buf;
  }
  return out;
}

std::string hexDigest(const EVP_MD* md, const std::string& text, size_t chars) {
  Bytes d = Hash(md, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::string out;
  char buf[3];
  for (auto b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  // MD5 gives 32 hex characters, so JA3 keeps the whole digest; JA4 keeps 12.
  return out.substr(0, chars);
}

}  // namespace

std::string Ja3Text(const ClientHelloInfo& h) {
  // Point formats are widened to 16 bits to reuse join; e.g. "771,4865-4866,0-23,29-23,0".
  std::vector<std::uint16_t> formats(h.pointFormats.begin(), h.pointFormats.end());
  return std::to_string(h.legacyVersion) + "," + join(h.ciphers, "%u", true) + "," +
         join(h.extensions, "%u", true) + "," + join(h.groups, "%u", true) + "," +
         join(formats, "%u", true);
}

std::string Ja3(const ClientHelloInfo& h) { return hexDigest(EVP_md5(), Ja3Text(h), 32); }

std::string Ja4(const ClientHelloInfo& h) {
  std::uint16_t version = h.legacyVersion;
  // The highest non-GREASE supported_versions entry wins over legacy_version.
  for (auto v : h.versions)
    if (!IsGrease(v)) version = std::max(version, v);
  const char* ver = version == 0x0304   ? "13"
                    : version == 0x0303 ? "12"
                    : version == 0x0302 ? "11"
                    : version == 0x0301 ? "10"
                                        : "00";
  std::vector<std::uint16_t> ciphers, exts;
  for (auto c : h.ciphers)
    if (!IsGrease(c)) ciphers.push_back(c);
  // extCount includes SNI and ALPN, but the hashed list leaves them out.
  size_t extCount = 0;
  for (auto e : h.extensions) {
    if (IsGrease(e)) continue;
    ++extCount;
    if (e != kExtServerName && e != kExtAlpn) exts.push_back(e);
  }
  std::string alpn = "00";
  if (!h.alpn.empty() && !h.alpn[0].empty())
    alpn = std::string{h.alpn[0].front(), h.alpn[0].back()};
  char head[32];
  // E.g. "t13d1516h2": TLS 1.3, SNI present, 15 ciphers, 16 extensions, h2; counts cap at 99.
  std::snprintf(head, sizeof head, "t%s%c%02zu%02zu%s", ver, h.serverName.empty() ? 'i' : 'd',
                std::min<size_t>(ciphers.size(), 99), std::min<size_t>(extCount, 99), alpn.c_str());
  // Sorted after counting, so the offered order does not change JA4.
  std::sort(ciphers.begin(), ciphers.end());
  std::sort(exts.begin(), exts.end());
  std::string extText = join(exts, "%04x", false);
  std::vector<std::uint16_t> sigs;
  for (auto s : h.sigAlgs)
    if (!IsGrease(s)) sigs.push_back(s);
  // Signature algorithms keep their offered order and follow the sorted extensions after an
  // underscore.
  if (!sigs.empty()) extText += "_" + join(sigs, "%04x", false);
  return std::string(head) + "_" + hexDigest(EVP_sha256(), join(ciphers, "%04x", false), 12) + "_" +
         hexDigest(EVP_sha256(), extText, 12);
}

}  // namespace borvanek::engine::tls
