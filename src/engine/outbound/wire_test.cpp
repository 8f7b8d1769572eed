// Byte-level tests of the Shadowsocks and Trojan wire formats. The vectors were computed with
// an independent implementation (Python's hashlib/hmac and the cryptography package).
#include <gtest/gtest.h>

#include <string>

#include "engine/outbound/address.h"
#include "engine/outbound/shadowsocks/aead.h"
#include "engine/outbound/trojan/request.h"

namespace borvanek::engine::outbound {
namespace {

// Reads pairs of hex digits. A trailing odd digit is ignored, and stoi throws on a non-hex pair.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// n bytes counting up from `from`, wrapping at 256. They serve as fixed salts, for example seq(16)
// is 00 01 … 0f.
Bytes seq(size_t n, std::uint8_t from = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

namespace ss = shadowsocks;

// One expected result per cipher: the key derived from "test-password", plus the stream and packet
// sealed under salt seq(KeySize).
struct Vector {
  ss::Cipher cipher;
  const char* key;
  const char* stream;  // salt 00 01 02 ..., then the chunk carrying "hello"
  const char* packet;  // salt, then sealed 01 0a000001 0035 "dns"
};

const Vector kVectors[] = {
    {ss::Cipher::kAes128Gcm, "dfb450efddbb5387197c84460623675b",
     "000102030405060708090a0b0c0d0e0fe8c5c92bc7672beaf66443ecc6aa8a67c08486b6ae9a8b09e6b5fb9bc3d"
     "6100acddfa9a601c7f5",
     "000102030405060708090a0b0c0d0e0fe9cacb6f3af22acaa9aeb8b65b6e1a1e12883ca7c81608a6c656"},
    {ss::Cipher::kAes256Gcm, "dfb450efddbb5387197c84460623675b69f2cebcd8ef520a3dfddef7c3d540b2",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fe0d5d26c6e2eb01a9250e04417"
     "90d05822a6c0722680c59339fa6b41e82c30dd7fc3fd3aae0f86",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fe1daa09ea59f33164064830d83"
     "6354cfd6a7856fad2792a3a1d4"},
    {ss::Cipher::kChacha20Poly1305,
     "dfb450efddbb5387197c84460623675b69f2cebcd8ef520a3dfddef7c3d540b2",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7a1a79777a873f787740097527"
     "93bc539edb9fbc399339ec928cbbe210f4860a5318fffec7ff2c",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7b15373e01f0be31b0328f5f6a"
     "1bede0a4d4063b78dfbcfc610d"},
};

TEST(Shadowsocks, KnownVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.key);
    size_t n = ss::KeySize(v.cipher);
    auto key = ss::DeriveKey("test-password", n);
    EXPECT_EQ(key, unhex(v.key));
    auto salt = seq(n);

    ss::Encryptor enc(v.cipher, key, salt);
    Bytes wire;
    enc.Seal(bytes("hello"), wire);
    EXPECT_EQ(wire, unhex(v.stream));

    auto datagram = unhex("010a000001003564");
    datagram.pop_back();
    auto dns = bytes("dns");
    datagram.insert(datagram.end(), dns.begin(), dns.end());
    EXPECT_EQ(ss::SealPacket(v.cipher, key, salt, datagram), unhex(v.packet));
    EXPECT_EQ(ss::OpenPacket(v.cipher, key, unhex(v.packet)), datagram);

    // A session's PacketCipher gives the same packets datagram after datagram, also after a
    // datagram that failed to open, and for another salt in between.
    ss::PacketCipher session(v.cipher, key);
    // Flipping the lowest bit of the last byte changes the tag, so opening must fail.
    auto tampered = unhex(v.packet);
    tampered.back() ^= 1;
    // Three rounds show that neither a failed open nor a seal under another salt leaves the
    // session's state changed.
    for (int i = 0; i < 3; ++i) {
      Bytes sealed, opened;
      session.Seal(salt, datagram, sealed);
      EXPECT_EQ(sealed, unhex(v.packet));
      EXPECT_TRUE(session.Open(unhex(v.packet), opened));
      EXPECT_EQ(opened, datagram);
      EXPECT_FALSE(session.Open(tampered, opened));
      session.Seal(seq(n, 7), datagram, sealed);
      EXPECT_EQ(ss::OpenPacket(v.cipher, key, sealed), datagram);
    }
    // One whose first datagram is a reply: the receiving side is set up on its own.
    ss::PacketCipher receiver(v.cipher, key);
    Bytes opened;
    EXPECT_FALSE(receiver.Open(tampered, opened));
    EXPECT_TRUE(receiver.Open(unhex(v.packet), opened));
    EXPECT_EQ(opened, datagram);
  }
}

TEST(Shadowsocks, StreamSurvivesAnySplitAndLargeWrites) {
  for (const auto& v : kVectors) {
    size_t n = ss::KeySize(v.cipher);
    auto key = ss::DeriveKey("pw", n);
    ss::Encryptor enc(v.cipher, key, seq(n));
    Bytes wire;
    // 40000 = 16383 + 16383 + 7234. With "tail" that makes four chunks, each adding a 2-byte
    // length and two 16-byte tags. For AES-128 the total is 16 + 4·34 + 40004 = 40156.
    auto big = seq(40000);  // three chunks: 0x3FFF + 0x3FFF + rest
    enc.Seal(big, wire);
    enc.Seal(bytes("tail"), wire);
    EXPECT_EQ(wire.size(), n + 4 * (2 + 16 + 16) + 40000 + 4);
    // Steps of 1, 7 and 1000 bytes, and one piece holding everything, so chunk edges fall inside
    // pieces in every way.
    for (size_t step : {size_t{1}, size_t{7}, size_t{1000}, wire.size()}) {
      ss::Decryptor dec(v.cipher, key);
      Bytes out;
      for (size_t at = 0; at < wire.size(); at += step) {
        auto piece =
            std::span<const std::uint8_t>(wire).subspan(at, std::min(step, wire.size() - at));
        ASSERT_TRUE(dec.Feed(piece, out));
      }
      Bytes want = big;
      want.insert(want.end(), {'t', 'a', 'i', 'l'});
      EXPECT_EQ(out, want) << "step " << step;
      // The same straight into a caller's buffer with the least room allowed, which a unit
      // completed by a piece must fit; one byte less is refused, not overrun.
      ss::Decryptor direct(v.cipher, key);
      Bytes got;
      for (size_t at = 0; at < wire.size(); at += step) {
        auto piece =
            std::span<const std::uint8_t>(wire).subspan(at, std::min(step, wire.size() - at));
        // Held is read before the piece is fed, so the room grows with what earlier pieces left
        // buffered. The refused call must leave the decryptor unchanged, or the next call on the
        // same piece would fail.
        Bytes room(piece.size() + direct.Held());
        size_t written = 0;
        EXPECT_FALSE(direct.FeedInto(piece, std::span(room).first(room.size() - 1), written));
        ASSERT_TRUE(direct.FeedInto(piece, room, written));
        got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(written));
      }
      EXPECT_EQ(got, want) << "step " << step;
    }
  }
}

