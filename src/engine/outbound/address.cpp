/*
 * Encodes and decodes a connection destination in two binary layouts: the SOCKS-style form of
 * type, address and port, and a port-first form with other type numbers. A host that parses as
 * IPv4 or IPv6 text is written as raw address bytes; any other host is written as a
 * length-prefixed name. The decoders return size 0 on a short input so callers can wait for more
 * bytes, and fail on an unknown type or an empty name. LastAddress wraps DecodeAddress and reuses
 * the previous host text when the same IP address and port come again.
 */
#include "engine/outbound/address.h"

#include <algorithm>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace borvanek::engine::outbound {

base::Status AppendAddress(Bytes& out, const Target& target) {
  std::uint8_t raw[16];
  if (inet_pton(AF_INET, target.host.c_str(), raw) == 1) {
    out.push_back(1);
    out.insert(out.end(), raw, raw + 4);
  } else if (inet_pton(AF_INET6, target.host.c_str(), raw) == 1) {
    out.push_back(4);
    out.insert(out.end(), raw, raw + 16);
  } else {
    // A single length byte limits names to 255 bytes; an empty name is refused here as the decoder
    // refuses it.
    if (target.host.empty() || target.host.size() > 255)
      return base::Fail("bad destination host name");
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(target.host.size()));
    out.insert(out.end(), target.host.begin(), target.host.end());
  }
  out.push_back(static_cast<std::uint8_t>(target.port >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port));
  return {};
}

base::Result<DecodedAddress> DecodeAddress(std::span<const std::uint8_t> d) {
  DecodedAddress r;
  // Empty input is incomplete, not an error: the result has size 0.
  if (d.empty()) return r;
  size_t hostEnd;
  char text[INET6_ADDRSTRLEN] = {};
  switch (d[0]) {
    case 1:
      hostEnd = 5;
      // An IPv4 form needs 1 type + 4 address + 2 port = 7 bytes.
      if (d.size() < hostEnd + 2) return r;
      inet_ntop(AF_INET, d.data() + 1, text, sizeof text);
      r.target.host = text;
      break;
    case 4:
      hostEnd = 17;
      if (d.size() < hostEnd + 2) return r;
      inet_ntop(AF_INET6, d.data() + 1, text, sizeof text);
      r.target.host = text;
      break;
    case 3:
      if (d.size() < 2) return r;
      if (d[1] == 0) return base::Fail("empty host name in address");
      // A name of length 6 puts hostEnd at 8, so the whole form takes 10 bytes.
      hostEnd = 2 + size_t{d[1]};
      if (d.size() < hostEnd + 2) return r;
      r.target.host.assign(reinterpret_cast<const char*>(d.data() + 2), d[1]);
      break;
    default:
      return base::Fail("unknown address type");
  }
  r.target.port = static_cast<std::uint16_t>(d[hostEnd] << 8 | d[hostEnd + 1]);
  r.size = hostEnd + 2;
  return r;
}

base::Result<size_t> LastAddress::Decode(std::span<const std::uint8_t> d, Target& target) {
  // Only the IP types get a fixed size (7 or 19); domain forms give 0, so they are never kept or
  // matched.
  size_t size = d.empty() ? 0 : d[0] == 1 ? 7 : d[0] == 4 ? 19 : 0;
  // The compared bytes include the port, so the same address with another port is decoded anew.
  if (size != 0 && size == rawSize_ && d.size() >= size &&
      std::equal(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(size), raw_)) {
    target = last_;
    return size;
  }
  auto r = DecodeAddress(d);
  if (!r) return std::unexpected(r.error());
  // Cleared first, so a domain, an incomplete input or an error leaves nothing kept.
  rawSize_ = 0;
  // A short IP input decodes with size 0, which fails this match, so only whole forms are kept.
  if (size != 0 && r->size == size) {
    std::copy_n(d.begin(), size, raw_);
    rawSize_ = size;
    last_ = r->target;
  }
  target = std::move(r->target);
  return r->size;
}

base::Status AppendPortAddress(Bytes& out, const Target& target) {
  Bytes socks;
  if (auto st = AppendAddress(socks, target); !st) return st;
  // Same fields as the SOCKS form, in another order and with other type numbers.
  out.push_back(socks[socks.size() - 2]);
  out.push_back(socks[socks.size() - 1]);
  out.push_back(socks[0] == 1 ? 1 : socks[0] == 3 ? 2 : 3);
  out.insert(out.end(), socks.begin() + 1, socks.end() - 2);
  return {};
}

base::Result<DecodedAddress> DecodePortAddress(std::span<const std::uint8_t> d) {
  DecodedAddress r;
  // Fewer than three bytes cannot hold the port and type, so the result is incomplete.
  if (d.size() < 3) return r;
  std::uint16_t port = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
  char text[INET6_ADDRSTRLEN] = {};
  switch (d[2]) {
    case 1:
      if (d.size() < 7) return r;
      inet_ntop(AF_INET, d.data() + 3, text, sizeof text);
      r.target.host = text;
      r.size = 7;
      break;
    case 3:
      if (d.size() < 19) return r;
      inet_ntop(AF_INET6, d.data() + 3, text, sizeof text);
      r.target.host = text;
      r.size = 19;
      break;
    case 2:
      if (d.size() < 4) return r;
      if (d[3] == 0) return base::Fail("empty host name in address");
      // The name's length byte sits at offset 3, so the whole form takes 4 + length bytes.
      if (d.size() < 4 + size_t{d[3]}) return r;
      r.target.host.assign(reinterpret_cast<const char*>(d.data() + 4), d[3]);
      r.size = 4 + size_t{d[3]};
      break;
    default:
      return base::Fail("unknown address type");
  }
  r.target.port = port;
  return r;
}

}  // namespace borvanek::engine::outbound
