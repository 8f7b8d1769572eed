// XUDP: many UDP destinations over one VLESS stream (the Mux.Cool frame format with a
// destination on every datagram), as the reference servers speak it when the request's
// command is Mux. Without I/O.
//
// Every frame is
//   metadata length (2, big-endian) | session ID (2) | status (1) | option (1) | ...
// followed, when option bit 0 (data) is set, by the payload length (2) and the payload.
// The client's first frame has status 1 (new), network 2 (UDP), the port-first destination
// and an 8-byte global ID (a non-zero ID lets the server keep one outgoing UDP port for the
// application's socket across streams: full cone). Later frames have status 2 (keep), network
// 2 and the datagram's destination. The server answers with keep frames that carry each
// datagram's source the same way, or none (then the source is the first destination); status
// 4 (keep-alive) carries nothing for the application and status 3 (end) closes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "engine/outbound/address.h"

namespace borvanek::engine::outbound::vless {

using GlobalId = std::array<std::uint8_t, 8>;

// AppendXudp appends one datagram for to; first = the stream's first frame.
base::Status AppendXudp(Bytes& out, bool first, const Target& to, const GlobalId& id,
                        std::span<const std::uint8_t> payload);

struct XudpFrame {
  size_t size = 0;    // bytes used; 0 when the input is still incomplete
  bool end = false;   // the server ended the session
  bool data = false;  // payload is a datagram for the application
  std::optional<Target> source;
  std::span<const std::uint8_t> payload;
};

// ReadXudp reads one frame from the start of data; a malformed frame is an error.
base::Result<XudpFrame> ReadXudp(std::span<const std::uint8_t> data);

}  // namespace borvanek::engine::outbound::vless
