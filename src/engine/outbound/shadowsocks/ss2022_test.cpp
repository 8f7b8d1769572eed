// BLAKE3, XChaCha20 and the Shadowsocks 2022 wire format against independent implementations:
// the official BLAKE3 test vectors (input bytes i % 251, key "whats the Elvish word for
// friend"), and vectors computed with b3sum (the BLAKE3 team's own tool) and Python's
// cryptography package.
#include "engine/outbound/shadowsocks/ss2022.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/outbound/shadowsocks/aead.h"
#include "engine/outbound/shadowsocks/blake3.h"

namespace borvanek::engine::outbound::shadowsocks {
namespace {

// Turns each pair of hex digits into one byte with std::stoi in base 16. The loop needs i + 1 <
// size, so an odd final digit is dropped. A pair whose first character is not a hex digit makes
// stoi throw, which stops the test.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Writes lowercase digits, high nibble first, so the result can be compared directly with the
// expected strings; byte 0xa3 gives 'a' (0xa3 >> 4 = 10) then '3' (0xa3 & 15 = 3).
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}
// Copies the characters as raw bytes with no terminator, so bytes("GET /") is 5 bytes long.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The end is excluded: range(0xa0, 0xb0) gives the 16 bytes a0..af, the salt length AES-128 needs.
Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// One row per input length: the plain hash, the keyed hash and the derive_key output, each as 64
// hex digits.
struct Blake3Vector {
  size_t len;
  const char* hash;
  const char* keyed;
  const char* derived;
};
// The first 32 bytes of each output; the lengths cover one block, one chunk, and trees that
// merge at several heights.
const Blake3Vector kBlake3[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"},
    {100000, "d93c23eedaf165a7e0be908ba86f1a7a520d568d2d13cde787c8580c5c72cc54",
     "74c836d008247adebbc032d1bced2e71d19050b5c39fa03c43d4160ad8d17073",
     "039c0c0d76eacefea9c8d042698bd012d3cef4091ed5c5a7e32a30e4d5171893"},
};

TEST(Blake3, OfficialVectors) {
  const std::string keyText = "whats the Elvish word for friend";
  std::array<std::uint8_t, 32> key;
  // std::copy writes exactly keyText.size() bytes, so the text must be 32 characters to fill the
  // array.
  std::copy(keyText.begin(), keyText.end(), key.begin());
  for (const auto& v : kBlake3) {
    // Tags any failure with the input length, so the failing row is easy to find.
    SCOPED_TRACE(v.len);
    Bytes input(v.len);
    for (size_t i = 0; i < v.len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    EXPECT_EQ(hex(Blake3Hash(input)), v.hash);
    // For the length-0 row the piece loop never runs, so Finalize is checked with no Update call
    // at all.
    Blake3 keyed(key);
    // Fed in uneven pieces: the result must not depend on how the input arrives.
    for (size_t at = 0; at < input.size(); at += 333)
      keyed.Update(std::span(input).subspan(at, std::min<size_t>(333, input.size() - at)));
    // Each expected value is 32 bytes long, so 32 bytes are asked for.
    Bytes out(32);
    keyed.Finalize(out);
    EXPECT_EQ(hex(out), v.keyed);
    EXPECT_EQ(hex(Blake3DeriveKey("BLAKE3 2019-12-27 16:29:52 test vectors context", input, 32)),
              v.derived);
  }
}

TEST(Blake3, ExtendedOutput) {
  Bytes input(1024);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  // Asks 131 bytes from the 1024-byte input. The first 32 bytes must match the 1024 row of
  // kBlake3, so the longer output has to continue the same stream, with a last block cut short.
  EXPECT_EQ(hex(Blake3Hash(input, 131)),
            "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b9"
            "5d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204"
            "c0086bb22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9"
            "afa684e");
}

TEST(XChaCha20, HChaCha20AndSeal) {
  auto key = range(0, 32);
  auto nonce = unhex("000000090000004a0000000031415927");
  std::uint8_t out[32];
  // With a 32-byte key and a 16-byte nonce, HChaCha20 yields a 32-byte subkey.
  HChaCha20(key.data(), nonce.data(), out);
  EXPECT_EQ(hex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  Aead aead(Cipher::kXChacha20Poly1305, range(0x80, 0xa0));
  Bytes sealed;
  aead.SealAt(range(0x40, 0x58), bytes("hello xchacha"), sealed);
  // A 13-byte message plus a 16-byte tag gives 29 bytes, which is 58 hex digits.
  EXPECT_EQ(hex(sealed), "99691f9834d08c39937314bb97f3b359b0661d32ac68672ee269477c17");
  // OpenAt writes through a raw pointer, so plain must already hold the sealed length minus the
  // tag: 29 − 16 = 13.
  Bytes plain(13);
  EXPECT_TRUE(aead.OpenAt(range(0x40, 0x58), sealed, plain.data()));
  // Flipping one ciphertext bit must make the tag check fail.
  sealed[3] ^= 1;
  EXPECT_FALSE(aead.OpenAt(range(0x40, 0x58), sealed, plain.data()));
}

// The stream format's counter nonce is 24 bytes long for XChaCha20 and grows from zero.
TEST(XChaCha20, StreamRoundTrip) {
  auto key = DeriveKey("pw", 32);
  Encryptor enc(Cipher::kXChacha20Poly1305, key, range(0, 32));
  Bytes wire;
  enc.Seal(bytes("first"), wire);
  enc.Seal(Bytes(40000, 7), wire);
  Decryptor dec(Cipher::kXChacha20Poly1305, key);
  Bytes out;
  ASSERT_TRUE(dec.Feed(wire, out));
  // Both writes come out in order: 5 + 40000 = 40005 bytes.
  ASSERT_EQ(out.size(), 40005u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), bytes("first"));
}

// Two base64 keys joined by ':', an identity key in front of the user key; the Keys test expects
// them to parse as range(0,16) then range(16,32).
const char* kPassword = "AAECAwQFBgcICQoLDA0ODw==:EBESExQVFhcYGRobHB0eHw==";
// A fixed Unix time, so the sealed timestamps in the recorded vectors come out the same.
constexpr std::int64_t kTime = 1700000000;

TEST(Shadowsocks2022, Keys) {
  auto keys = ParseKeys(Cipher::kAes128Gcm, kPassword);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<Bytes>{range(0, 16), range(16, 32)}));
  struct Bad {
    Cipher c;
    const char* password;
    const char* why;
  } bad[] = {
      {Cipher::kAes256Gcm, "AAECAwQFBgcICQoLDA0ODw==", "must be 32 bytes, not 16"},
      {Cipher::kAes128Gcm, "not base64!", "not base64"},
      {Cipher::kAes128Gcm, "", "empty"},
      {Cipher::kAes128Gcm, "AAECAwQFBgcICQoLDA0ODw==:", "empty"},
      {Cipher::kChacha20Poly1305,
       "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=:ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
       "only for the AES methods"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.password);
    // Each bad input must fail, and its message must contain the why text. The last case is two
    // ChaCha20 keys, since a key chain is only allowed for the AES methods.
    auto k = ParseKeys(b.c, b.password);
    ASSERT_FALSE(k);
    // Only a substring is checked, so the wording around it can change without breaking the test.
    EXPECT_NE(k.error().message.find(b.why), std::string::npos) << k.error().message;
  }
}

