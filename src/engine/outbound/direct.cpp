// "freedom" (straight out of the machine's own connection) and "blackhole" (nowhere).
#include "engine/outbound/internal.h"
#include "engine/tun/tun.h"

namespace borvanek::engine::outbound {

using asio::use_awaitable;

Task<std::vector<asio::ip::address>> Resolve(Environment& env, const std::string& host) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{addr};
  if (!env.resolve) throw std::runtime_error("no resolver for " + host);
  co_return co_await env.resolve(host);
}

namespace {

// UDP straight out: one socket per session, bound to the physical interface.
class DirectPacketConn final : public PacketConn {
 public:
  DirectPacketConn(asio::ip::udp::socket s, Environment& env) : socket_(std::move(s)), env_(env) {}
  Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) override {
    auto addrs = co_await Resolve(env_, to.host);
    asio::ip::udp::endpoint ep(addrs.front(), to.port);
    if (!ep.address().is_v4()) co_return;  // the socket is IPv4; the engine keeps to IPv4
    co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()), ep, use_awaitable);
  }
  Task<size_t> Receive(std::span<std::uint8_t> buf, Target& from) override {
    asio::ip::udp::endpoint ep;
    size_t n = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), ep,
                                                   use_awaitable);
    from = Target{ep.address().to_string(), ep.port()};
    co_return n;
  }
  void Close() override {
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::ip::udp::socket socket_;
  Environment& env_;
};

class Freedom final : public Outbound {
 public:
  explicit Freedom(Environment& env) : env_(env) {}
  Task<std::unique_ptr<Stream>> Dial(const Target& target) override {
    auto addrs = co_await Resolve(env_, target.host);
    co_return co_await transport::DialTCP(addrs, target.port, env_.interface, env_.connectTimeout);
  }
  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target&) override {
    co_return OpenUDP(co_await asio::this_coro::executor, env_);
  }
  static std::unique_ptr<PacketConn> OpenUDP(asio::any_io_executor ex, Environment& env) {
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
  auto name = [&] { return std::string(config::ProtocolName(cfg.protocol)); };
  auto unsupported = [&](const std::string& what) {
    return base::Fail("outbound \"" + cfg.tag + "\": " + what + " is not supported yet");
  };
  const auto& st = cfg.stream;
  switch (cfg.protocol) {
    case config::Protocol::kFreedom:
      return MakeFreedom(env);
    case config::Protocol::kBlackhole:
      return MakeBlackhole();
    case config::Protocol::kShadowsocks:
    case config::Protocol::kTrojan:
      break;
    default:
      return unsupported("protocol " + name());
  }
  if (st.network != config::Network::kRaw)
    return unsupported(name() + " over transport " + std::string(config::NetworkName(st.network)));
  if (st.raw.httpHeader) return unsupported(name() + " with the HTTP header camouflage");
  if (st.security == config::Security::kReality) return unsupported(name() + " with REALITY");
  if (st.security == config::Security::kTls && !st.tls.echConfigList.empty())
    return unsupported(name() + " with ECH");
  if (cfg.protocol == config::Protocol::kShadowsocks) {
    if (st.security != config::Security::kNone) return unsupported("shadowsocks over TLS");
    return MakeShadowsocks(cfg, std::get<config::ShadowsocksSettings>(cfg.settings), env);
  }
  const auto& tr = std::get<config::TrojanSettings>(cfg.settings);
  if (!tr.flow.empty()) return unsupported("trojan flow \"" + tr.flow + "\"");
  return MakeTrojan(cfg, tr, env);
}

}  // namespace borvanek::engine::outbound
