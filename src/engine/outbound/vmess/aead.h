// VMess wire format with the AEAD header (alterId 0), without I/O.
//
// Request: authID (16) | sealed header length (2 + 16) | connection nonce (8) | sealed header.
// The header holds version 1, the body IV and key, a response byte, the options, padding
// length and security, the command, the port-first address, random padding and an FNV-1a
// checksum. Keys and nonces come from the nested-HMAC KDF over the user's command key.
// Response: a sealed length and a sealed header whose first byte echoes the response byte.
// Body: chunks of a 2-byte length (masked with a SHAKE128 stream over the IV), the sealed
// payload and random padding; an empty chunk ends the stream. Security "none" sends the
// payload without a tag; "zero" sends the data without chunks at all.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "engine/outbound/address.h"

namespace borvanek::engine::outbound::vmess {

using Uuid = std::array<std::uint8_t, 16>;
using Block = std::array<std::uint8_t, 16>;

enum class Security : std::uint8_t { kAes128Gcm = 3, kChacha20Poly1305 = 4, kNone = 5 };

enum Option : std::uint8_t {
  kChunkStream = 0x01,
  kChunkMasking = 0x04,
  kGlobalPadding = 0x08,
};

enum class Command : std::uint8_t { kTcp = 1, kUdp = 2 };

// The user's command key: MD5 of the UUID and a fixed text.
Block CmdKey(const Uuid& id);

// KDF: HMAC-SHA256 keyed with "VMess AEAD KDF", wrapped in one HMAC per path element (each
// element the key of an HMAC whose hash is the construction so far), applied to key.
std::array<std::uint8_t, 32> KDF(std::span<const std::uint8_t> key,
                                 std::initializer_list<std::string_view> path);

// AuthID: time (8, big-endian) | random (4) | CRC-32 of those 12, encrypted with AES-128
// under KDF(cmdKey, "AES Auth ID Encryption").
Block AuthID(const Block& cmdKey, std::int64_t unixTime, std::uint32_t random);

// Everything a request header needs, the random parts included (so it can be tested).
struct Request {
  Block cmdKey{};
  Block bodyKey{}, bodyIV{};
  std::uint8_t responseAuth = 0;
  std::uint8_t options = 0;
  Security security = Security::kAes128Gcm;
  Command command = Command::kTcp;
  Target target;
  Bytes padding;  // 0 to 15 random bytes
  std::int64_t time = 0;
  std::uint32_t authRandom = 0;
  std::array<std::uint8_t, 8> nonce{};
};

// SealRequest builds the request as it goes on the wire.
base::Result<Bytes> SealRequest(const Request& r);

// The response side's key and IV: the first 16 bytes of SHA-256 of the request's.
Block ResponseKey(const Block& bodyKey);

// OpenResponse reads the response header from the start of data: the bytes it takes, 0 while
// it is incomplete, an error when it does not open or does not echo responseAuth.
base::Result<size_t> OpenResponse(const Block& respKey, const Block& respIV,
                                  std::uint8_t responseAuth, std::span<const std::uint8_t> data);

// SHAKE128 over a seed, read two bytes at a time (length masks and padding lengths).
class Shake {
 public:
  explicit Shake(std::span<const std::uint8_t> seed);
  ~Shake();
  Shake(const Shake&) = delete;
  Shake& operator=(const Shake&) = delete;
  std::uint16_t Next();

 private:
  EVP_MD_CTX* absorbed_ = nullptr;
  Bytes out_;
  size_t pos_ = 0;
};

// Largest payload of one chunk (the reference implementation's 8 KiB buffer, less the length,
// tag and the largest padding).
inline constexpr size_t kMaxChunkPayload = 8192 - 2 - 16 - 64;

// Seals the body's chunks of one direction.
class ChunkSealer {
 public:
  ChunkSealer(Security s, std::uint8_t options, const Block& key, const Block& iv);
  ~ChunkSealer();
  ChunkSealer(const ChunkSealer&) = delete;
  ChunkSealer& operator=(const ChunkSealer&) = delete;
  // Appends data as chunks (split at kMaxChunkPayload; as one chunk when packet is set).
  void Seal(std::span<const std::uint8_t> data, Bytes& out);
  // Appends the empty chunk that ends the stream.
  void SealEnd(Bytes& out);

 private:
  void sealOne(std::span<const std::uint8_t> payload, Bytes& out);
  Security security_;
  std::uint8_t options_;
  Block iv_;
  std::unique_ptr<Shake> shake_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::uint16_t count_ = 0;
};

// Opens the body's chunks of one direction, fed in pieces of any size.
class ChunkOpener {
 public:
  ChunkOpener(Security s, std::uint8_t options, const Block& key, const Block& iv);
  ~ChunkOpener();
  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;

  void Push(std::span<const std::uint8_t> in);
  enum class State { kChunk, kNeedMore, kEnd };
  // Opens the next complete chunk into payload (replacing it). An error (a chunk that does
  // not open) is final.
  base::Result<State> Next(Bytes& payload);

 private:
  Security security_;
  std::uint8_t options_;
  Block iv_;
  std::unique_ptr<Shake> shake_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::uint16_t count_ = 0;
  Bytes in_;
  size_t pos_ = 0;
  bool haveSize_ = false, ended_ = false;
  size_t size_ = 0, padding_ = 0;
};

}  // namespace borvanek::engine::outbound::vmess
