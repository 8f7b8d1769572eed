// The SOCKS5-style destination address that Shadowsocks and Trojan put in front of a stream
// or datagram: a type byte (1 IPv4, 3 domain, 4 IPv6), the address and a big-endian port.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace borvanek::engine::outbound {

using Bytes = std::vector<std::uint8_t>;

// Target is where a connection or datagram goes: an address text ("10.0.0.1", "2001:db8::1")
// or a domain name, and a port.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Target&) const = default;
};

// AppendAddress writes the address form of target; an address text becomes type 1 or 4, any
// other host a domain (at most 255 bytes, longer names fail).
base::Status AppendAddress(Bytes& out, const Target& target);

struct DecodedAddress {
  Target target;
  size_t size = 0;  // bytes used; 0 when the input is still incomplete
};

// DecodeAddress reads an address form from the start of data; an unknown type is an error,
// a short input yields size 0.
base::Result<DecodedAddress> DecodeAddress(std::span<const std::uint8_t> data);

// DecodeAddress for the datagrams of one session, whose replies nearly all come from one
// source: an address the same as the last one's takes the last one's text, not formatted anew.
class LastAddress {
 public:
  // As DecodeAddress: the address into target, the bytes used (0 when incomplete).
  base::Result<size_t> Decode(std::span<const std::uint8_t> data, Target& target);

 private:
  std::uint8_t raw_[19] = {};  // type, IPv4 or IPv6 address, port
  size_t rawSize_ = 0;         // 0 while nothing is kept
  Target last_;
};

// The port-first form of VLESS, VMess and Mux.Cool: the big-endian port, then a type byte
// (1 IPv4, 2 domain, 3 IPv6) and the address.
base::Status AppendPortAddress(Bytes& out, const Target& target);
base::Result<DecodedAddress> DecodePortAddress(std::span<const std::uint8_t> data);

}  // namespace borvanek::engine::outbound
