/*
 * Computes BLAKE3 hashes incrementally. Input is split into 1024-byte chunks of 64-byte blocks,
 * and each chunk is compressed down to an 8-word chaining value. Chunk values are merged into a
 * binary tree that is held as a stack of completed subtree roots. Update compresses a block only
 * once more input has arrived, so the last block is always left for Finalize. Finalize folds the
 * stack from right to left and then produces output of any length by compressing the root node
 * with increasing counters. Plain hashing, keyed hashing and key derivation share this machinery
 * and differ only in their starting key and flags.
 */
#include "engine/outbound/shadowsocks/blake3.h"

#include <algorithm>
#include <cstring>

namespace borvanek::engine::outbound::shadowsocks {
namespace {

constexpr std::array<std::uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                        kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;

constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes the message words x and y into four state words, with rotations of 16, 12, 8 and 7.
inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

using Words16 = std::array<std::uint32_t, 16>;
using Cv = std::array<std::uint32_t, 8>;

Words16 compress(const Cv& cv, const Words16& block, std::uint64_t counter, std::uint32_t len,
                 std::uint32_t flags) {
  // The state is the chaining value, four IV words, the 64-bit counter split into low and high
  // words, the block length and the flags.
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIV[0],
                         kIV[1],
                         kIV[2],
                         kIV[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         len,
                         flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The message words are permuted between rounds but not after the seventh.
    if (round < 6) {
      Words16 p;
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      m = p;
    }
  }
  Words16 out;
  // Words 0–7 are the next chaining value. Words 8–15 extend the output, and only Finalize uses
  // them, for bytes 32–63 of each 64-byte output block.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

Words16 wordsOf(const std::uint8_t* block) {
  Words16 w;
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
           std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
  return w;
}

Cv first8(const Words16& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

// A node whose output is not yet known to be the root.
struct Output {
  Cv cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t len;
  std::uint32_t flags;
  Cv ChainingValue() const { return first8(compress(cv, block, counter, len, flags)); }
};

Output parentOutput(const Cv& left, const Cv& right, const Cv& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // A parent node is keyed with the mode key, uses counter 0 and length 64, and its block holds
  // the left child's words followed by the right child's.
  return {key, block, 0, kBlockLen, kParent | flags};
}

}  // namespace

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags)
    : key_(key), flags_(flags) {
  startChunk(0);
}

Blake3::Blake3() : Blake3(kIV, 0) {}

// The 32-byte key is read as eight little-endian words. startChunk runs again because the
// delegated constructor started the chunk with kIV as its key.
Blake3::Blake3(std::span<const std::uint8_t, 32> key) : Blake3(kIV, kKeyedHash) {
  std::uint8_t block[64] = {};
  std::memcpy(block, key.data(), 32);
  auto w = wordsOf(block);
  key_ = first8(w);
  startChunk(0);
}

// The context string is hashed with the context flag. Its 32-byte output, read as words, keys a
// second hasher with the material flag; the caller then feeds the material into that hasher.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update({reinterpret_cast<const std::uint8_t*>(context.data()), context.size()});
  std::uint8_t contextKey[64] = {};
  ctx.Finalize(std::span<std::uint8_t>(contextKey, 32));
  return Blake3(first8(wordsOf(contextKey)), kDeriveKeyMaterial);
}

void Blake3::startChunk(std::uint64_t counter) {
  chunk_ = Chunk{};
  chunk_.cv = key_;
  chunk_.counter = counter;
}

void Blake3::pushChunkCv(Cv cv, std::uint64_t totalChunks) {
  // Merge completed subtrees: every trailing zero bit of the chunk count closes one.
  while ((totalChunks & 1) == 0) {
    cv = parentOutput(stack_.back(), cv, key_, flags_).ChainingValue();
    stack_.pop_back();
    totalChunks >>= 1;
  }
  stack_.push_back(cv);
}

void Blake3::Update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A full chunk is finished only when more input has arrived, and it is checked before the full
    // block. This way the chunk's last block is compressed here with the chunk-end flag and is
    // never passed over by the block step below.
    if (chunk_.Len() == kChunkLen) {
      // The chunk is full and more input follows, so it is not the root: finish it.
      std::uint32_t flags = flags_ | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u);
      Cv cv = first8(compress(chunk_.cv, wordsOf(chunk_.block.data()), chunk_.counter,
                              chunk_.blockLen, flags));
      std::uint64_t total = chunk_.counter + 1;
      pushChunkCv(cv, total);
      startChunk(total);
    }
    // A full block is compressed only once more data follows. Example: exactly 64 bytes of input
    // stay uncompressed, so Finalize can treat them as the root.
    if (chunk_.blockLen == kBlockLen) {
      std::uint32_t flags = flags_ | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u);
      chunk_.cv = first8(
          compress(chunk_.cv, wordsOf(chunk_.block.data()), chunk_.counter, kBlockLen, flags));
      ++chunk_.blocksCompressed;
      chunk_.block.fill(0);
      chunk_.blockLen = 0;
    }
    size_t take = std::min(data.size(), kBlockLen - chunk_.blockLen);
    std::memcpy(chunk_.block.data() + chunk_.blockLen, data.data(), take);
    chunk_.blockLen = static_cast<std::uint8_t>(chunk_.blockLen + take);
    data = data.subspan(take);
  }
}

// Finalize is const, so Update may continue after it. The pending node is folded with the stack
// from the newest entry to the oldest, and the root flag is added only to the output compressions.
void Blake3::Finalize(std::span<std::uint8_t> out) const {
  Output o{chunk_.cv, wordsOf(chunk_.block.data()), chunk_.counter, chunk_.blockLen,
           flags_ | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u)};
  for (size_t i = stack_.size(); i-- > 0;)
    o = parentOutput(stack_[i], o.ChainingValue(), key_, flags_);
  for (std::uint64_t block = 0; !out.empty(); ++block) {
    Words16 w = compress(o.cv, o.block, block, o.len, o.flags | kRoot);
    size_t n = std::min<size_t>(out.size(), 64);
    // Output bytes come from all 16 words, little-endian, 64 bytes per counter value.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
    out = out.subspan(n);
  }
}

std::vector<std::uint8_t> Blake3Hash(std::span<const std::uint8_t> data, size_t outLen) {
  Blake3 h;
  h.Update(data);
  std::vector<std::uint8_t> out(outLen);
  h.Finalize(out);
  return out;
}

std::vector<std::uint8_t> Blake3DeriveKey(std::string_view context,
                                          std::span<const std::uint8_t> material, size_t outLen) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  std::vector<std::uint8_t> out(outLen);
  h.Finalize(out);
  return out;
}

}  // namespace borvanek::engine::outbound::shadowsocks
