// IPv4 packet helpers for the adapter's traffic: header views, checksums, rewriting TCP
// addresses for the kernel-terminated TCP path, building UDP replies. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace borvanek::engine::netstack {

// Addresses are host-order integers (198.18.0.1 is 0xC6120001).
struct Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

inline constexpr uint8_t kTCP = 6;
inline constexpr uint8_t kUDP = 17;

// Packet is a parsed view of one IPv4 packet carrying TCP or UDP.
struct Packet {
  uint8_t protocol = 0;
  Endpoint src, dst;
  size_t ipHeaderLen = 0;
  size_t totalLen = 0;       // from the IP header; the buffer may be longer
  uint8_t tcpFlags = 0;      // TCP only
  size_t payloadOffset = 0;  // start of the UDP/TCP payload
};

inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;

// IPVersion returns 4 or 6 from the first nibble, 0 for an empty buffer.
int IPVersion(std::span<const std::byte> packet);

// ParseIPv4 reads an unfragmented IPv4 TCP or UDP packet; anything else (other protocols,
// fragments, truncated or malformed headers) yields nothing.
std::optional<Packet> ParseIPv4(std::span<const std::byte> packet);

// Checksum is the Internet checksum (ones' complement of the ones' complement sum).
uint16_t Checksum(std::span<const std::byte> data, uint32_t initial = 0);

// Rewrite changes the source and destination of a parsed TCP or UDP packet in place and fixes
// the IP and transport checksums incrementally. With partial, the transport checksum field
// holds only the pseudo-header sum (checksum offload: the kernel completes it later), so only
// the addresses enter it, and not complemented.
void Rewrite(std::span<std::byte> packet, const Packet& parsed, Endpoint src, Endpoint dst,
             bool partial = false);

// BuildUDP makes an IPv4 UDP packet with valid checksums.
std::vector<std::byte> BuildUDP(Endpoint src, Endpoint dst, std::span<const std::byte> payload);

}  // namespace borvanek::engine::netstack
