/*
 * Builds and checks the client side of a WebSocket connection. ParsePath turns the configured path
 * into the request path plus an early-data size taken from its ed= parameter, and UpgradeRequest
 * writes the HTTP upgrade. ParseUpgradeResponse uses HeadLength to wait for a complete answer
 * head, then checks its status, its Upgrade header and, through AcceptFor, the accept value.
 * AppendFrame encodes outgoing frames, always final and masked, and applies the mask with Unmask,
 * which XORs a mask into bytes in place from any payload offset. The parsers return 0, or a header
 * with no size, while more bytes are needed.
 */
#include "engine/transport/websocket.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace borvanek::engine::transport::ws {

Path ParsePath(std::string_view configured) {
  Path p;
  std::string path(configured);
  // A path without a leading slash gets one, so "ws" becomes "/ws"; an empty path becomes "/".
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  size_t q = path.find('?');
  if (q == std::string::npos) {
    p.path = path;
    return p;
  }
  std::string kept;
  for (auto part : base::Split(std::string_view(path).substr(q + 1), "&")) {
    // ed= is taken out of the query. A positive number is capped at 65536, and a later valid ed=
    // overrides an earlier one. Non-numbers, zero and negatives are dropped without effect:
    // "/ws?ed=2048&x=1" gives "/ws?x=1" with earlyData 2048, and "/a?ed=99999" gives "/a" with
    // 65536.
    if (part.starts_with("ed=")) {
      auto n = base::ParseInt(part.substr(3));
      if (n && *n > 0) p.earlyData = static_cast<size_t>(std::min<std::int64_t>(*n, 1 << 16));
      continue;
    }
    if (part.empty()) continue;
    kept += kept.empty() ? "" : "&";
    kept += part;
  }
  // When ed= was the only parameter, the '?' goes too, so the server sees "/a" rather than "/a?".
  p.path = path.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  return p;
}

