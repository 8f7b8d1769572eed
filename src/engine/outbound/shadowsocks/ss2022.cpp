/*
 * Implements the Shadowsocks 2022 wire format: key parsing, session-key derivation with BLAKE3, a
 * salt replay pool, the client's request stream, parsing of the server's response stream, and the
 * datagram codec. Request2022 writes the salt, any identity headers, a sealed fixed header and a
 * sealed variable header, then pairs of sealed length and payload chunks. Response2022 takes bytes
 * in pieces of any size, buffers until a whole sealed unit can be opened, and checks the reply's
 * type, time and echoed request salt. Udp2022 seals each datagram with a session id and a packet
 * counter, and tracks up to two server sessions, each with a 64-packet replay window. Session keys
 * always come from the last key of the list; earlier keys only produce identity headers.
 */
#include "engine/outbound/shadowsocks/ss2022.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/text.h"
#include "engine/outbound/shadowsocks/blake3.h"

namespace borvanek::engine::outbound::shadowsocks {
namespace {

// The client writes 0 as the type in its headers; every server reply must carry 1.
constexpr std::uint8_t kClientType = 0, kServerType = 1;
constexpr size_t kIdentitySize = 16;  // one AES block

// Writes the low 16 bits of v, big-endian.
void putU16(Bytes& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void putU64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads 8 bytes big-endian, the inverse of putU64.
std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// One AES block in ECB mode with a 16- or 32-byte key.
void aesBlock(std::span<const std::uint8_t> key, const std::uint8_t* in, std::uint8_t* out,
              bool encrypt) {
  // A fresh context for each block, freed before the throw, so a failure leaks nothing. With
  // padding off, ECB transforms exactly one 16-byte block; any key size other than 16 selects
  // AES-256.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  int len = 0;
  // Short-circuit evaluation: a failed step skips the steps after it, and ok stays false.
  bool ok = ctx && EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, kIdentitySize) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES failed");
}

bool isAes(Cipher c) { return c == Cipher::kAes128Gcm || c == Cipher::kAes256Gcm; }

Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::int64_t SystemClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits the password on colons; each part must be the base64 of exactly KeySize bytes. For "A:B",
// A is an identity key and B, the last, is the user key. An empty password, a leading or trailing
// colon, or "::" fails on the empty part.
base::Result<std::vector<Bytes>> ParseKeys(Cipher c, std::string_view password) {
  std::vector<Bytes> keys;
  size_t size = KeySize(c);
  while (true) {
    size_t colon = password.find(':');
    auto part = password.substr(0, colon);
    if (part.empty()) return base::Fail("the key is empty");
    auto raw = base::DecodeBase64Std(part);
    if (!raw) return base::Fail("the key is not base64");
    if (raw->size() != size)
      return base::Fail("the key must be " + std::to_string(size) + " bytes, not " +
                        std::to_string(raw->size()));
    keys.emplace_back(raw->begin(), raw->end());
    if (colon == std::string_view::npos) break;
    password = password.substr(colon + 1);
  }
  // Identity headers are AES blocks, so several keys are refused for the ChaCha method.
  if (keys.size() > 1 && !isAes(c))
    return base::Fail("identity keys (\"iPSK:uPSK\") exist only for the AES methods");
  return keys;
}

// The derived key has the length of the PSK, so AES-128 gets 16 bytes and the 32-byte methods get
// 32.
Bytes SessionKey2022(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> salt) {
  return Blake3DeriveKey("shadowsocks 2022 session subkey", concat(psk, salt), psk.size());
}

// The mutex is needed because one pool is shared by all streams of an outbound. Entries expire
// from the front, which assumes that now never decreases, so that order_ stays sorted. For
// example, a salt added at 100 is still refused at 160 (160 - 100 is not above 60) and is
// forgotten at 161.
bool SaltPool::Add(std::span<const std::uint8_t> salt, std::int64_t now) {
  std::lock_guard lock(mu_);
  while (!order_.empty() && now - order_.front().first > 60) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  Bytes key(salt.begin(), salt.end());
  if (seen_.contains(key)) return false;
  seen_.emplace(key, now);
  order_.emplace_back(now, std::move(key));
  return true;
}

// The request AEAD is keyed from the last key and this salt. SealHeader must come before Seal,
// because the server expects the headers first.
Request2022::Request2022(Cipher c, const std::vector<Bytes>& keys,
                         std::span<const std::uint8_t> salt)
    : keys_(keys),
      salt_(salt.begin(), salt.end()),
      aead_(c, SessionKey2022(keys.back(), salt)) {}

void Request2022::SealHeader(std::span<const std::uint8_t> address,
                             std::span<const std::uint8_t> padding,
                             std::span<const std::uint8_t> payload, std::int64_t now, Bytes& out) {
  // The salt goes out in clear, ahead of everything else.
  out.insert(out.end(), salt_.begin(), salt_.end());
  // Identity headers: each key i encrypts the hash of key i+1 under a subkey bound to the salt.
  for (size_t i = 0; i + 1 < keys_.size(); ++i) {
    // The subkey is as long as key i. With two keys, exactly one 16-byte identity block is
    // written.
    auto subkey = Blake3DeriveKey("shadowsocks 2022 identity subkey", concat(keys_[i], salt_),
                                  keys_[i].size());
    auto hash = Blake3Hash(keys_[i + 1], kIdentitySize);
    std::uint8_t block[kIdentitySize];
    aesBlock(subkey, hash.data(), block, true);
    out.insert(out.end(), block, block + kIdentitySize);
  }
  // The first data rides in the variable header; whatever does not fit goes into chunks.
  size_t fixedPart = address.size() + 2 + padding.size();
  // Example: a 7-byte address and 100 bytes of padding give fixedPart 109, so at most
  // kMaxPayload2022 - 109 payload bytes ride in the header.
  size_t first = std::min(payload.size(), kMaxPayload2022 - fixedPart);
  Bytes fixed;
  // The fixed header holds the type, the time and the length of the variable header that follows.
  fixed.push_back(kClientType);
  putU64(fixed, static_cast<std::uint64_t>(now));
  putU16(fixed, fixedPart + first);
  // The fixed and variable headers are sealed as separate units, each with its own tag, so the
  // server can learn the length first.
  aead_.Seal(fixed, out);
  Bytes variable(address.begin(), address.end());
  putU16(variable, padding.size());
  variable.insert(variable.end(), padding.begin(), padding.end());
  variable.insert(variable.end(), payload.begin(), payload.begin() + first);
  aead_.Seal(variable, out);
  // The rest of the payload goes out as ordinary chunks; if nothing is left, nothing is written.
  Seal(payload.subspan(first), out);
}

// Each chunk is a sealed 2-byte length followed by the sealed payload of at most kMaxPayload2022
// bytes. Empty data writes nothing.
void Request2022::Seal(std::span<const std::uint8_t> data, Bytes& out) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxPayload2022);
    std::uint8_t len[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    aead_.Seal(len, out);
    aead_.Seal(data.first(n), out);
    data = data.subspan(n);
  }
}

