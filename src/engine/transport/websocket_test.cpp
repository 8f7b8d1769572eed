// The handshake and frame codec, with the examples of RFC 6455 where it gives them.
#include "engine/transport/websocket.h"

#include <gtest/gtest.h>

namespace borvanek::engine::transport::ws {
namespace {

// Copies a string's characters into a byte vector, so that text literals can serve as frames and
// as server answers.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each case gives a configured path, the path expected back and the early-data size expected back.
// The "ed" parameter is cut out of the query and the other parameters keep their order. A value
// that is not a number, or is zero, gives 0. 99999999 comes back as 65536, so the parsed size is
// capped there.
TEST(WebSocket, PathAndEarlyData) {
  struct Case {
    const char* configured;
    const char* path;
    size_t early;
  } cases[] = {
      {"", "/", 0},
      {"ws", "/ws", 0},
      {"/ws?ed=2048", "/ws", 2048},
      {"/ws?a=1&ed=2560&b=2", "/ws?a=1&b=2", 2560},
      {"/ws?ed=x", "/ws", 0},
      {"/ws?ed=0", "/ws", 0},
      {"/?ed=99999999", "/", 65536},
  };
  for (const auto& c : cases) {
    // The configured string goes into every message, so a failing case shows which input broke.
    auto p = ParsePath(c.configured);
    EXPECT_EQ(p.path, c.path) << c.configured;
    EXPECT_EQ(p.earlyData, c.early) << c.configured;
  }
}

// Checks the accept value against the RFC example, the lines of a full upgrade request, and that
// an empty key leaves out every Sec-WebSocket header.
TEST(WebSocket, HandshakeRequestAndAnswer) {
  // RFC 6455, section 1.3.
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto req = UpgradeRequest("/chat", "server.example.com", "dGhlIHNhbXBsZSBub25jZQ==", "ZWQ");
  EXPECT_TRUE(req.starts_with("GET /chat HTTP/1.1\r\nHost: server.example.com\r\n")) << req;
  EXPECT_NE(req.find("\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nSec-WebSocket-Protocol: ZWQ\r\n"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\n"));
  auto plain = UpgradeRequest("/up", "h", "", "");
  EXPECT_EQ(plain.find("Sec-WebSocket"), std::string::npos);

  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // In the expected size, -1 means ParseUpgradeResponse must fail. The first case puts a frame
  // after the head and expects only the head's length, because bytes past the blank line are left
  // for the frame reader. Cutting the head to 40 bytes gives 0, meaning incomplete. 20000 bytes
  // with no blank line go past the default 16 KiB limit. The lower-case "upgrade: WebSocket" with
  // an empty key is accepted at 56 bytes (34 for the status line, 20 for the header, 2 for the
  // blank line), so names and values are compared without case.
  struct Case {
    std::string answer;
    const char* key;
    long size;  // -1: refused
  } cases[] = {
      {ok + "\x82\x01x", "dGhlIHNhbXBsZSBub25jZQ==", static_cast<long>(ok.size())},
      {ok.substr(0, 40), "dGhlIHNhbXBsZSBub25jZQ==", 0},
      {ok, "AAAAAAAAAAAAAAAAAAAAAA==", -1},  // an answer for another key
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", -1},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\n\r\n", "", 56},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "", -1},
      {std::string(20000, 'a'), "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 30));
    auto r = ParseUpgradeResponse(bytes(c.answer), c.key);
    if (c.size < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(static_cast<long>(*r), c.size);
    }
  }
  // The error for a refusal quotes the server's status line.
  auto refused = ParseUpgradeResponse(bytes("HTTP/1.1 404 Not Found\r\n\r\n"), "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("404 Not Found"), std::string::npos);
}

TEST(WebSocket, Frames) {
  // RFC 6455, section 5.7: a masked "Hello".
  Bytes out;
  AppendFrame(out, kText, bytes("Hello"), {0x37, 0xfa, 0x21, 0x3d});
  // 0x81 is FIN plus the text opcode, and 0x85 is the mask bit plus a length of 5. Then come the
  // four mask bytes and the five payload bytes XORed with them.
  EXPECT_EQ(out, (Bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  auto h = ParseFrameHeader(out);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->fin && h->masked);
  EXPECT_EQ(h->opcode, kText);
  EXPECT_EQ(h->length, 5u);
  // 6 header bytes: 2 fixed bytes and 4 mask bytes.
  EXPECT_EQ(h->size, 6u);
  Bytes payload(out.begin() + 6, out.end());
  Unmask(payload, h->mask, 0);
  EXPECT_EQ(payload, bytes("Hello"));
  // Unmasking in pieces, at any offset, gives the same.
  Bytes again(out.begin() + 6, out.end());
  Unmask(std::span(again).first(2), h->mask, 0);
  // Offset 2 makes the second piece start its XOR at mask byte 2, as if the payload had been
  // unmasked in one pass.
  Unmask(std::span(again).subspan(2), h->mask, 2);
  EXPECT_EQ(again, bytes("Hello"));

  // Lengths of 126 and 65536 bytes take the 2- and 8-byte forms.
  for (size_t n : {126u, 65536u}) {
    Bytes big(n, 'z'), frame;
    AppendFrame(frame, kBinary, big, {1, 2, 3, 4});
    auto fh = ParseFrameHeader(frame);
    ASSERT_TRUE(fh);
    EXPECT_EQ(fh->length, n);
    // 126 bytes need the 16-bit length: 2 + 2 + 4 mask = 8. 65536 bytes need the 64-bit length: 2
    // + 8 + 4 = 14. Every shorter prefix must parse as incomplete (size 0), not as an error.
    EXPECT_EQ(fh->size, n < 65536 ? 8u : 14u);
    for (size_t k = 0; k < fh->size; ++k)
      EXPECT_EQ(ParseFrameHeader(std::span(frame).first(k))->size, 0u);
  }

  // A server's unmasked frames, and what must be refused.
  struct Case {
    Bytes wire;
    bool ok;
  } cases[] = {
      {{0x82, 0x00}, true},
      {{0x89, 0x02, 'h', 'i'}, true},                    // ping
      {{0xc2, 0x00}, false},                             // reserved bit
      {{0x83, 0x00}, false},                             // unknown opcode
      {{0x09, 0x00}, false},                             // fragmented ping
      {{0x88, 0x7e, 0x00, 0x80}, false},                 // control frame of 128 bytes
      {{0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}, false},  // length over 2^63
  };
  // 0xc2 sets RSV1. Opcode 3 is reserved. 0x09 is a ping without FIN. 0x7e with 0x0080 gives a
  // close frame of 128 bytes. 0x7f followed by a top bit of 0x80 gives a 64-bit length at or above
  // 2^63.
  for (const auto& c : cases) EXPECT_EQ(bool(ParseFrameHeader(c.wire)), c.ok);
}

}  // namespace
}  // namespace borvanek::engine::transport::ws
