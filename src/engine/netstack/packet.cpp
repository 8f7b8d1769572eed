/*
 * Reads, checks and rewrites IPv4 TCP/UDP packets. Big-endian field helpers serve every function.
 * ParseIPv4 validates lengths, fragmentation and protocol before filling a Packet. Checksum sums
 * 16-bit words with an optional pseudo-header seed. Rewrite needs a Packet parsed from the same
 * bytes, because it takes the old addresses and ports from it to patch both checksums
 * incrementally with adjust. BuildUDP computes its checksums from scratch.
 */
#include "engine/netstack/packet.h"

#include <cstring>

namespace borvanek::engine::netstack {
namespace {

// No length checks; callers check sizes before reading.
uint8_t u8(std::span<const std::byte> b, size_t i) { return static_cast<uint8_t>(b[i]); }
uint16_t be16(std::span<const std::byte> b, size_t i) {
  return static_cast<uint16_t>(u8(b, i) << 8 | u8(b, i + 1));
}
uint32_t be32(std::span<const std::byte> b, size_t i) {
  return uint32_t(be16(b, i)) << 16 | be16(b, i + 2);
}
void put16(std::span<std::byte> b, size_t i, uint16_t v) {
  b[i] = std::byte(v >> 8);
  b[i + 1] = std::byte(v & 0xff);
}
void put32(std::span<std::byte> b, size_t i, uint32_t v) {
  put16(b, i, static_cast<uint16_t>(v >> 16));
  put16(b, i + 2, static_cast<uint16_t>(v));
}

// Incremental checksum update (RFC 1624, eqn. 3): HC' = ~(~HC + ~m + m').
uint16_t adjust(uint16_t sum, uint16_t from, uint16_t to) {
  // Three 16-bit terms fit in 32 bits, and two folds always suffice. For example, 0x1ffff folds to
  // 0x10000, then to 0x0001.
  uint32_t s = static_cast<uint16_t>(~sum) + static_cast<uint16_t>(~from) + to;
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}
uint16_t adjust32(uint16_t sum, uint32_t from, uint32_t to) {
  // The 32-bit value enters as two 16-bit words, high then low.
  sum = adjust(sum, static_cast<uint16_t>(from >> 16), static_cast<uint16_t>(to >> 16));
  return adjust(sum, static_cast<uint16_t>(from), static_cast<uint16_t>(to));
}

}  // namespace

int IPVersion(std::span<const std::byte> packet) {
  if (packet.empty()) return 0;
  return u8(packet, 0) >> 4;
}

std::optional<Packet> ParseIPv4(std::span<const std::byte> b) {
  if (b.size() < 20 || (u8(b, 0) >> 4) != 4) return std::nullopt;
  Packet p;
  // The header length is in 32-bit words: 0x45 gives 5 * 4 = 20.
  p.ipHeaderLen = (u8(b, 0) & 0x0f) * 4u;
  p.totalLen = be16(b, 2);
  if (p.ipHeaderLen < 20 || p.totalLen < p.ipHeaderLen || p.totalLen > b.size())
    return std::nullopt;
  uint16_t frag = be16(b, 6);
  // 0x2000 is more-fragments and 0x1fff the offset. Don't-fragment (0x4000) passes.
  if ((frag & 0x2000) || (frag & 0x1fff)) return std::nullopt;  // more fragments or offset
  p.protocol = u8(b, 9);
  p.src.addr = be32(b, 12);
  p.dst.addr = be32(b, 16);
  size_t t = p.ipHeaderLen;
  if (p.protocol == kTCP) {
    // The data offset at t+12 is read only after 20 TCP bytes are known to exist.
    if (p.totalLen < t + 20) return std::nullopt;
    // Upper nibble times four: 0x50 gives 20.
    size_t off = (u8(b, t + 12) >> 4) * 4u;
    if (off < 20 || t + off > p.totalLen) return std::nullopt;
    p.tcpFlags = u8(b, t + 13);
    p.payloadOffset = t + off;
  } else if (p.protocol == kUDP) {
    if (p.totalLen < t + 8) return std::nullopt;
    uint16_t len = be16(b, t + 4);
    if (len < 8 || t + len > p.totalLen) return std::nullopt;
    p.payloadOffset = t + 8;
  } else {
    return std::nullopt;
  }
  // Both protocols keep the ports at the same place.
  p.src.port = be16(b, t);
  p.dst.port = be16(b, t + 2);
  return p;
}

uint16_t Checksum(std::span<const std::byte> data, uint32_t initial) {
  uint64_t sum = initial;
  size_t i = 0;
  // A trailing odd byte counts as the high byte: 0x78 adds 0x7800.
  for (; i + 1 < data.size(); i += 2) sum += be16(data, i);
  if (i < data.size()) sum += uint32_t(u8(data, i)) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Summing data that holds its own correct checksum yields 0.
  return static_cast<uint16_t>(~sum);
}

void Rewrite(std::span<std::byte> b, const Packet& p, Endpoint src, Endpoint dst, bool partial) {
  std::span<const std::byte> cb = b;
  size_t t = p.ipHeaderLen;
  // The checksum sits 16 bytes into a TCP header and 6 into a UDP one.
  size_t sumAt = t + (p.protocol == kTCP ? 16 : 6);
  uint16_t ipSum = be16(cb, 10);
  uint16_t l4Sum = be16(cb, sumAt);
  // A UDP checksum of zero means "none"; it stays that way.
  bool l4 = p.protocol == kTCP || l4Sum != 0;
  // The IP header checksum covers the addresses, not the ports.
  ipSum = adjust32(ipSum, p.src.addr, src.addr);
  ipSum = adjust32(ipSum, p.dst.addr, dst.addr);
  // The ports are not part of the pseudo-header, so only the addresses change it. l4 forces the
  // write even when the field is zero.
  if (partial) {
    // S' = S - m + m', i.e. the complemented update applied to ~S.
    l4Sum = static_cast<uint16_t>(~l4Sum);
    l4Sum = adjust32(l4Sum, p.src.addr, src.addr);
    l4Sum = adjust32(l4Sum, p.dst.addr, dst.addr);
    l4Sum = static_cast<uint16_t>(~l4Sum);
    l4 = true;
  } else if (l4) {
    // The addresses enter the transport checksum through the pseudo-header.
    l4Sum = adjust32(l4Sum, p.src.addr, src.addr);
    l4Sum = adjust32(l4Sum, p.dst.addr, dst.addr);
    l4Sum = adjust(l4Sum, p.src.port, src.port);
    l4Sum = adjust(l4Sum, p.dst.port, dst.port);
    // Zero would mean "no checksum"; 0xffff is the same value in ones' complement.
    if (p.protocol == kUDP && l4Sum == 0) l4Sum = 0xffff;
  }
  // The old values were all read before this point, so the order of the writes does not matter.
  put32(b, 12, src.addr);
  put32(b, 16, dst.addr);
  put16(b, 10, ipSum);
  put16(b, t, src.port);
  put16(b, t + 2, dst.port);
  // A UDP packet without a checksum keeps its zero field.
  if (l4) put16(b, sumAt, l4Sum);
}

std::vector<std::byte> BuildUDP(Endpoint src, Endpoint dst, std::span<const std::byte> payload) {
  // 20 bytes of IP header plus 8 of UDP.
  size_t total = 28 + payload.size();
  std::vector<std::byte> out(total);
  std::span<std::byte> b(out);
  b[0] = std::byte(0x45);
  put16(b, 2, static_cast<uint16_t>(total));
  put16(b, 6, 0x4000);  // don't fragment
  b[8] = std::byte(64);
  b[9] = std::byte(kUDP);
  put32(b, 12, src.addr);
  put32(b, 16, dst.addr);
  // The checksum field is still zero from the vector's initialization when the header is summed.
  put16(b, 10, Checksum(b.first(20)));
  put16(b, 20, src.port);
  put16(b, 22, dst.port);
  put16(b, 24, static_cast<uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + 28, payload.data(), payload.size());
  // Pseudo-header: addresses, protocol, UDP length.
  uint32_t pseudo = (src.addr >> 16) + (src.addr & 0xffff) + (dst.addr >> 16) +
                    (dst.addr & 0xffff) + kUDP + 8 + static_cast<uint32_t>(payload.size());
  // Covers the UDP header with its checksum field still zero, plus the payload.
  uint16_t sum = Checksum(b.subspan(20), pseudo);
  put16(b, 26, sum == 0 ? 0xffff : sum);
  return out;
}

}  // namespace borvanek::engine::netstack
