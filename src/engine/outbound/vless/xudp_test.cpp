#include "engine/outbound/vless/xudp.h"

#include <gtest/gtest.h>

namespace borvanek::engine::outbound::vless {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(Xudp, ClientFramesAsTheServersReadThem) {
  const GlobalId id{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes hi = B({'h', 'i'});
  // The first frame: new, data, UDP, port 5353, IPv4 1.2.3.4, the global ID; then the payload.
  Bytes first;
  ASSERT_TRUE(AppendXudp(first, true, {"1.2.3.4", 5353}, id, hi));
  EXPECT_EQ(first, B({0, 20, 0, 0, 1, 1, 2, 0x14, 0xE9, 1, 1, 2,   3,
                      4, 1,  2, 3, 4, 5, 6, 7,    8,    0, 2, 'h', 'i'}));
  // Later frames: keep, data, UDP, port 80, the name with its length; no ID.
  Bytes later;
  ASSERT_TRUE(AppendXudp(later, false, {"a.test", 80}, id, hi));
  EXPECT_EQ(later,
            B({0, 15, 0, 0, 2, 1, 2, 0, 80, 2, 6, 'a', '.', 't', 'e', 's', 't', 0, 2, 'h', 'i'}));
  Bytes big(70000);
  EXPECT_FALSE(AppendXudp(later, false, {"1.2.3.4", 1}, id, big));
}

TEST(Xudp, ServerFramesInAnySplit) {
  // keep with a source, keep-alive without data, keep without a source, end.
  const Bytes wire = B({0, 12, 0, 0, 2, 1, 2, 0x14, 0xEA, 1, 10, 0, 0, 9, 0, 3, 'a', 'b', 'c',  //
                        0, 4,  0, 0, 4, 0,                                                      //
                        0, 4,  0, 0, 2, 1, 0, 1,    'z',                                        //
                        0, 4,  0, 0, 3, 0});
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    std::span<const std::uint8_t> all(wire);
    // Everything before the cut must read as incomplete or as whole frames.
    size_t pos = 0;
    std::vector<XudpFrame> frames;
    for (;;) {
      auto f = ReadXudp(all.subspan(pos, cut - pos));
      ASSERT_TRUE(f) << f.error().message;
      if (!f->size) break;
      frames.push_back(*f);
      pos += f->size;
    }
    for (;;) {
      auto f = ReadXudp(all.subspan(pos));
      ASSERT_TRUE(f);
      if (!f->size) break;
      frames.push_back(*f);
      pos += f->size;
    }
    ASSERT_EQ(frames.size(), 4u) << cut;
    EXPECT_TRUE(frames[0].data);
    EXPECT_EQ(frames[0].source, (Target{"10.0.0.9", 5354}));
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "abc");
    EXPECT_FALSE(frames[1].data);
    EXPECT_FALSE(frames[1].end);
    EXPECT_TRUE(frames[2].data);
    EXPECT_FALSE(frames[2].source);
    EXPECT_EQ(frames[2].payload.size(), 1u);
    EXPECT_TRUE(frames[3].end);
  }
}

TEST(Xudp, MalformedFramesAreErrors) {
  for (const Bytes& bad :
       {B({0, 3, 0, 0, 2}), B({0, 4, 0, 0, 9, 0}), B({0, 8, 0, 0, 2, 1, 2, 0, 1, 7, 0, 0})}) {
    EXPECT_FALSE(ReadXudp(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace borvanek::engine::outbound::vless
