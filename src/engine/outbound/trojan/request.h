// Trojan wire format, without I/O. Inside TLS the client sends
//   hex(SHA224(password)) CRLF  command  address  CRLF  payload...
// where command is 1 (connect) or 3 (UDP associate) and address has the SOCKS5 form. In UDP
// mode every datagram travels in the stream as  address  length(2)  CRLF  payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/outbound/address.h"

namespace borvanek::engine::outbound::trojan {

enum class Command : std::uint8_t { kConnect = 1, kUDPAssociate = 3 };

// PasswordHash is the 56 lower-case hex digits of SHA-224 of the password.
std::string PasswordHash(std::string_view password);

// EncodeRequest builds the request header (hash, command, address).
base::Result<Bytes> EncodeRequest(std::string_view password, Command cmd, const Target& target);

// AppendUDP appends one UDP datagram frame.
base::Status AppendUDP(Bytes& out, const Target& target, std::span<const std::uint8_t> payload);

struct UDPFrame {
  Target from;
  std::span<const std::uint8_t> payload;
  size_t size = 0;  // bytes used; 0 when the input is still incomplete
};

// DecodeUDP reads one datagram frame from the start of data.
base::Result<UDPFrame> DecodeUDP(std::span<const std::uint8_t> data);

}  // namespace borvanek::engine::outbound::trojan