Response2022::Response2022(Cipher c, Bytes userKey, Bytes requestSalt, Clock clock, SaltPool* pool)
    : cipher_(c),
      key_(std::move(userKey)),
      requestSalt_(std::move(requestSalt)),
      clock_(std::move(clock)),
      pool_(pool) {}

// Returns success with no output while more bytes are needed. aead_ stays null until the whole
// salt has arrived. pending_ is the size of the next payload unit, and 0 means a length unit comes
// next.
base::Status Response2022::Feed(std::span<const std::uint8_t> in, Bytes& out) {
  buf_.insert(buf_.end(), in.begin(), in.end());
  size_t saltSize = KeySize(cipher_);
  if (!aead_) {
    if (buf_.size() - pos_ < saltSize) return {};
    auto salt = std::span<const std::uint8_t>(buf_).subspan(pos_, saltSize);
    // The salt is checked against the pool before any key is derived from it.
    if (pool_ && !pool_->Add(salt, clock_()))
      return base::Fail("shadowsocks 2022: the server's reply repeats a recent salt (replay?)");
    aead_ = std::make_unique<Aead>(cipher_, SessionKey2022(key_, salt));
    pos_ += saltSize;
  }
  for (;;) {
    size_t avail = buf_.size() - pos_;
    auto at = std::span<const std::uint8_t>(buf_).subspan(pos_);
    if (!headerRead_) {
      // Type 1 + time 8 + echoed request salt + length 2. For AES-128 that is 27 bytes, plus the
      // tag.
      size_t fixedSize = 1 + 8 + saltSize + 2;
      if (avail < fixedSize + kTagSize) break;
      Bytes fixed(fixedSize);
      if (!aead_->Open(at.first(fixedSize + kTagSize), fixed.data()))
        return base::Fail("shadowsocks 2022: authentication failed (wrong key or method?)");
      if (fixed[0] != kServerType) return base::Fail("shadowsocks 2022: bad reply header type");
      auto ts = static_cast<std::int64_t>(getU64(&fixed[1]));
      if (std::abs(clock_() - ts) > kMaxClockSkew)
        return base::Fail("shadowsocks 2022: the server's clock differs from ours by more than " +
                          std::to_string(kMaxClockSkew) + " s");
      if (!std::equal(requestSalt_.begin(), requestSalt_.end(), fixed.begin() + 9))
        return base::Fail("shadowsocks 2022: the reply belongs to another request");
      // The length follows the echoed salt, at offset 9 + saltSize.
      pending_ = size_t{fixed[9 + saltSize]} << 8 | fixed[10 + saltSize];
      headerRead_ = true;
      pos_ += fixedSize + kTagSize;
      // Both branches continue: when the length is 0 a length unit comes next, otherwise payload
      // of that size comes right after the header.
      if (pending_ == 0) continue;  // no first data: a length chunk follows
      continue;
    }
    if (pending_ == 0) {
      if (avail < 2 + kTagSize) break;
      std::uint8_t len[2];
      if (!aead_->Open(at.first(2 + kTagSize), len))
        return base::Fail("shadowsocks 2022: authentication failed");
      pending_ = size_t{len[0]} << 8 | len[1];
      // Only the header may announce zero bytes; a length chunk of zero is refused.
      if (pending_ == 0) return base::Fail("shadowsocks 2022: bad chunk length");
      pos_ += 2 + kTagSize;
      continue;
    }
    // A payload unit is opened only once it has arrived whole, tag included.
    if (avail < pending_ + kTagSize) break;
    size_t o = out.size();
    out.resize(o + pending_);
    if (!aead_->Open(at.first(pending_ + kTagSize), out.data() + o))
      return base::Fail("shadowsocks 2022: authentication failed");
    pos_ += pending_ + kTagSize;
    pending_ = 0;
  }
  // The consumed prefix is erased only when everything was consumed or more than 64 KiB lies
  // before pos_, so buf_ stays bounded without shifting it after every unit.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return {};
}

