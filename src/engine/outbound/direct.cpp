// "freedom" (straight out of the machine's own connection) and "blackhole" (nowhere).
#include "engine/outbound/datagrams.h"
#include "engine/outbound/internal.h"
#include "engine/tun/tun.h"

namespace borvanek::engine::outbound {

using asio::use_awaitable;

namespace {

// UDP straight out: one socket per session, bound to the physical interface.
class DirectPacketConn final : public PacketConn {
 public:
  // Takes over an already open socket and wraps it in a DatagramSocket, which supplies the batched
  // receive; env_ is held by reference, so the Environment must outlive the connection.
  DirectPacketConn(asio::ip::udp::socket s, Environment& env) : socket_(std::move(s)), env_(env) {}
  Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) override {
    // Each datagram resolves its host anew and uses only the first address returned.
    auto addrs = co_await Resolve(env_, to.host);
    asio::ip::udp::endpoint ep(addrs.front(), to.port);
    if (!ep.address().is_v4()) co_return;  // the socket is IPv4; the engine keeps to IPv4
    co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()), ep, use_awaitable);
  }
  Task<std::span<const std::uint8_t>> ReceiveView(Target& from) override {
    asio::ip::udp::endpoint ep;
    // The span points into the DatagramSocket's own storage and stays valid until the next Next
    // call, as ReceiveView promises; the source becomes a Target with the address as text.
    auto d = co_await socket_.Next(ep);
    from = Target{ep.address().to_string(), ep.port()};
    co_return d;
  }
  void Close() override {
    // The error_code overload keeps Close from throwing; the datagrams test shows that closing
    // also ends a receive waiting in Next.
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  DatagramSocket socket_;
  Environment& env_;
};

class Freedom final : public Outbound {
 public:
  explicit Freedom(Environment& env) : env_(env) {}
  Task<std::unique_ptr<Stream>> Dial(const Target& target) override {
    auto addrs = co_await Resolve(env_, target.host);
    // Hands every resolved address to DialTCP with the configured interface and connect timeout.
    co_return co_await transport::DialTCP(addrs, target.port, env_.interface, env_.connectTimeout);
  }
  // The target is unused: the socket is never connected, so Send can address any destination.
  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target&) override {
    co_return OpenUDP(co_await asio::this_coro::executor, env_);
  }
  static std::unique_ptr<PacketConn> OpenUDP(asio::any_io_executor ex, Environment& env) {
    // The socket is opened for IPv4 without a bind; if BindToInterface fails, the throw leaves the
    // local socket to its destructor.
    asio::ip::udp::socket s(ex, asio::ip::udp::v4());
    if (auto st = tun::BindToInterface(s.native_handle(), env.interface); !st)
      throw std::runtime_error(st.error().message);
    return std::make_unique<DirectPacketConn>(std::move(s), env);
  }

 private:
  Environment& env_;
};

class Blackhole final : public Outbound {
 public:
  Task<std::unique_ptr<Stream>> Dial(const Target&) override {
    // The unreachable co_return makes the body a coroutine, so "blocked" reaches the caller
    // through the awaited task, not at the call.
    throw std::runtime_error("blocked");
    co_return nullptr;
  }
  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target&) override {
    throw std::runtime_error("blocked");
    co_return nullptr;
  }
};

}  // namespace

std::unique_ptr<Outbound> MakeFreedom(Environment& env) { return std::make_unique<Freedom>(env); }
std::unique_ptr<Outbound> MakeBlackhole() { return std::make_unique<Blackhole>(); }

std::unique_ptr<PacketConn> OpenDirectUDP(asio::any_io_executor ex, Environment& env) {
  return Freedom::OpenUDP(std::move(ex), env);
}

base::Result<std::unique_ptr<Outbound>> Make(const config::Outbound& cfg, Environment& env) {
  const config::Endpoint* server = nullptr;
  // Freedom and blackhole need no server and return at once; for the four proxy protocols the
  // server endpoint is taken from the settings variant; anything else fails naming its protocol.
  switch (cfg.protocol) {
    case config::Protocol::kFreedom:
      return MakeFreedom(env);
    case config::Protocol::kBlackhole:
      return MakeBlackhole();
    case config::Protocol::kShadowsocks:
      server = &std::get<config::ShadowsocksSettings>(cfg.settings).server;
      break;
    case config::Protocol::kTrojan:
      server = &std::get<config::TrojanSettings>(cfg.settings).server;
      break;
    case config::Protocol::kVless:
      server = &std::get<config::VlessSettings>(cfg.settings).server;
      break;
    case config::Protocol::kVmess:
      server = &std::get<config::VmessSettings>(cfg.settings).server;
      break;
    default:
      return base::Fail("outbound \"" + cfg.tag + "\": protocol " +
                        std::string(config::ProtocolName(cfg.protocol)) + " is not supported yet");
  }
  // Puts the tag and protocol name in front: tag "proxy" gives outbound "proxy": <protocol name>:
  // <message>.
  auto fail = [&](const base::Error& e) {
    return base::Fail("outbound \"" + cfg.tag +
                      "\": " + std::string(config::ProtocolName(cfg.protocol)) + ": " + e.message);
  };
  // Only VLESS may adjust its stream settings before dialing; the others dial with cfg.stream as
  // configured.
  const config::StreamSettings stream =
      cfg.protocol == config::Protocol::kVless
          ? VlessStreamSettings(std::get<config::VlessSettings>(cfg.settings), cfg.stream)
          : cfg.stream;
  auto dialer = transport::Dialer::Make(stream, {ServerHost(*server), server->port}, env);
  if (!dialer) return fail(dialer.error());
  base::Result<std::unique_ptr<Outbound>> made;
  // Every protocol reaching here was matched by the first switch, so this default is not taken.
  switch (cfg.protocol) {
    case config::Protocol::kShadowsocks:
      made = MakeShadowsocks(cfg, std::get<config::ShadowsocksSettings>(cfg.settings),
                             std::move(*dialer), env);
      break;
    case config::Protocol::kTrojan:
      made = MakeTrojan(std::get<config::TrojanSettings>(cfg.settings), std::move(*dialer));
      break;
    case config::Protocol::kVless:
      made = MakeVless(std::get<config::VlessSettings>(cfg.settings), stream, std::move(*dialer));
      break;
    case config::Protocol::kVmess:
      made = MakeVmess(std::get<config::VmessSettings>(cfg.settings), std::move(*dialer));
      break;
    default:
      break;
  }
  if (!made) return fail(made.error());
  return made;
}

}  // namespace borvanek::engine::outbound
