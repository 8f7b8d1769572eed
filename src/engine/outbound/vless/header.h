// VLESS wire format (encryption "none"), without I/O. The client opens a stream with
//   version 0 | user UUID (16) | addons length (1) and addons | command (1) | port and address
// where the command is 1 (TCP), 2 (UDP) or 3 (Mux.Cool, which carries no address), and the
// address has the port-first form. The server answers once with
//   version 0 | addons length (1) and addons
// and the data follows in both directions. With the UDP command every datagram travels as a
// 2-byte big-endian length and the payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "engine/outbound/address.h"

namespace borvanek::engine::outbound::vless {

using Uuid = std::array<std::uint8_t, 16>;

enum class Command : std::uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

// EncodeRequest builds the request header. addons is the add-ons block with its length byte
// in front (a flow's); empty = none, the plain flow.
base::Result<Bytes> EncodeRequest(const Uuid& id, Command cmd, const Target& target,
                                  std::span<const std::uint8_t> addons = {});

// ParseResponse reads the response header from the start of data: the bytes it takes, 0 while
// it is incomplete, an error for another version.
base::Result<size_t> ParseResponse(std::span<const std::uint8_t> data);

// AppendPacket appends one length-prefixed datagram (at most 65535 bytes).
base::Status AppendPacket(Bytes& out, std::span<const std::uint8_t> payload);

struct Packet {
  std::span<const std::uint8_t> payload;
  size_t size = 0;  // bytes used; 0 when the input is still incomplete
};

// DecodePacket reads one length-prefixed datagram from the start of data.
Packet DecodePacket(std::span<const std::uint8_t> data);

}  // namespace borvanek::engine::outbound::vless