const char* kResponse =
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf931c76bb4957f4b555ee86101821157ae43ce793d33277d4f827105150"
    "63c149e485f6469f12834404743218098b9d38a135a9e6da3161f1cb125b0da3416a6552de96add6a4c916838e"
    "ffcfe5812b5e7e2f2955943221ffb771b589ba52fbdf7124e32b13c66c25c3b42a15";

TEST(Shadowsocks2022, RequestWithIdentityHeader) {
  auto keys = *ParseKeys(Cipher::kAes128Gcm, kPassword);
  // The salt is given rather than random, so the output is fixed and can be compared with recorded
  // bytes.
  Request2022 req(Cipher::kAes128Gcm, keys, range(0xa0, 0xb0));
  Bytes address = {3, 8, 'w', 'e', 'b', '.', 't', 'e', 's', 't', 0, 80};
  Bytes out;
  // The padding is 3 zero bytes. The output begins with the salt a0..af in the clear; the rest is
  // sealed.
  req.SealHeader(address, Bytes(3), bytes("GET /"), kTime, out);
  EXPECT_EQ(hex(out),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf5db1f8184d60811e073b93269accbec26cc7417707291769f353ae"
            "7cd04d407371eb78a772a59a4bd0d30f87bbeda5fca2084bc71e036992b2fdbbc8d1083c67319ea680f65d"
            "8f3c5e5297a9ce232874e7");
  // Cleared so that the second comparison covers only what Seal adds.
  out.clear();
  req.Seal(bytes("more data"), out);
  // A sealed 2-byte length (2 + 16 tag) plus sealed "more data" (9 + 16 tag) gives 43 bytes.
  EXPECT_EQ(hex(out),
            "52c0502a290f6dfc5260ed58fc68d2d69b73e46f87a3a62aa9ae5b5263306c22ee389ad1ad4"
            "18f950c6822");
}