// top is one past the highest id seen; bit k set means id top-1-k was seen. Example: top 10 with
// bits 1 (only id 9 seen): Check(9) is false, Check(5) is true, and Check(10) is true, since new
// ids always pass.
bool Udp2022::Window::Check(std::uint64_t id) const {
  if (id >= top) return true;
  std::uint64_t back = top - 1 - id;
  return back < 64 && !((bits >> back) & 1);
}

// Example: top 10, Add(12) shifts by 3, so the old bit of id 9 moves to bit 3 (13-1-9), and top
// becomes 13. Ids 64 or more below top are ignored.
void Udp2022::Window::Add(std::uint64_t id) {
  if (id >= top) {
    std::uint64_t shift = id + 1 - top;
    bits = shift >= 64 ? 0 : bits << shift;
    bits |= 1;
    top = id + 1;
  } else if (top - 1 - id < 64) {
    bits |= std::uint64_t{1} << (top - 1 - id);
  }
}

Udp2022::Udp2022(Cipher c, const std::vector<Bytes>& keys, std::uint64_t sessionId, Clock clock)
    : cipher_(c), keys_(keys), sessionId_(sessionId), clock_(std::move(clock)) {
  // The hash of key i+1 lands at offset i*16, which is where Seal reads it.
  for (size_t i = 1; i < keys_.size(); ++i) {
    auto h = Blake3Hash(keys_[i], kIdentitySize);
    identityHashes_.insert(identityHashes_.end(), h.begin(), h.end());
  }
  // For AES, the session key comes from the last key and the 8-byte big-endian session id. For the
  // ChaCha method, XChaCha20 uses the key itself, with a nonce carried in each packet.
  if (isAes(c)) {
    Bytes id;
    putU64(id, sessionId_);
    aead_ = std::make_unique<Aead>(c, SessionKey2022(keys_.back(), id));
  } else {
    aead_ = std::make_unique<Aead>(Cipher::kXChacha20Poly1305, keys_.back());
  }
}

Udp2022::~Udp2022() = default;

Bytes Udp2022::Seal(std::span<const std::uint8_t> address, std::span<const std::uint8_t> padding,
                    std::span<const std::uint8_t> payload, std::span<const std::uint8_t> nonce) {
  Bytes header;
  putU64(header, sessionId_);
  // The packet id advances on every sealed packet, whether or not it is sent.
  putU64(header, packetId_++);
  Bytes body;
  // Body layout: type, time, padding length, padding, address, payload.
  body.push_back(kClientType);
  putU64(body, static_cast<std::uint64_t>(clock_()));
  putU16(body, padding.size());
  body.insert(body.end(), padding.begin(), padding.end());
  body.insert(body.end(), address.begin(), address.end());
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes out;
  // The first 24 bytes of nonce go out in clear, followed by the sealed header and body; nonce
  // must hold at least 24 bytes.
  if (!isAes(cipher_)) {
    out.assign(nonce.begin(), nonce.begin() + 24);
    aead_->SealAt(nonce.first(24), concat(header, body), out);
    return out;
  }
  out.resize(kIdentitySize);
  // The 16-byte header is encrypted as one AES block with the first key, which is the only key
  // when there is just one.
  aesBlock(keys_.front(), header.data(), out.data(), true);
  // Identity headers: key i encrypts the plain packet header masked with the hash of key i+1.
  for (size_t i = 0; i + 1 < keys_.size(); ++i) {
    std::uint8_t block[kIdentitySize];
    for (size_t b = 0; b < kIdentitySize; ++b)
      block[b] = header[b] ^ identityHashes_[i * kIdentitySize + b];
    aesBlock(keys_[i], block, block, true);
    out.insert(out.end(), block, block + kIdentitySize);
  }
  // The AEAD nonce is header bytes 4 to 15: the low half of the session id and the packet id. The
  // receiver recovers them from the decrypted header.
  aead_->SealAt(std::span<const std::uint8_t>(header).subspan(4), body, out);
  return out;
}

