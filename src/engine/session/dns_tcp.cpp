// DNS over TCP, answered by a dns outbound.
#include <asio/experimental/awaitable_operators.hpp>

#include "engine/session/session.h"

namespace borvanek::engine::session {

using namespace asio::experimental::awaitable_operators;

Task<void> ServeDnsTcp(transport::Stream& app, dns::DnsOutbound& dns,
                       std::vector<std::uint8_t> in) {
  // Each message carries a two-byte length in front.
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    while (in.size() >= 2) {
      size_t len = size_t{in[0]} << 8 | in[1];
      if (in.size() < 2 + len) break;
      std::vector<std::uint8_t> query(in.begin() + 2, in.begin() + 2 + len);
      in.erase(in.begin(), in.begin() + 2 + len);
      auto reply = co_await dns.Handle(query);
      if (!reply) continue;
      std::vector<std::uint8_t> out{static_cast<std::uint8_t>(reply->size() >> 8),
                                    static_cast<std::uint8_t>(reply->size())};
      out.insert(out.end(), reply->begin(), reply->end());
      co_await app.Write(out);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kDnsIdle);
    auto read = [&]() -> Task<size_t> {
      try {
        co_return co_await app.ReadSome(buf);
      } catch (const std::exception&) {
        co_return 0;
      }
    };
    auto r = co_await (read() || timer.async_wait(transport::kNoThrow));
    if (r.index() == 1 || std::get<0>(r) == 0) co_return;
    in.insert(in.end(), buf.begin(), buf.begin() + std::get<0>(r));
  }
}

}  // namespace borvanek::engine::session
