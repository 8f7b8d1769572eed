// DNS over TCP, answered by a dns outbound.
#include "engine/session/session.h"

namespace borvanek::engine::session {

// Answers every complete length-prefixed query in `in`, then reads more with a kDnsIdle deadline,
// and ends once ReadBefore returns 0.
Task<void> ServeDnsTcp(transport::TcpStream& app, dns::DnsOutbound& dns,
                       std::vector<std::uint8_t> in) {
  // Each message carries a two-byte length in front.
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    while (in.size() >= 2) {
      // The length is big-endian: bytes 0x01 0x2C give 300.
      size_t len = size_t{in[0]} << 8 | in[1];
      // An incomplete message stays in `in` until more bytes arrive.
      if (in.size() < 2 + len) break;
      std::vector<std::uint8_t> query(in.begin() + 2, in.begin() + 2 + len);
      in.erase(in.begin(), in.begin() + 2 + len);
      auto reply = co_await dns.Handle(query);
      // When the outbound gives no reply, nothing is sent for that query.
      if (!reply) continue;
      std::vector<std::uint8_t> out{static_cast<std::uint8_t>(reply->size() >> 8),
                                    static_cast<std::uint8_t>(reply->size())};
      out.insert(out.end(), reply->begin(), reply->end());
      co_await app.Write(out);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kDnsIdle);
    size_t n = co_await ReadBefore(app.socket(), timer, buf);
    if (n == 0) co_return;
    in.insert(in.end(), buf.begin(), buf.begin() + n);
  }
}

}  // namespace borvanek::engine::session