base::Result<Bytes> Udp2022::Open(std::span<const std::uint8_t> packet) {
  std::uint8_t header[16];
  Bytes plain;
  Aead* aead = nullptr;
  std::unique_ptr<Aead> fresh;
  if (!isAes(cipher_)) {
    // Minimum size: nonce 24 + header 16 + tag.
    if (packet.size() < 24 + 16 + kTagSize) return base::Fail("short datagram");
    plain.resize(packet.size() - 24 - kTagSize);
    if (!aead_->OpenAt(packet.first(24), packet.subspan(24), plain.data()))
      return base::Fail("datagram authentication failed");
    std::memcpy(header, plain.data(), 16);
    plain.erase(plain.begin(), plain.begin() + 16);
  } else {
    if (packet.size() < 16 + kTagSize) return base::Fail("short datagram");
    // Server headers are encrypted with the user key, the last one.
    aesBlock(keys_.back(), packet.data(), header, false);
  }
  std::uint64_t session = getU64(header), id = getU64(header + 8);
  Remote* remote = nullptr;
  if (current_.lastSeen != 0 && session == current_.id) remote = &current_;
  if (previous_.lastSeen != 0 && session == previous_.id) remote = &previous_;
  // The replay check runs before decryption, but the window is updated only after every check
  // passes, so a forged datagram marks no id.
  if (remote && !remote->window.Check(id)) return base::Fail("replayed datagram");
  if (isAes(cipher_)) {
    if (remote) {
      aead = remote->aead.get();
    } else {
      // An unknown session gets a fresh AEAD from its id; that AEAD is kept only if the datagram
      // passes. For the ChaCha method, fresh stays null and aead_ decrypts.
      fresh = std::make_unique<Aead>(cipher_, SessionKey2022(keys_.back(), std::span(header, 8)));
      aead = fresh.get();
    }
    plain.resize(packet.size() - 16 - kTagSize);
    if (!aead->OpenAt(std::span<const std::uint8_t>(header + 4, 12), packet.subspan(16),
                      plain.data()))
      return base::Fail("datagram authentication failed");
  }
  // type, time, client session ID, padding length
  if (plain.size() < 1 + 8 + 8 + 2) return base::Fail("short datagram");
  // Plain layout: type at 0, time at 1 to 8, our session id at 9 to 16, padding length at 17 and
  // 18, padding, then address and payload.
  if (plain[0] != kServerType) return base::Fail("bad datagram type");
  std::int64_t now = clock_();
  if (std::abs(now - static_cast<std::int64_t>(getU64(&plain[1]))) > kMaxClockSkew)
    return base::Fail("stale datagram (clocks differ by more than 30 s?)");
  if (getU64(&plain[9]) != sessionId_) return base::Fail("datagram of another session");
  size_t pad = size_t{plain[17]} << 8 | plain[18];
  // The announced padding must fit into what is left.
  if (plain.size() < 19 + pad) return base::Fail("short datagram");
  if (!remote) {
    // A new server session: keep the previous one for a while so that late datagrams still
    // count, but refuse a third within a minute (the protocol's limit).
    if (current_.lastSeen != 0) {
      // A third session is refused while both the current and the previous one have been seen
      // within the last 60 seconds.
      if (now - current_.lastSeen < 60 && previous_.lastSeen != 0 && now - previous_.lastSeen < 60)
        return base::Fail("the server changed its session more than once within a minute");
      // The older previous session is dropped, and its window with it.
      previous_ = std::move(current_);
    }
    current_ = Remote{};
    current_.id = session;
    current_.aead = std::move(fresh);
    remote = &current_;
  }
  remote->window.Add(id);
  remote->lastSeen = now;
  // The header and padding are stripped; the caller decodes the address from what remains.
  plain.erase(plain.begin(), plain.begin() + 19 + static_cast<std::ptrdiff_t>(pad));
  return plain;
}

}  // namespace borvanek::engine::outbound::shadowsocks
