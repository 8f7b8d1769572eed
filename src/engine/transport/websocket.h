// HTTP/1.1 handshakes and WebSocket frames (RFC 6455, client side), without I/O: what the
// WebSocket, HTTP upgrade and raw-with-HTTP-header transports put on the wire and read back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace borvanek::engine::transport::ws {

using Bytes = std::vector<std::uint8_t>;

// A path as the transports' settings give it: "/" when empty, a leading "/" added, and the
// early-data size taken out of the query ("/ws?ed=2048" -> "/ws", 2048).
struct Path {
  std::string path;
  size_t earlyData = 0;
};
Path ParsePath(std::string_view configured);

// The client's upgrade request. key empty = HTTP upgrade (no WebSocket key or version);
// protocol non-empty = a Sec-WebSocket-Protocol header (early data travels there).
std::string UpgradeRequest(std::string_view path, std::string_view host, std::string_view key,
                           std::string_view protocol);

// The value the server must answer in Sec-WebSocket-Accept for key.
std::string AcceptFor(std::string_view key);

// Reads the server's answer to an upgrade request from the start of data: the bytes of the
// header (through the blank line), 0 while it is incomplete, an error when the server
// refused (another status) or, with a key, answered the wrong Sec-WebSocket-Accept.
base::Result<size_t> ParseUpgradeResponse(std::span<const std::uint8_t> data, std::string_view key);

// Length of an HTTP message head at the start of data (through "\r\n\r\n"); 0 while it is
// incomplete; an error past limit bytes.
base::Result<size_t> HeadLength(std::span<const std::uint8_t> data, size_t limit = 16 * 1024);

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// AppendFrame appends one final frame, masked with mask (a client's frames always are).
void AppendFrame(Bytes& out, Opcode op, std::span<const std::uint8_t> payload,
                 std::array<std::uint8_t, 4> mask);

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t length = 0;  // payload bytes
  size_t size = 0;           // header bytes; 0 when the input is still incomplete
};

// ParseFrameHeader reads a frame header from the start of data. Errors: reserved bits set,
// an unknown opcode, a control frame longer than 125 bytes or fragmented, a length over 2^63.
base::Result<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> data);

// Unmask XORs data in place with mask, starting at offset bytes into the payload.
void Unmask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask, std::uint64_t offset);

}  // namespace borvanek::engine::transport::ws
