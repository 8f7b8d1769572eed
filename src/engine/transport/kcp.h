// mKCP: a reliable, ordered byte stream over UDP (an ARQ in the KCP family) as the reference
// servers speak it.
//
// Every UDP packet is: the camouflage header of the chosen type (fixed bytes shaped like SRTP,
// uTP, a WeChat video call, DTLS or WireGuard), then either the plain form (FNV-1a checksum,
// length, the segment, all run through a 4-byte XOR chain) or, when a seed is set,
// a 12-byte nonce and the segment sealed with AES-128-GCM under SHA-256(seed)[:16]. Segments
// (big-endian): conversation (2), command (1: 0 ack, 1 data, 2 terminate, 3 ping), option (1:
// bit 0 = closing), then for data: timestamp, number, sending-next (4 each), length (2),
// payload; for acks: receiving window, receiving next, timestamp (4 each), count (1), numbers
// (4 each); for the others: sending next, receiving next, the sender's RTO (4 each).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/transport/log.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::transport::kcp {

using Bytes = std::vector<std::uint8_t>;

enum class Command : std::uint8_t { kAck = 0, kData = 1, kTerminate = 2, kPing = 3 };
inline constexpr std::uint8_t kOptionClose = 1;

struct Segment {
  std::uint16_t conv = 0;
  Command cmd = Command::kData;
  std::uint8_t option = 0;
  std::uint32_t timestamp = 0;         // data, ack
  std::uint32_t number = 0;            // data
  std::uint32_t sendingNext = 0;       // data, command
  std::uint32_t receivingNext = 0;     // ack, command
  std::uint32_t receivingWindow = 0;   // ack
  std::uint32_t peerRto = 0;           // command
  Bytes payload;                       // data
  std::vector<std::uint32_t> numbers;  // ack
};

void AppendSegment(const Segment& s, Bytes& out);
// ParseSegments appends every segment of a packet; false when one is malformed.
bool ParseSegments(std::span<const std::uint8_t> packet, std::vector<Segment>& out);

enum class HeaderType { kNone, kSrtp, kUtp, kWechatVideo, kDtls, kWireguard };
// "none", "srtp", "utp", "wechat-video", "dtls", "wireguard" (empty = "none").
base::Result<HeaderType> ParseHeaderType(std::string_view name);

// PacketCodec wraps segments into packets and back for one connection.
class PacketCodec {
 public:
  // random fills its argument with random bytes (nonces, the headers' starting values).
  PacketCodec(HeaderType header, const std::string& seed,
              std::function<void(std::span<std::uint8_t>)> random);
  Bytes Seal(std::span<const std::uint8_t> segments);
  // The segments of a packet; nullopt when it fails the checksum or authentication.
  std::optional<Bytes> Open(std::span<const std::uint8_t> packet) const;
  // Bytes a packet carries beyond its segments.
  size_t Overhead() const;

 private:
  void writeHeader(Bytes& out);
  HeaderType header_;
  bool sealed_;
  Bytes key_;
  std::function<void(std::span<std::uint8_t>)> random_;
  std::uint16_t number16_ = 0;  // srtp sequence, utp connection ID, dtls epoch
  std::uint32_t number32_ = 0;  // wechat sequence, dtls sequence
  std::uint16_t dtlsLength_ = 17;
};

struct Options {
  std::uint32_t mtu = 1350;
  std::uint32_t tti = 50;               // milliseconds between updates
  std::uint32_t uplinkCapacity = 5;     // MB/s
  std::uint32_t downlinkCapacity = 20;  // MB/s
  bool congestion = false;
  std::uint32_t writeBuffer = 2 * 1024 * 1024;
  HeaderType header = HeaderType::kNone;
  std::string seed;
};

// Dial opens an mKCP connection to server from a UDP socket bound to interface (when not
// empty). There is no handshake: the server learns of the connection from its first segment.
Task<std::unique_ptr<Stream>> Dial(asio::ip::udp::endpoint server, const std::string& interface,
                                   const Options& options, Log* log);

}  // namespace borvanek::engine::transport::kcp
