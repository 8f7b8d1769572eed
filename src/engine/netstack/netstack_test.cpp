#include <gtest/gtest.h>

#include <cstring>

#include "engine/netstack/nat.h"
#include "engine/netstack/packet.h"

namespace borvanek::engine::netstack {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

// A TCP segment with correct checksums computed from scratch.
std::vector<std::byte> tcp(Endpoint src, Endpoint dst, uint8_t flags, std::string payload = "") {
  std::vector<std::byte> b(40 + payload.size());
  auto put16 = [&](size_t i, uint16_t v) {
    b[i] = std::byte(v >> 8);
    b[i + 1] = std::byte(v);
  };
  auto put32 = [&](size_t i, uint32_t v) {
    put16(i, v >> 16);
    put16(i + 2, v & 0xffff);
  };
  b[0] = std::byte(0x45);
  put16(2, b.size());
  b[8] = std::byte(64);
  b[9] = std::byte(kTCP);
  put32(12, src.addr);
  put32(16, dst.addr);
  put16(10, Checksum(std::span(b).first(20)));
  put16(20, src.port);
  put16(22, dst.port);
  put32(24, 1000);
  b[32] = std::byte(5 << 4);
  b[33] = std::byte(flags);
  put16(34, 65535);
  std::memcpy(b.data() + 40, payload.data(), payload.size());
  uint32_t pseudo = (src.addr >> 16) + (src.addr & 0xffff) + (dst.addr >> 16) +
                    (dst.addr & 0xffff) + kTCP + 20 + payload.size();
  put16(36, Checksum(std::span(b).subspan(20), pseudo));
  return b;
}

// Verifies both checksums of an IPv4 TCP/UDP packet from scratch.
void expectValid(std::span<const std::byte> b) {
  auto p = ParseIPv4(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(Checksum(b.first(20)), 0);
  uint32_t len = p->totalLen - p->ipHeaderLen;
  uint32_t pseudo = (p->src.addr >> 16) + (p->src.addr & 0xffff) + (p->dst.addr >> 16) +
                    (p->dst.addr & 0xffff) + p->protocol + len;
  EXPECT_EQ(Checksum(b.subspan(20, len), pseudo), 0);
}

TEST(Packet, ChecksumOfAKnownHeader) {
  auto h = bytes({0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7});
  EXPECT_EQ(Checksum(h), 0xb861);
}

TEST(Packet, ParseRejectsWhatTheStackDoesNotCarry) {
  auto good = BuildUDP({ip(10, 0, 0, 1), 1000}, {ip(10, 0, 0, 2), 53}, bytes({1, 2, 3}));
  ASSERT_TRUE(ParseIPv4(good));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> spoil;
  } cases[] = {
      {"truncated", [](auto& b) { b.resize(25); }},
      {"more fragments", [](auto& b) { b[6] = std::byte(0x20); }},
      {"fragment offset", [](auto& b) { b[7] = std::byte(0x01); }},
      {"ICMP", [](auto& b) { b[9] = std::byte(1); }},
      {"header length below 20", [](auto& b) { b[0] = std::byte(0x44); }},
      {"total length beyond buffer", [](auto& b) { b[3] = std::byte(0xff); }},
      {"IPv6", [](auto& b) { b[0] = std::byte(0x60); }},
  };
  for (auto& c : cases) {
    auto b = good;
    c.spoil(b);
    EXPECT_FALSE(ParseIPv4(b)) << c.name;
  }
}

TEST(Packet, RewriteKeepsChecksumsValid) {
  Endpoint a{ip(198, 18, 0, 1), 43512}, b{ip(93, 184, 216, 34), 443};
  Endpoint c{ip(198, 18, 0, 254), 10001}, d{ip(198, 18, 0, 1), 1080};
  // UDP: the incrementally fixed packet equals one built from scratch.
  auto udp = BuildUDP(a, b, bytes({9, 8, 7, 6, 5}));
  expectValid(udp);
  Rewrite(udp, *ParseIPv4(udp), c, d);
  EXPECT_EQ(udp, BuildUDP(c, d, bytes({9, 8, 7, 6, 5})));
  // TCP with an odd-length payload.
  auto seg = tcp(a, b, kSYN, "hello");
  expectValid(seg);
  Rewrite(seg, *ParseIPv4(seg), c, d);
  expectValid(seg);
  auto p = ParseIPv4(seg);
  EXPECT_EQ(p->src, c);
  EXPECT_EQ(p->dst, d);
  EXPECT_EQ(p->tcpFlags, kSYN);
}

// With checksum offload the kernel hands over TCP packets whose checksum field holds only the
// pseudo-header sum; the receiver completes it over the segment. After a partial rewrite the
// completed checksum must be the right one for the new addresses and ports.
TEST(Packet, PartialRewriteCompletesToAValidChecksum) {
  Endpoint a{ip(198, 18, 0, 1), 43512}, b{ip(172, 32, 0, 2), 80};
  Endpoint c{ip(198, 18, 0, 254), 10001}, d{ip(198, 18, 0, 1), 1080};
  for (std::string payload : {"", "x", "GET / HTTP/1.1\r\n\r\n"}) {
    auto seg = tcp(a, b, kACK, payload);
    auto p = *ParseIPv4(seg);
    uint32_t len = p.totalLen - p.ipHeaderLen;
    uint32_t pseudo =
        (a.addr >> 16) + (a.addr & 0xffff) + (b.addr >> 16) + (b.addr & 0xffff) + kTCP + len;
    uint16_t partial = static_cast<uint16_t>(~Checksum({}, pseudo));
    seg[36] = std::byte(partial >> 8);
    seg[37] = std::byte(partial & 0xff);
    Rewrite(seg, p, c, d, /*partial=*/true);
    uint16_t done = Checksum(std::span(seg).subspan(20));
    seg[36] = std::byte(done >> 8);
    seg[37] = std::byte(done & 0xff);
    expectValid(seg);
    EXPECT_EQ(ParseIPv4(seg)->src, c);
  }
}

TEST(TcpNat, HandsConnectionsToTheListenerAndBack) {
  uint32_t local = ip(198, 18, 0, 1), spare = ip(198, 18, 0, 254);
  TcpNat nat(local, 1080, spare);
  Endpoint app{local, 40000}, dest{ip(10, 200, 2, 2), 80};

  // A stray segment of an unknown connection is dropped.
  auto stray = tcp(app, dest, kACK);
  EXPECT_FALSE(nat.Translate(stray, *ParseIPv4(stray), 0));

  auto syn = tcp(app, dest, kSYN);
  ASSERT_TRUE(nat.Translate(syn, *ParseIPv4(syn), 0));
  expectValid(syn);
  auto out = *ParseIPv4(syn);
  EXPECT_EQ(out.dst, (Endpoint{local, 1080}));
  EXPECT_EQ(out.src.addr, spare);
  auto flow = nat.Original(out.src.port);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->client, app);
  EXPECT_EQ(flow->destination, dest);

