// Byte-level tests of the VLESS and VMess wire formats. The VMess vectors were computed with an
// independent implementation (Python's hmac/hashlib and the cryptography package, nesting the
// KDF's HMACs through hmac's own hash-constructor hook).
#include <gtest/gtest.h>

#include <string>

#include "engine/outbound/address.h"
#include "engine/outbound/vless/header.h"
#include "engine/outbound/vmess/aead.h"

namespace borvanek::engine::outbound {
namespace {

// Reads pairs of hex digits as bytes, e.g. "0a01" gives {10, 1}; an odd trailing digit is ignored
// because each step needs two characters.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Lowercase, high nibble first, two characters per byte, so results compare directly with the
// expected strings.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// n bytes counting up from `from`, wrapping through the cast: seq(3, 254) is fe ff 00.
Bytes seq(size_t n, std::uint8_t from = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// A fixed user id shared by the VLESS and VMess tests so their expected bytes stay reproducible.
const std::array<std::uint8_t, 16> kUuid = {0x0b, 0x7d, 0x2a, 0x4e, 0x3c, 0x1f, 0x4d, 0x5e,
                                            0x8a, 0x9b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};

TEST(PortAddress, EncodesAndDecodesEachKind) {
  struct Case {
    Target target;
    const char* wire;
  } cases[] = {
      {{"10.0.0.1", 80}, "0050010a000001"},
      {{"web.test", 443}, "01bb02087765622e74657374"},
      {{"2001:db8::1", 53}, "00350320010db8000000000000000000000001"},
  };
  // Each target must encode to exactly the listed bytes, and decoding them must give back the same
  // target with the whole buffer counted as consumed.
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(AppendPortAddress(out, c.target));
    EXPECT_EQ(hex(out), c.wire);
    auto back = DecodePortAddress(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target, c.target);
    EXPECT_EQ(back->size, out.size());
    // Every shorter prefix is incomplete, never wrong.
    for (size_t n = 0; n < out.size(); ++n) {
      // Every prefix from the empty span to one byte short must decode as success with size 0, so
      // a reader waits for more bytes instead of failing.
      auto part = DecodePortAddress(std::span(out).first(n));
      ASSERT_TRUE(part);
      EXPECT_EQ(part->size, 0u);
    }
  }
  // These inputs must be rejected outright, not reported as incomplete.
  EXPECT_FALSE(DecodePortAddress(unhex("005009")));
  EXPECT_FALSE(DecodePortAddress(unhex("00500200")));
}

TEST(Vless, RequestHeader) {
  auto tcp = vless::EncodeRequest(kUuid, vless::Command::kTcp, {"web.test", 80});
  ASSERT_TRUE(tcp);
  EXPECT_EQ(hex(*tcp),
            "000b7d2a4e3c1f4d5e8a9b1c2d3e4f5a6b"
            "00"
            "01"
            "0050"
            "02087765622e74657374");
  auto udp = vless::EncodeRequest(kUuid, vless::Command::kUdp, {"10.0.0.1", 53});
  ASSERT_TRUE(udp);
  EXPECT_EQ(hex(*udp),
            "000b7d2a4e3c1f4d5e8a9b1c2d3e4f5a6b"
            "00"
            "02"
            "0035010a000001");
  // A host of 256 characters cannot be encoded, so EncodeRequest fails instead of producing a
  // header.
  EXPECT_FALSE(vless::EncodeRequest(kUuid, vless::Command::kTcp, {std::string(256, 'a'), 1}));
}

TEST(Vless, ResponseHeaderAndPackets) {
  struct Case {
    const char* wire;
    size_t size;  // 0 = incomplete
    bool ok;
  } cases[] = {
      {"", 0, true},       {"00", 0, true},         {"0000", 2, true}, {"000000ff", 2, true},
      {"0002aa", 0, true}, {"0002aabb77", 4, true}, {"01", 0, false},  {"ff00", 0, false},
  };
  // Size 0 with ok means more bytes are needed; ok false means ParseResponse returned an error;
  // otherwise the size counts only the header, which is why the four-byte input still reports 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto r = vless::ParseResponse(unhex(c.wire));
    ASSERT_EQ(bool(r), c.ok);
    if (r) {
      EXPECT_EQ(*r, c.size);
    }
  }
  // Two frames back to back, the second with an empty payload.
  Bytes frames;
  ASSERT_TRUE(vless::AppendPacket(frames, unhex("6869")));
  ASSERT_TRUE(vless::AppendPacket(frames, {}));
  EXPECT_EQ(hex(frames), "000268690000");
  // DecodePacket reads only the first frame, so its size of 4 leaves the empty frame for a later
  // call, and a three-byte prefix is still incomplete.
  auto p = vless::DecodePacket(frames);
  EXPECT_EQ(p.size, 4u);
  EXPECT_EQ(hex(p.payload), "6869");
  EXPECT_EQ(vless::DecodePacket(std::span(frames).first(3)).size, 0u);
  // A 70000-byte payload is more than one frame can carry, so AppendPacket refuses it.
  Bytes big(70000);
  Bytes out;
  EXPECT_FALSE(vless::AppendPacket(out, big));
}

TEST(Vmess, KeysAndKdfMatchTheIndependentImplementation) {
  // The KDF is checked with an empty path, one label, and a label followed by two binary parts.
  auto cmd = vmess::CmdKey(kUuid);
  EXPECT_EQ(hex(cmd), "9c53b97d1f367c2fa9a7d70c7a4c4f5d");
  EXPECT_EQ(hex(vmess::KDF(cmd, {})),
            "a797c20e6fb1cc4dcdb9a43a0c2f6fe509daf629073d54f76edea08fd5e3d165");
  EXPECT_EQ(hex(vmess::KDF(cmd, {"AES Auth ID Encryption"})),
            "d8f45dbcbe754b115be23502f2bf74ae1fa0940b5af4a39ea01022c715252987");
  Bytes a = seq(16), n = seq(8);
  // The binary parts go in as string_views over the byte buffers, since the path is given as text
  // pieces.
  std::string_view av(reinterpret_cast<const char*>(a.data()), a.size());
  std::string_view nv(reinterpret_cast<const char*>(n.data()), n.size());
  EXPECT_EQ(hex(vmess::KDF(cmd, {"VMess Header AEAD Key", av, nv})),
            "1915d34419f7ad3f6fcfade28ce413af5d0a3bfcae9fb2001dbba5fc843d899c");
  EXPECT_EQ(hex(vmess::AuthID(cmd, 1700000000, 0x01020304)), "5edc96e9a4d36d0aeed89b3bb597a6c6");
}

// Every field is fixed, so SealRequest is deterministic and its output can be compared byte for
// byte.
vmess::Request request() {
  vmess::Request r;
  r.cmdKey = vmess::CmdKey(kUuid);
  std::copy_n(seq(16).begin(), 16, r.bodyIV.begin());
  std::copy_n(seq(16, 16).begin(), 16, r.bodyKey.begin());
  // The response must carry this value back; opening it with 0x43 below fails.
  r.responseAuth = 0x42;
  r.options = vmess::kChunkStream | vmess::kChunkMasking | vmess::kGlobalPadding;
  r.security = vmess::Security::kAes128Gcm;
  r.command = vmess::Command::kTcp;
  r.target = {"10.0.0.1", 80};
  r.padding = {0xaa, 0xbb, 0xcc};
  r.time = 1700000000;
  r.authRandom = 0x01020304;
  std::copy_n(seq(8, 100).begin(), 8, r.nonce.begin());
  return r;
}

TEST(Vmess, SealedRequestAndResponse) {
  auto r = request();
  // The sealed request begins with the AuthID vector of the previous test, since request() uses
  // the same time and random value.
  auto sealed = vmess::SealRequest(r);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex(*sealed),
            "5edc96e9a4d36d0aeed89b3bb597a6c663205be6a0e668c49218fa4728f5a276ba246465666768696a6b"
            "ce9c8af79bd4d1d0016e154437e288c275cfc0da1df9e1927392f3ffa8bf6bce990874ee44fbe5e5c785"
            "745ed53d79d537e6e5a164b67af185e2f69eae1921e9afa60c1f");

