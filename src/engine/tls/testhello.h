// Test helpers shared by the hello tests: a browser table's hello as the builder makes it, and
// the first record a listening socket receives.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>

#include "engine/tls/client.h"
#include "engine/tls/messages.h"
#include "engine/tls/shape.h"

// GCC 12 takes Asio's coroutine-frame allocation pair for a mismatch (see client.cpp).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace borvanek::engine::tls::testing {

// A name long enough that Chromium's hello (which pads only below 512 bytes) is never padded,
// as with most real sites.
inline ClientHelloInfo helloOf(const Shape& shape,
                               const std::string& host = "www.content-delivery-example.com") {
  HelloParams p;
  p.serverName = host;
  p.alpn = shape.alpn;
  p.sessionId.assign(32, 0x11);
  p.grease = RandomGrease();
  for (auto g : shape.keyShares)
    p.keyShares.push_back({g, Bytes(g == kGrease ? 1 : g == kX25519 ? 32 : 65, 0x42)});
  Bytes m = BuildClientHello(shape, p);
  auto h = ParseClientHello(m);
  EXPECT_TRUE(h) << shape.name;
  return h ? *h : ClientHelloInfo{};
}

// Reads one TLS record (the client's hello) from the first connection, then hangs up.
inline Task<void> captureHello(asio::ip::tcp::acceptor& acc, Bytes& out) {
  auto s = co_await acc.async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> buf(4096);
  while (out.size() < 5 || out.size() < 5u + ((out[3] << 8) | out[4])) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), transport::kNoThrow);
    if (ec || n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  s.close();  // the client fails; only its hello matters here
}

}  // namespace borvanek::engine::tls::testing