  // The kernel's SYN-ACK goes back as if from the destination.
  auto synack = tcp({local, 1080}, out.src, kSYN | kACK);
  ASSERT_TRUE(nat.Translate(synack, *ParseIPv4(synack), 1));
  expectValid(synack);
  auto back = *ParseIPv4(synack);
  EXPECT_EQ(back.src, dest);
  EXPECT_EQ(back.dst, app);

  // Later segments of the same connection use the same port; a second connection another.
  auto data = tcp(app, dest, kACK, "GET /");
  ASSERT_TRUE(nat.Translate(data, *ParseIPv4(data), 2));
  EXPECT_EQ(ParseIPv4(data)->src.port, out.src.port);
  auto syn2 = tcp({local, 40001}, dest, kSYN);
  ASSERT_TRUE(nat.Translate(syn2, *ParseIPv4(syn2), 3));
  EXPECT_NE(ParseIPv4(syn2)->src.port, out.src.port);
  EXPECT_EQ(nat.size(), 2u);

  // A reply for an unknown port is dropped.
  auto unknown = tcp({local, 1080}, {spare, 9}, kACK);
  EXPECT_FALSE(nat.Translate(unknown, *ParseIPv4(unknown), 4));

  // Closed entries leave after the grace period, idle ones after the idle time-out.
  nat.Closed(out.src.port, 10);
  nat.Expire(10 + TcpNat::kGraceMs + 1);
  EXPECT_FALSE(nat.Original(out.src.port));
  EXPECT_EQ(nat.size(), 1u);
  nat.Expire(3 + TcpNat::kIdleMs + 1);
  EXPECT_EQ(nat.size(), 0u);
  // After expiry the old flow needs a new SYN.
  auto again = tcp(app, dest, kACK);
  EXPECT_FALSE(nat.Translate(again, *ParseIPv4(again), 5));
}

}  // namespace
}  // namespace borvanek::engine::netstack
