// An application's TCP connection: sniffing, routing, dialing and the relay.
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>

#include "engine/session/session.h"
#include "engine/sniff/sniff.h"

namespace borvanek::engine::session {

using namespace asio::experimental::awaitable_operators;
using outbound::Target;

// GCC 12 pairs Asio's frame allocation (its recycling operator new) with the wrong delete once
// it inlines both into this coroutine, and warns of a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<void> RunTcp(Host& host, asio::ip::tcp::socket socket, netstack::Flow flow,
                  std::uint16_t port) {
  const config::Inbound& tun = host.tun();
  transport::Log& log = host.log();
  transport::TcpStream app(std::move(socket));
  Target dst{asio::ip::address_v4(flow.destination.addr).to_string(), flow.destination.port};
  router::Metadata meta;
  // The connection as the log names it, made only when a line is written.
  auto what = [&] {
    std::string w = "tcp " + dst.host + ":" + std::to_string(dst.port);
    if (!meta.domain.empty()) w += " (" + meta.domain + ")";
    return w;
  };
  const bool info = log.Enabled(transport::Log::Level::kInfo);
  try {
    meta.inboundTag = tun.tag;
    meta.network = router::Network::kTcp;
    meta.ip = config::Address::V4(flow.destination.addr);
    meta.port = flow.destination.port;

    // Sniffing: wait briefly for the application's first bytes and read a host name from
    // them. Servers that speak first get no bytes and are routed by address.
    std::vector<std::uint8_t> first;
    const auto& sn = tun.sniffing;
    if (sn.enabled && (sn.http || sn.tls)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kSniffWait);
      transport::PooledBuffer buf;  // the relay's kind: reused, not allocated and zeroed each time
      static_assert(transport::PooledBuffer::kSize >= kSniffLimit);
      bool waiting = true;
      while (waiting && first.size() < kSniffLimit) {
        size_t n =
            co_await ReadBefore(app.socket(), timer, buf.span().first(kSniffLimit - first.size()));
        if (n == 0) break;
        first.insert(first.end(), buf.data(), buf.data() + n);
        auto found = sniff::Sniff(first, sn.http, sn.tls);
        if (found.status == sniff::Status::kFound) meta.domain = found.host;
        waiting = found.status == sniff::Status::kNeedMore;
      }
    }

    std::string tag = co_await host.Route(meta);
    if (auto* dns = host.FindDns(tag)) {
      if (info) log.Info(what() + " -> " + tag);
      co_await ServeDnsTcp(app, *dns, std::move(first));
      app.Close();
      host.Closed(port);
      co_return;
    }
    auto* out = host.FindOutbound(tag);
    if (!out) {
      if (info) log.Info(what() + " -> " + tag + ": dropped");
      app.Close();
      host.Closed(port);
      co_return;
    }
    Target target = dst;
    if (!sn.routeOnly && !meta.domain.empty()) target.host = meta.domain;
    if (info) log.Info(what() + " -> " + tag);
    auto remote = co_await out->Dial(target);
    transport::Meter* meter = host.MeterFor(tag);
    if (!first.empty()) {
      co_await remote->Write(first);
      if (meter) meter->Count(false, first.size(), std::chrono::steady_clock::now());
    }
    std::vector<std::uint8_t>().swap(first);  // not kept for the connection's life
    co_await transport::Relay(app, *remote, kTcpIdle, meter);
  } catch (const std::exception& e) {
    log.Warning(what() + ": " + e.what());
  }
  app.Close();
  host.Closed(port);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Task<size_t> ReadBefore(asio::ip::tcp::socket& socket, asio::steady_timer& deadline,
                        std::span<std::uint8_t> buf) {
#if !defined(_WIN32)
  // The application usually sends its first bytes with the handshake's last step: take them
  // at once when they are there, without arming a wait and a timer.
  if (ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT); n >= 0)
    co_return static_cast<size_t>(n);
  else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    co_return 0;
#endif
  for (;;) {
    if (co_await transport::WaitOrExpire(socket, asio::socket_base::wait_read, deadline))
      co_return 0;
#if defined(_WIN32)
    asio::error_code ec;
    socket.non_blocking(true, ec);
    size_t n = ec ? 0 : socket.read_some(asio::buffer(buf.data(), buf.size()), ec);
    asio::error_code restore;
    socket.non_blocking(false, restore);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;  // spurious
    co_return ec ? 0 : n;
#else
    // One call that cannot block, instead of switching the socket's mode there and back.
    ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;  // spurious
    co_return n > 0 ? static_cast<size_t>(n) : 0;
#endif
  }
}

}  // namespace borvanek::engine::session