TEST(Shadowsocks, TamperingAndWrongKeysAreRejected) {
  auto key = ss::DeriveKey("pw", 32);
  ss::Encryptor enc(ss::Cipher::kAes256Gcm, key, seq(32));
  Bytes wire;
  enc.Seal(bytes("payload"), wire);
  // flip equal to wire.size() changes no byte, so only the password differs. Index 32+5 lies in
  // the tag after the 2-byte length that follows the 32-byte salt. wire.size()-3 lies in the
  // payload chunk's tag.
  struct Case {
    const char* name;
    size_t flip;  // index of the byte to change; wire.size() = none
    std::string password;
  } cases[] = {
      {"length tag", 32 + 5, "pw"},
      {"payload", wire.size() - 3, "pw"},
      {"salt", 0, "pw"},
      {"wrong password", wire.size(), "other"},
  };
  for (const auto& c : cases) {
    Bytes w = wire;
    if (c.flip < w.size()) w[c.flip] ^= 1;
    ss::Decryptor dec(ss::Cipher::kAes256Gcm, ss::DeriveKey(c.password, 32));
    Bytes out;
    EXPECT_FALSE(dec.Feed(w, out)) << c.name;
  }
  auto pkt = ss::SealPacket(ss::Cipher::kAes256Gcm, key, seq(32), bytes("x"));
  pkt.back() ^= 1;
  EXPECT_FALSE(ss::OpenPacket(ss::Cipher::kAes256Gcm, key, pkt));
  // 40 bytes are fewer than a 32-byte salt plus a 16-byte tag, 48 in all.
  EXPECT_FALSE(ss::OpenPacket(ss::Cipher::kAes256Gcm, key, seq(40)));  // shorter than salt+tag
}

