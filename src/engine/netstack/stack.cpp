#include "engine/netstack/stack.h"

#if defined(__linux__)
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace borvanek::engine::netstack {

using asio::use_awaitable;

Stack::Stack(asio::io_context& io, PacketDevice& device, std::uint32_t local, std::uint32_t spare,
             Handler& handler)
    : io_(io),
      device_(device),
      header_(device.offloadHeader()),
      local_(local),
      handler_(handler),
      acceptor_(io),
      expiry_(io),
      acceptPause_(io),
      nat_(local, 0, spare) {}

Stack::~Stack() { Stop(); }

std::uint64_t Stack::nowMs() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

base::Status Stack::Start() {
  asio::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::address_v4(local_), 0);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit the listener's options on Linux: no call per connection for
  // TCP_NODELAY.
  if (!ec) acceptor_.set_option(asio::ip::tcp::no_delay(true), ec);
#if defined(__linux__)
  // The listener's connections never cross a network: loopback once handed off, else the
  // adapter with this stack at its other end. BBR (where it is the system's default) measures
  // such a path at microsecond round trips and paces a download far below what both ends take;
  // the programs upstream then wake for every small step (about a third more CPU per GB over
  // the whole path). Cubic does not pace; Reno is always built in. Accepted sockets inherit it.
  if (!ec) {
    for (const char* cc : {"cubic", "reno"})
      if (::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_CONGESTION, cc,
                       static_cast<socklen_t>(std::strlen(cc))) == 0)
        break;
  }
#endif
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen on the adapter address: " + ec.message());
  nat_ = TcpNat(local_, acceptor_.local_endpoint().port(), nat_.spare());
  if (auto st = device_.Attach(io_); !st) return st;
  attached_ = true;
  // Where the system can, this machine's own connections reach the listener through the
  // kernel: their handshakes and acknowledgements never cross into user space and back.
  auto handOff = device_.HandOffTcp(local_, nat_.listenPort());
  if (!handOff)
    handler_.OnWarning(handOff.error().message +
                       "; TCP of this machine goes through the adapter instead");
  handOff_ = handOff && *handOff;
  // A loop that ends by an exception while the stack runs leaves the stack without traffic:
  // let the exception out of io.run() so that the owner sees it, rather than swallow it.
  auto done = [this](std::exception_ptr e) {
    if (e && !stopped_) std::rethrow_exception(e);
  };
  asio::co_spawn(io_, readLoop(), done);
  asio::co_spawn(io_, acceptLoop(), done);
  asio::co_spawn(io_, expireLoop(), done);
  return {};
}

void Stack::Stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  expiry_.cancel();
  acceptPause_.cancel();
  if (attached_) {
    device_.Detach();
    attached_ = false;
  }
}

asio::awaitable<void> Stack::readLoop() {
  std::vector<std::byte> buf(65536 + header_);
  while (!stopped_) {
    size_t n = co_await device_.WaitRead(buf);
    if (!stopped_) handle(std::span<std::byte>(buf.data(), n));
  }
}

void Stack::handle(std::span<std::byte> frame) {
  if (frame.size() <= header_) return;
  auto packet = frame.subspan(header_);
  auto p = ParseIPv4(packet);
  if (!p) return;  // IPv6, ICMP, fragments: dropped
  if (p->protocol == kTCP) {
    // virtio-net header: flags bit 0 = the transport checksum is left to offload.
    bool partial = header_ > 0 && (static_cast<std::uint8_t>(frame[0]) & 1);
    if (nat_.Translate(packet, *p, nowMs(), partial)) write(frame.first(header_ + p->totalLen));
    return;
  }
  auto payload = packet.subspan(p->payloadOffset, p->totalLen - p->payloadOffset);
  handler_.OnUDP(p->src, p->dst,
                 std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

void Stack::write(std::span<const std::byte> packet) { device_.Write(packet); }

void Stack::SendUDP(Endpoint from, Endpoint to, std::span<const std::uint8_t> payload) {
  if (stopped_ || payload.size() > 65507) return;
  auto packet = BuildUDP(from, to, std::as_bytes(payload));
  if (header_ > 0) packet.insert(packet.begin(), header_, std::byte{0});  // no offload asked
  write(packet);
}

void Stack::Closed(std::uint16_t port) {
  if (port != 0) nat_.Closed(port, nowMs());
}

std::optional<Endpoint> Stack::handedOff(asio::ip::tcp::socket& socket) const {
#if defined(__linux__)
  sockaddr_in original{};
  socklen_t len = sizeof original;
  if (::getsockopt(socket.native_handle(), SOL_IP, SO_ORIGINAL_DST, &original, &len) != 0 ||
      original.sin_family != AF_INET)
    return std::nullopt;
  Endpoint dst{ntohl(original.sin_addr.s_addr), ntohs(original.sin_port)};
  // A connection made to the listener itself was not handed off: it is nobody's.
  if (dst == Endpoint{local_, nat_.listenPort()}) return std::nullopt;
  return dst;
#else
  (void)socket;
  return std::nullopt;
#endif
}

asio::awaitable<void> Stack::acceptLoop() {
  constexpr std::chrono::milliseconds kFirstPause(50), kLongestPause(2000);
  auto pause = kFirstPause;
  std::uint64_t streak = 0;
  while (!stopped_) {
    // The peer's address comes with the accept itself (no getpeername afterwards).
    asio::ip::tcp::endpoint peer;
    auto [ec, socket] =
        co_await acceptor_.async_accept(peer, asio::experimental::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped_) co_return;
      // Out of descriptors (or memory) the connection stays queued and accept fails again at
      // once: retrying straight away would spin at full CPU and starve every relay. Pause,
      // longer each time, and say so once per streak of failures.
      ++acceptFailures_;
      if (streak++ == 0) {
        handler_.OnWarning("accepting an application connection failed (" + ec.message() +
                           "); retrying after a pause");
      }
      acceptPause_.expires_after(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
      auto [waitEc] = co_await acceptPause_.async_wait(asio::experimental::as_tuple(use_awaitable));
      if (waitEc || stopped_) co_return;
      continue;
    }
    if (streak > 0) {
      handler_.OnWarning("accepting works again after " + std::to_string(streak) + " failures");
      streak = 0;
      pause = kFirstPause;
    }
    if (!peer.address().is_v4()) continue;
    std::uint32_t from = peer.address().to_v4().to_uint();
    if (from == nat_.spare()) {
      auto flow = nat_.Original(peer.port());
      if (!flow) continue;
      handler_.OnTCP(std::move(socket), *flow, peer.port());
    } else if (handOff_) {
      auto dst = handedOff(socket);
      if (!dst) continue;
      handler_.OnTCP(std::move(socket), Flow{{from, peer.port()}, *dst}, 0);
    }
  }
}

asio::awaitable<void> Stack::expireLoop() {
  while (!stopped_) {
    expiry_.expires_after(std::chrono::seconds(10));
    auto [ec] = co_await expiry_.async_wait(asio::experimental::as_tuple(use_awaitable));
    if (ec || stopped_) co_return;
    nat_.Expire(nowMs());
  }
}

}  // namespace borvanek::engine::netstack