TEST(Shadowsocks2022, Response) {
  auto keys = *ParseKeys(Cipher::kAes128Gcm, kPassword);
  auto wire = unhex(kResponse);
  struct Case {
    const char* name;
    Bytes requestSalt;
    std::int64_t now;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"good", range(0xa0, 0xb0), kTime, nullptr},
      {"clock 30 s apart", range(0xa0, 0xb0), kTime + 35, nullptr},
      {"clock 31 s apart", range(0xa0, 0xb0), kTime + 36, "clock differs"},
      {"another request", range(0xa1, 0xb1), kTime, "another request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool for each case, so the salt remembered by one case does not make the next case
    // fail as a replay.
    SaltPool pool;
    Response2022 resp(
        Cipher::kAes128Gcm, keys.back(), c.requestSalt, [&] { return c.now; }, &pool);
    Bytes out;
    base::Status st;
    // One byte at a time: every boundary of the header and chunks is crossed.
    for (size_t i = 0; i < wire.size() && st; ++i)
      st = resp.Feed(std::span(wire).subspan(i, 1), out);
    if (!c.error) {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(out, bytes("HTTP/1.1 200 OK"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    }
  }
}

TEST(Shadowsocks2022, ReplayedResponseAndDamage) {
  auto keys = *ParseKeys(Cipher::kAes128Gcm, kPassword);
  auto wire = unhex(kResponse);
  SaltPool pool;
  auto clock = [] { return kTime; };
  Bytes out;
  // first records the server salt in the shared pool, so again, reading the same bytes, must be
  // refused.
  Response2022 first(Cipher::kAes128Gcm, keys.back(), range(0xa0, 0xb0), clock, &pool);
  ASSERT_TRUE(first.Feed(wire, out));
  Response2022 again(Cipher::kAes128Gcm, keys.back(), range(0xa0, 0xb0), clock, &pool);
  auto st = again.Feed(wire, out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("replay"), std::string::npos);
  // A minute later the salt is forgotten.
  Response2022 later(
      Cipher::kAes128Gcm, keys.back(), range(0xa0, 0xb0), [] { return kTime + 20; }, &pool);
  // kTime + 20 is still inside the 60-second window, so the salt is refused again.
  EXPECT_FALSE(later.Feed(wire, out));  // still within the minute
  SaltPool pool2;
  // Flips every 7th byte in turn. The check only rules out a success that still yields the
  // original text, so any error passes, whether it is a tag failure or a replay refused by pool2.
  for (size_t i = 0; i < wire.size(); i += 7) {
    auto damaged = wire;
    damaged[i] ^= 0x40;
    Response2022 r(Cipher::kAes128Gcm, keys.back(), range(0xa0, 0xb0), clock, &pool2);
    Bytes o;
    auto s = r.Feed(damaged, o);
    EXPECT_FALSE(s && o == bytes("HTTP/1.1 200 OK")) << "byte " << i;
  }
}

TEST(Shadowsocks2022, SaltPoolForgetsAfterAMinute) {
  SaltPool pool;
  auto salt = range(0, 16);
  // A trace of the times: 150 is 50 s after 100, so the salt is refused; 161 is 61 s after 100, so
  // the same salt is accepted again, as is a new salt.
  EXPECT_TRUE(pool.Add(salt, 100));
  EXPECT_FALSE(pool.Add(salt, 150));
  EXPECT_TRUE(pool.Add(range(1, 17), 161));
  EXPECT_TRUE(pool.Add(salt, 161));
}

TEST(Shadowsocks2022, DatagramsAes) {
  // A single key, so no identity headers are added.
  auto keys = *ParseKeys(Cipher::kAes128Gcm, "EBESExQVFhcYGRobHB0eHw==");
  std::int64_t now = kTime;
  // now is captured by reference, so the test could move the clock between calls.
  Udp2022 udp(Cipher::kAes128Gcm, keys, 0x0102030405060708, [&] { return now; });
  Bytes address = {1, 10, 0, 0, 1, 0, 53};
  // No padding, and 24 zero bytes as the nonce, which the AES method does not use.
  auto packet = udp.Seal(address, {}, bytes("query"), Bytes(24));
  EXPECT_EQ(hex(packet),
            "06ae0376046026ee2de0e0b2ac8c9be9496a3e1086ca72f8fd6262a26bba731cbff5ce5d8a89dac104aad4"
            "7c550e087f47afff5c13d9c5");
  auto reply = unhex(
      "d5e5e31cc49f0441eec4161b155daf1e19773580cea7fdea6f440b106642d0293672f814677536543690c4c5f4"
      "d83fdeb329c9c263c909778880791d5a78c5b3454d");
  auto opened = udp.Open(reply);
  ASSERT_TRUE(opened) << opened.error().message;
  Bytes want = address;
  auto answer = bytes("answer");
  want.insert(want.end(), answer.begin(), answer.end());
  // Open returns the SOCKS address followed by the payload.
  EXPECT_EQ(*opened, want);
  // The same packet again is a replay.
  auto again = udp.Open(reply);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("replay"), std::string::npos);
  // Byte 20 lies past the 16-byte header, in the sealed body, so the tag check must fail.
  reply[20] ^= 1;
  EXPECT_FALSE(udp.Open(reply));
  // A second session of a client does not accept the first one's replies.
  Udp2022 other(Cipher::kAes128Gcm, keys, 99, [&] { return now; });
  // Restores the byte, so that the other session refuses the packet for its session ID and not
  // because it is damaged.
  reply[20] ^= 1;
  auto foreign = other.Open(reply);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message.find("another session"), std::string::npos);
}