// Encoding is a type byte (01 IPv4, 04 IPv6, 03 name with a length byte), then the address, then
// the port big-endian. For example, port 80 is 0050.
TEST(Address, EncodeDecode) {
  struct Case {
    Target target;
    const char* hex;
  } cases[] = {
      {{"10.0.0.1", 53}, "010a0000010035"},
      {{"2001:db8::1", 443}, "0420010db800000000000000000000000101bb"},
      {{"web.test", 80}, "03087765622e746573740050"},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(AppendAddress(out, c.target));
    EXPECT_EQ(out, unhex(c.hex)) << c.target.host;
    auto d = DecodeAddress(out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->target, c.target);
    EXPECT_EQ(d->size, out.size());
    // Every proper prefix is "incomplete", not an error.
    for (size_t n = 0; n < out.size(); ++n) {
      auto part = DecodeAddress(std::span<const std::uint8_t>(out).first(n));
      ASSERT_TRUE(part);
      EXPECT_EQ(part->size, 0u);
    }
  }
  // An unknown type byte must be an error, not "incomplete".
  EXPECT_FALSE(DecodeAddress(unhex("05000000")));
  Bytes out;
  // A 256-character name cannot fit its one-byte length.
  EXPECT_FALSE(AppendAddress(out, {std::string(256, 'a'), 1}));
}

// The replies of a session in a row: each must decode as it would alone, whatever came before
// (the same source again, another port, another family, a name, a short or damaged one).
TEST(Address, TheLastSourceIsReusedOnlyWhenItsBytesMatch) {
  const char* sequence[] = {
      "010a000001003564",  // 10.0.0.1:53 and a payload byte
      "010a000001003564",
      "010a0000010036",                            // another port
      "010a000002003564",                          // another address
      "0420010db800000000000000000000000101bb00",  // IPv6
      "0420010db800000000000000000000000101bb00",
      "03087765622e746573740050",  // a name
      "010a000001",                // short: incomplete
      "010a000001003564",
      "05000000",  // unknown type
      "010a000001003564",
  };
  // LastAddress must agree with a stand-alone decode on success, failure and consumed size. got
  // starts as "stale", so a wrongly reused earlier target is caught.
  LastAddress last;
  for (const char* hex : sequence) {
    SCOPED_TRACE(hex);
    auto bytes = unhex(hex);
    auto alone = DecodeAddress(bytes);
    Target got{"stale", 1};
    auto used = last.Decode(bytes, got);
    ASSERT_EQ(bool(used), bool(alone));
    if (!alone) continue;
    EXPECT_EQ(*used, alone->size);
    // Size 0 means incomplete, and then no target is expected.
    if (alone->size != 0) {
      EXPECT_EQ(got, alone->target);
    }
  }
}

TEST(Trojan, RequestAndUDPFrames) {
  // The request opens with the password hash as 56 lowercase hex characters.
  EXPECT_EQ(trojan::PasswordHash("secret"),
            "95c7fbca92ac5083afda62a564a3d014fc3b72c9140e3cb99ea6bf12");
  auto req = trojan::EncodeRequest("secret", trojan::Command::kConnect, {"web.test", 80});
  ASSERT_TRUE(req);
  // After the hash come CRLF, the command byte 01, the address, and CRLF again.
  auto want = bytes("95c7fbca92ac5083afda62a564a3d014fc3b72c9140e3cb99ea6bf12\r\n");
  auto tail = unhex("0103087765622e7465737400500d0a");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(*req, want);

  Bytes stream;
  ASSERT_TRUE(trojan::AppendUDP(stream, {"10.0.0.1", 53}, bytes("query")));
  // A UDP frame is the address, a 2-byte payload length (here 0005), CRLF, and the payload.
  EXPECT_EQ(stream, unhex("010a00000100350005"
                          "0d0a"
                          "7175657279"));
  ASSERT_TRUE(trojan::AppendUDP(stream, {"10.0.0.2", 54}, bytes("")));
  auto f = trojan::DecodeUDP(stream);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->from, (Target{"10.0.0.1", 53}));
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), bytes("query"));
  auto rest = std::span<const std::uint8_t>(stream).subspan(f->size);
  auto g = trojan::DecodeUDP(rest);
  ASSERT_TRUE(g);
  // A frame with an empty payload takes exactly its header bytes.
  EXPECT_EQ(g->size, rest.size());
  EXPECT_TRUE(g->payload.empty());
  // Ten bytes end inside the first frame's header, so the result is incomplete (size 0) rather
  // than an error.
  auto partial = trojan::DecodeUDP(std::span<const std::uint8_t>(stream).first(10));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size, 0u);
  // The two bytes where 0d0a belongs hold 5858. The frame is then malformed, not merely
  // incomplete.
  Bytes bad = unhex("010a0000010035000558587175657279");
  EXPECT_FALSE(trojan::DecodeUDP(bad));
}

}  // namespace
}  // namespace borvanek::engine::outbound