std::string UpgradeRequest(std::string_view path, std::string_view host, std::string_view key,
                           std::string_view protocol) {
  std::string r;
  r += "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
       "like Gecko) Chrome/131.0.0.0 Safari/537.36\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\n";
  // With an empty key, neither the Sec-WebSocket-Key nor the Version header is sent.
  if (!key.empty()) {
    r += "Sec-WebSocket-Key: ";
    r += key;
    r += "\r\nSec-WebSocket-Version: 13\r\n";
  }
  if (!protocol.empty()) {
    r += "Sec-WebSocket-Protocol: ";
    r += protocol;
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

std::string AcceptFor(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

base::Result<size_t> HeadLength(std::span<const std::uint8_t> data, size_t limit) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(data.begin(), data.end(), std::begin(kEnd), std::end(kEnd));
  // No blank line yet: 0 asks for more bytes, unless more than limit bytes have come without one.
  if (it == data.end()) {
    if (data.size() > limit) return base::Fail("the server's HTTP answer is too long");
    return 0;
  }
  // The length includes the CRLFCRLF, so a blank line starting at index 30 gives 34, the offset
  // where frame data begins.
  return static_cast<size_t>(it - data.begin()) + 4;
}

base::Result<size_t> ParseUpgradeResponse(std::span<const std::uint8_t> data,
                                          std::string_view key) {
  auto len = HeadLength(data);
  // Passes on both a failure and 0, the "need more bytes" answer.
  if (!len || *len == 0) return len;
  std::string_view head(reinterpret_cast<const char*>(data.data()), *len - 4);
  auto lines = base::Split(head, "\r\n");
  std::string_view status = lines.front();
  // "HTTP/1.1 101 Switching Protocols"
  auto sp = status.find(' ');
  // Only the three characters after the first space are compared, so "HTTP/1.1 101" passes and
  // "HTTP/1.0 200 OK" fails; the quoted status is cut to 80 characters.
  if (!status.starts_with("HTTP/1.") || sp == std::string_view::npos ||
      status.substr(sp + 1, 3) != "101")
    return base::Fail("the server refused the upgrade: \"" + std::string(status.substr(0, 80)) +
                      "\"");
  // An empty key skips the accept check entirely. Otherwise a single matching Sec-WebSocket-Accept
  // header is enough, while the last Upgrade header decides upgrade.
  bool upgrade = false, accepted = key.empty();
  std::string want = key.empty() ? "" : AcceptFor(key);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::AsciiLower(lines[i].substr(0, colon));
    std::string_view value = base::TrimSpace(lines[i].substr(colon + 1));
    if (name == "upgrade") upgrade = base::AsciiLower(value) == "websocket";
    if (name == "sec-websocket-accept") accepted = accepted || value == want;
  }
  if (!upgrade) return base::Fail("the server's upgrade answer is not for \"websocket\"");
  if (!accepted) return base::Fail("the server's Sec-WebSocket-Accept does not match the key");
  return *len;
}

void AppendFrame(Bytes& out, Opcode op, std::span<const std::uint8_t> payload,
                 std::array<std::uint8_t, 4> mask) {
  // FIN is always set, so each call writes one whole message.
  out.push_back(static_cast<std::uint8_t>(0x80 | op));
  std::uint64_t n = payload.size();
  // Length forms: under 126 goes in the second byte; up to 65535 uses 126 plus two big-endian
  // bytes, so 300 gives 0xFE 0x01 0x2C; anything larger uses 127 plus eight bytes. The 0x80 bit
  // marks every frame as masked.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  size_t at = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  // The payload is copied first and then masked in place from offset 0, leaving the caller's span
  // untouched.
  Unmask(std::span<std::uint8_t>(out.data() + at, payload.size()), mask, 0);
}

base::Result<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> d) {
  FrameHeader h;
  // Too few bytes for the header returns h without length and size set, and the caller waits for
  // more.
  if (d.size() < 2) return h;
  if (d[0] & 0x70) return base::Fail("websocket: a frame with reserved bits set");
  h.fin = d[0] & 0x80;
  h.opcode = d[0] & 0x0F;
  switch (h.opcode) {
    case kContinuation:
    case kText:
    case kBinary:
      break;
    case kClose:
    case kPing:
    case kPong:
      if (!h.fin) return base::Fail("websocket: a fragmented control frame");
      break;
    default:
      return base::Fail("websocket: a frame with unknown opcode " + std::to_string(h.opcode));
  }
  h.masked = d[1] & 0x80;
  std::uint64_t len = d[1] & 0x7F;
  size_t at = 2;
  if (len == 126) {
    if (d.size() < 4) return h;
    len = std::uint64_t{d[2]} << 8 | d[3];
    at = 4;
  } else if (len == 127) {
    if (d.size() < 10) return h;
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | d[2 + i];
    // A 64-bit length must leave its top bit clear.
    if (len >> 63) return base::Fail("websocket: a frame length out of range");
    at = 10;
  }
  // kClose, kPing and kPong are the opcodes at or above kClose here, and their payload may not
  // exceed 125 bytes.
  if (h.opcode >= kClose && len > 125) return base::Fail("websocket: a control frame too long");
  if (h.masked) {
    if (d.size() < at + 4) return h;
    std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), 4, h.mask.begin());
    at += 4;
  }
  h.length = len;
  h.size = at;
  return h;
}

void Unmask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask, std::uint64_t offset) {
  size_t i = 0;
  std::uint8_t m[8];
  // The mask is rotated by offset, so offset 5 starts the pattern at mask[1]. Eight bytes hold two
  // whole repeats, so the same word fits every 8-byte step, whatever the byte order.
  for (int k = 0; k < 8; ++k) m[k] = mask[(offset + k) % 4];
  std::uint64_t word;
  std::memcpy(&word, m, 8);
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= word;
    std::memcpy(data.data() + i, &v, 8);
  }
  // The leftover bytes take the mask one at a time, at their own position.
  for (; i < data.size(); ++i) data[i] ^= mask[(offset + i) % 4];
}

}  // namespace borvanek::engine::transport::ws