  // The response is opened with keys derived from the request's body key and IV.
  auto rk = vmess::ResponseKey(r.bodyKey), riv = vmess::ResponseKey(r.bodyIV);
  Bytes resp =
      unhex("9bdfb1639712b6a6348d0087b8d1af379ecf70afb5ebb377066e79586918c758b5afc6888061");
  // Every strict prefix must read as incomplete with size 0, never as an error.
  for (size_t n = 0; n < resp.size(); ++n) {
    auto part = vmess::OpenResponse(rk, riv, 0x42, std::span(resp).first(n));
    ASSERT_TRUE(part) << n;
    EXPECT_EQ(*part, 0u);
  }
  auto whole = vmess::OpenResponse(rk, riv, 0x42, resp);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, resp.size());
  EXPECT_FALSE(vmess::OpenResponse(rk, riv, 0x43, resp));  // another request's answer
  // One flipped bit must make authentication fail.
  resp[3] ^= 1;
  EXPECT_FALSE(vmess::OpenResponse(rk, riv, 0x42, resp));  // damaged
}

// The server's chunks ("hello", then the end) with length masking and padding, for both
// ciphers, fed one byte at a time.
TEST(Vmess, OpensMaskedPaddedChunks) {
  struct Case {
    vmess::Security security;
    const char* wire;
  } cases[] = {
      {vmess::Security::kAes128Gcm,
       "93d868cc48dfb6f4991ff32ae8183c05fc12b7578da7c1000000000000000000000000000000000000000000"
       "0000000000912b8e4463f014dda698f74faab7eea32090000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000"},
      {vmess::Security::kChacha20Poly1305,
       "93d8e647892a5480e5794b52443c5624ccee0a1dcae43d000000000000000000000000000000000000000000"
       "0000000000912beadac472e345c51ed08d25b20b7dc98c000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000"},
  };
  auto r = request();
  auto rk = vmess::ResponseKey(r.bodyKey), riv = vmess::ResponseKey(r.bodyIV);
  for (const auto& c : cases) {
    vmess::ChunkOpener opener(c.security, r.options, rk, riv);
    Bytes wire = unhex(c.wire), payload, got;
    bool ended = false;
    // Bytes arrive one at a time; after each, Next is drained until it stops yielding chunks, so a
    // byte completing a chunk loses nothing.
    for (auto b : wire) {
      opener.Push(std::span(&b, 1));
      for (;;) {
        auto st = opener.Next(payload);
        ASSERT_TRUE(st);
        if (*st == vmess::ChunkOpener::State::kChunk)
          got.insert(got.end(), payload.begin(), payload.end());
        if (*st == vmess::ChunkOpener::State::kEnd) ended = true;
        if (*st != vmess::ChunkOpener::State::kChunk) break;
      }
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    EXPECT_TRUE(ended);
    // A damaged chunk ends the stream with an error.
    vmess::ChunkOpener bad(c.security, r.options, rk, riv);
    // One flipped bit, with the whole wire pushed at once, must make the first Next fail.
    wire[5] ^= 1;
    bad.Push(wire);
    EXPECT_FALSE(bad.Next(payload));
  }
}

// Our sealer against our opener, for every security and option set the client sends, with
// writes larger than a chunk: what one seals the other must open unchanged.
TEST(Vmess, ChunkRoundTripForEverySecurity) {
  struct Case {
    vmess::Security security;
    std::uint8_t options;
  } cases[] = {
      {vmess::Security::kAes128Gcm,
       vmess::kChunkStream | vmess::kChunkMasking | vmess::kGlobalPadding},
      {vmess::Security::kChacha20Poly1305,
       vmess::kChunkStream | vmess::kChunkMasking | vmess::kGlobalPadding},
      {vmess::Security::kNone, vmess::kChunkStream | vmess::kChunkMasking},
      {vmess::Security::kAes128Gcm, vmess::kChunkStream},
  };
  vmess::Block key{}, iv{};
  key[0] = 7;
  iv[1] = 9;
  Bytes data(20000);
  // A pattern of i * 31 cut to a byte (i = 9 gives 279, stored as 23), so misplaced bytes show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  for (const auto& c : cases) {
    vmess::ChunkSealer sealer(c.security, c.options, key, iv);
    vmess::ChunkOpener opener(c.security, c.options, key, iv);
    Bytes wire;
    // A large write, a ten-byte one and the end mark are opened in one pass; each chunk must stay
    // within kMaxChunkPayload and the stream must end with kEnd.
    sealer.Seal(data, wire);
    sealer.Seal(std::span(data).first(10), wire);
    sealer.SealEnd(wire);
    opener.Push(wire);
    Bytes got, payload;
    for (;;) {
      auto st = opener.Next(payload);
      ASSERT_TRUE(st);
      if (*st != vmess::ChunkOpener::State::kChunk) {
        EXPECT_EQ(*st, vmess::ChunkOpener::State::kEnd);
        break;
      }
      EXPECT_LE(payload.size(), vmess::kMaxChunkPayload);
      got.insert(got.end(), payload.begin(), payload.end());
    }
    // 20000 + 10 bytes come back, and the first 20000 must match data.
    EXPECT_EQ(got.size(), data.size() + 10);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  }
}

}  // namespace
}  // namespace borvanek::engine::outbound