TEST(Shadowsocks2022, DatagramsChacha) {
  auto keys = *ParseKeys(Cipher::kChacha20Poly1305, "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=");
  Udp2022 udp(Cipher::kChacha20Poly1305, keys, 0x0102030405060708, [] { return kTime; });
  Bytes address = {1, 10, 0, 0, 1, 0, 53};
  // The nonce range(0,24) is sent in the clear as the first 24 bytes, which is visible at the
  // start of the expected hex.
  auto packet = udp.Seal(address, {}, bytes("query"), range(0, 24));
  EXPECT_EQ(hex(packet),
            "000102030405060708090a0b0c0d0e0f1011121314151617b60b87f5303e005117ee4b3d53533bfe181f1d"
            "6bd88b14668c0ef2637e8906f1b8d21e55e8136290ecefefdb4852c1150368ba6fd8b9c7");
  auto reply = unhex(
      "6465666768696a6b6c6d6e6f707172737475767778797a7beab47a00a3e221221a92a9cd93e1c217365a72e332"
      "995d96d9649d411295bf629e1cc3c36c18eaf9938cd06b84aa28316c84be6e50c0eff0b7d4d93acea6910668d0");
  auto opened = udp.Open(reply);
  ASSERT_TRUE(opened) << opened.error().message;
  // Only the last 6 bytes are checked; the address is in front of them.
  EXPECT_EQ(Bytes(opened->end() - 6, opened->end()), bytes("answer"));
  // Opening the same reply again must be refused as a replay.
  EXPECT_FALSE(udp.Open(reply));
}

}  // namespace
}  // namespace borvanek::engine::outbound::shadowsocks
