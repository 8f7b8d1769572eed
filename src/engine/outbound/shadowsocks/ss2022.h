// Shadowsocks 2022 (the "2022-blake3-*" methods) wire format, without I/O.
//
// Keys are base64 pre-shared keys of exactly the cipher's key size; "iPSK:...:uPSK" names a
// chain of identity keys in front of the user's key (AES methods only): each identity key adds
// a 16-byte identity header so that relays and multi-user servers can pick the next key.
//
// Stream: the client sends salt, identity headers, the sealed fixed header (type 0, Unix time,
// length of what follows), then the sealed variable header (address, padding, first data),
// then chunks (sealed 2-byte length, sealed payload up to 0xFFFF). The server answers with its
// salt and the sealed fixed header (type 1, Unix time, the client's salt, length of the first
// data chunk). Session keys are BLAKE3 derive_key("shadowsocks 2022 session subkey", PSK ||
// salt); nonces count up from zero as in the older AEAD methods.
//
// Datagram (AES): a 16-byte header (session ID, packet ID) encrypted with the key in AES-ECB,
// then the body sealed with the session's key and the header's last 12 bytes as nonce.
// Datagram (ChaCha20): a random 24-byte nonce, then header and body sealed with XChaCha20.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/outbound/shadowsocks/aead.h"

namespace borvanek::engine::outbound::shadowsocks {

inline constexpr size_t kMaxPayload2022 = 0xFFFF;
inline constexpr size_t kMaxPadding2022 = 900;
// Largest difference between the peer's clock and ours that a header may show.
inline constexpr std::int64_t kMaxClockSkew = 30;

// ParseKeys reads "psk" or "iPSK:...:uPSK" (base64 each) for the cipher.
base::Result<std::vector<Bytes>> ParseKeys(Cipher c, std::string_view password);

// SessionKey2022 is derive_key("shadowsocks 2022 session subkey", psk || salt).
Bytes SessionKey2022(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> salt);

// SaltPool remembers the salts seen in the last minute, so that a replayed server reply is
// refused. One pool serves every connection of an outbound.
class SaltPool {
 public:
  // False when salt was seen within the last 60 seconds; otherwise remembers it.
  bool Add(std::span<const std::uint8_t> salt, std::int64_t now);

 private:
  std::mutex mu_;
  std::map<Bytes, std::int64_t> seen_;
  std::deque<std::pair<std::int64_t, Bytes>> order_;
};

// Unix time in seconds; tests pass their own clock.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemClock();

// Request2022 writes the client's half of a stream.
class Request2022 {
 public:
  // keys from ParseKeys; salt: KeySize(c) random bytes.
  Request2022(Cipher c, const std::vector<Bytes>& keys, std::span<const std::uint8_t> salt);
  // The first write: address (SOCKS form), padding (at most kMaxPadding2022 bytes; at least one
  // byte when payload is empty, as the protocol asks) and the first data, at time now.
  void SealHeader(std::span<const std::uint8_t> address, std::span<const std::uint8_t> padding,
                  std::span<const std::uint8_t> payload, std::int64_t now, Bytes& out);
  // Later writes: data in chunks.
  void Seal(std::span<const std::uint8_t> data, Bytes& out);
  const Bytes& salt() const { return salt_; }

 private:
  std::vector<Bytes> keys_;
  Bytes salt_;
  Aead aead_;
};

// Response2022 reads the server's half of a stream, fed in pieces of any size.
class Response2022 {
 public:
  Response2022(Cipher c, Bytes userKey, Bytes requestSalt, Clock clock, SaltPool* pool);
  // Appends every complete payload to out. An error (bad tag, wrong header type, stale time,
  // another request's salt, replayed salt) is final: the stream must be dropped.
  base::Status Feed(std::span<const std::uint8_t> in, Bytes& out);

 private:
  Cipher cipher_;
  Bytes key_, requestSalt_;
  Clock clock_;
  SaltPool* pool_;
  std::unique_ptr<Aead> aead_;
  bool headerRead_ = false;
  Bytes buf_;
  size_t pos_ = 0;
  size_t pending_ = 0;  // length of the next payload once known; 0 = a length comes next
};

// Udp2022 seals and opens the datagrams of one client session.
class Udp2022 {
 public:
  // sessionId: random, once per session.
  Udp2022(Cipher c, const std::vector<Bytes>& keys, std::uint64_t sessionId, Clock clock);
  ~Udp2022();
  // address in SOCKS form; padding as in the request header; nonce: 24 random bytes (used by
  // the ChaCha20 method only).
  Bytes Seal(std::span<const std::uint8_t> address, std::span<const std::uint8_t> padding,
             std::span<const std::uint8_t> payload, std::span<const std::uint8_t> nonce);
  // Opens a server datagram: the SOCKS address and payload; nullopt (with a reason) when it
  // is damaged, not for this session, stale or a replay.
  base::Result<Bytes> Open(std::span<const std::uint8_t> packet);

 private:
  struct Window {
    std::uint64_t top = 0;   // highest packet ID seen + 1 (0 = none yet)
    std::uint64_t bits = 0;  // bit i: top-1-i was seen
    bool Check(std::uint64_t id) const;
    void Add(std::uint64_t id);
  };
  struct Remote {
    std::uint64_t id = 0;
    std::unique_ptr<Aead> aead;
    Window window;
    std::int64_t lastSeen = 0;
  };
  Cipher cipher_;
  std::vector<Bytes> keys_;
  Bytes identityHashes_;  // first 16 bytes of BLAKE3 of each key after the first
  std::uint64_t sessionId_;
  std::uint64_t packetId_ = 0;
  Clock clock_;
  std::unique_ptr<Aead> aead_;  // this session's key (AES) or the key itself (ChaCha20)
  Remote current_, previous_;
};

}  // namespace borvanek::engine::outbound::shadowsocks
