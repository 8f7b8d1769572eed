// BLAKE3 (hash, keyed hash and key derivation), portable and single-threaded. Shadowsocks 2022
// derives its session keys with it; Debian ships no C library for it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace borvanek::engine::outbound::shadowsocks {

class Blake3 {
 public:
  Blake3();                                                // plain hash
  explicit Blake3(std::span<const std::uint8_t, 32> key);  // keyed hash
  // Key derivation: the context string selects the purpose; feed the key material with Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const std::uint8_t> data);
  // Writes out.size() bytes of output (any length: BLAKE3 is extendable). Does not change
  // the state, so it may be called again.
  void Finalize(std::span<std::uint8_t> out) const;

 private:
  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  struct Chunk {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t blockLen = 0;
    std::uint8_t blocksCompressed = 0;
    size_t Len() const { return size_t{blocksCompressed} * 64 + blockLen; }
  };
  void startChunk(std::uint64_t counter);
  void pushChunkCv(std::array<std::uint32_t, 8> cv, std::uint64_t totalChunks);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  Chunk chunk_;
  std::vector<std::array<std::uint32_t, 8>> stack_;
};

// One-call helpers.
std::vector<std::uint8_t> Blake3Hash(std::span<const std::uint8_t> data, size_t outLen = 32);
std::vector<std::uint8_t> Blake3DeriveKey(std::string_view context,
                                          std::span<const std::uint8_t> material, size_t outLen);

}  // namespace borvanek::engine::outbound::shadowsocks
