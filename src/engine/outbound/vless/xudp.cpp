/*
 * Writes client XUDP frames and reads server frames in memory, with no I/O. AppendXudp leaves out
 * unchanged when it fails, and the caller passes first only for the stream's first frame. ReadXudp
 * reads from the unread front of a buffer and returns size 0 until a whole frame is there, so the
 * caller can try again after each read.
 */
#include "engine/outbound/vless/xudp.h"

namespace borvanek::engine::outbound::vless {
namespace {

constexpr std::uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;
constexpr std::uint8_t kOptionData = 1, kNetworkUdp = 2;

void put16(Bytes& out, size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

}  // namespace

base::Status AppendXudp(Bytes& out, bool first, const Target& to, const GlobalId& id,
                        std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xFFFF) return base::Fail("xudp: datagram too large");
  size_t start = out.size();
  put16(out, 0);  // the metadata length, filled in below
  // Session ID 0, then the status, the option with the data bit set, and the UDP network byte.
  out.insert(out.end(), {0, 0, first ? kNew : kKeep, kOptionData, kNetworkUdp});
  if (auto st = AppendPortAddress(out, to); !st) {
    out.resize(start);
    return st;
  }
  if (first) out.insert(out.end(), id.begin(), id.end());
  // The metadata length counts every byte after its own two, so it is known only after the address
  // and ID. Example from the first test frame: 5 fixed bytes, 7 for port and IPv4 address and the
  // 8-byte ID give 20.
  size_t meta = out.size() - start - 2;
  out[start] = static_cast<std::uint8_t>(meta >> 8);
  out[start + 1] = static_cast<std::uint8_t>(meta);
  put16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

base::Result<XudpFrame> ReadXudp(std::span<const std::uint8_t> data) {
  XudpFrame f;
  if (data.size() < 2) return f;
  size_t meta = size_t{data[0]} << 8 | data[1];
  // Fewer than 4 bytes cannot hold the session ID, status and option that are read next.
  if (meta < 4) return base::Fail("xudp: metadata of " + std::to_string(meta) + " bytes");
  if (data.size() < 2 + meta) return f;
  auto m = data.subspan(2, meta);
  std::uint8_t status = m[2], option = m[3];
  size_t used = 2 + meta;
  switch (status) {
    case kKeep:
      f.data = true;
      // A keep frame with no network byte and address leaves source empty.
      if (meta > 4 && m[4] == kNetworkUdp) {
        auto a = DecodePortAddress(m.subspan(5));
        if (!a) return std::unexpected(a.error());
        if (a->size == 0) return base::Fail("xudp: truncated source address");
        f.source = a->target;
      }
      break;
    case kKeepAlive:
      break;
    case kNew:  // the server opens nothing on a client's connection
    case kEnd:
      f.end = true;
      break;
    default:
      return base::Fail("xudp: unknown frame status " + std::to_string(status));
  }
  if (option & kOptionData) {
    // A fresh empty frame drops the fields set above, so the caller sees size 0 and waits for more
    // bytes.
    if (data.size() < used + 2) return XudpFrame{};
    size_t n = size_t{data[used]} << 8 | data[used + 1];
    if (data.size() < used + 2 + n) return XudpFrame{};
    f.payload = data.subspan(used + 2, n);
    used += 2 + n;
  } else {
    f.data = false;
  }
  f.size = used;
  return f;
}

}  // namespace borvanek::engine::outbound::vless
