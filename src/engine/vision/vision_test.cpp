// The Vision wire format on its own: padded blocks, their parser, and the traffic filter (the
// exchanges through the reference server are in vision_peers_test.cpp).
#include "engine/vision/vision.h"

#include <gtest/gtest.h>

namespace borvanek::engine::vision {
namespace {

const Uuid kUuid = {0x57, 0x83, 0xa3, 0xe7, 0xe3, 0x73, 0x51, 0xcd,
                    0x86, 0x42, 0xc8, 0x37, 0x82, 0xb8, 0x07, 0xc5};

// A block written by the reference looks like this: UUID, command, lengths, content, padding.
TEST(VisionWire, BlocksRoundTripAcrossAnySplit) {
  Bytes wire;
  std::string a = "client hello", b(3000, 'x');
  AppendBlock(wire, ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()), kContinue,
              &kUuid, true);
  // Short content with long padding: 900..1399 bytes in all.
  EXPECT_GE(wire.size(), 16u + 5 + 900);
  EXPECT_LT(wire.size(), 16u + 5 + 1400);
  EXPECT_EQ(wire[16], kContinue);
  EXPECT_EQ((wire[17] << 8) | wire[18], static_cast<int>(a.size()));
  AppendBlock(wire, ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), kDirect,
              nullptr, true);
  std::string tail = "raw inner records";
  wire.insert(wire.end(), tail.begin(), tail.end());
  for (size_t step : {size_t{1}, size_t{7}, size_t{100}, wire.size()}) {
    Unpadder u(kUuid);
    Bytes out;
    // The first piece must hold the UUID and a block header (as the first read always does).
    size_t first = std::max<size_t>(step, 21);
    u.Feed(ByteView(wire).subspan(0, first), out);
    for (size_t at = first; at < wire.size(); at += step)
      u.Feed(ByteView(wire).subspan(at, std::min(step, wire.size() - at)), out);
    EXPECT_EQ(std::string(out.begin(), out.end()), a + b + tail) << step;
    EXPECT_FALSE(u.Within());
    EXPECT_EQ(u.command(), kDirect);
  }
  // Data that does not start with the UUID passes unchanged.
  Unpadder u(kUuid);
  Bytes out;
  std::string plain(40, 'p');
  u.Feed(ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), out);
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
}

TEST(VisionWire, TrafficFilterFindsTls13AndItsSuite) {
  // A ServerHello record: header, handshake header, version, random, session ID (32), suite,
  // compression, extensions with supported_versions = TLS 1.3.
  Bytes sh = {0x16, 0x03, 0x03, 0x00, 0x5a, 0x02, 0x00, 0x00, 0x56, 0x03, 0x03};
  sh.resize(sh.size() + 32, 0x11);
  sh.push_back(32);
  sh.resize(sh.size() + 32, 0x22);
  // (Byte by byte: MinGW's GCC 12 takes a list insert after the resizes for an overflow.)
  for (std::uint8_t b : {0x13, 0x02, 0x00, 0x00, 0x0e, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00,
                         0x33, 0x00, 0x04, 0x00, 0x1d, 0x00, 0x00})
    sh.push_back(b);
  Traffic t;
  Bytes ch = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
  t.Observe(ch);
  EXPECT_TRUE(t.isTls);
  t.Observe(sh);
  EXPECT_TRUE(t.isTls12OrAbove);
  EXPECT_EQ(t.cipher, 0x1302);
  EXPECT_TRUE(t.enableDirect);
  EXPECT_EQ(t.packetsToFilter, 0);
  EXPECT_TRUE(IsCompleteRecords(Bytes{0x17, 3, 3, 0, 2, 9, 9, 0x17, 3, 3, 0, 1, 7}));
  EXPECT_FALSE(IsCompleteRecords(Bytes{0x17, 3, 3, 0, 2, 9}));
  EXPECT_FALSE(IsCompleteRecords(Bytes{0x16, 3, 3, 0, 1, 9}));
}

}  // namespace
}  // namespace borvanek::engine::vision
