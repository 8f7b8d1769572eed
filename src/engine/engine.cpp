// The engine: ties the configuration, router, DNS and sniffing to the adapter, the outbounds
// and the observatory, all on one I/O thread.
#include "engine/engine.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/dns/resolver.h"
#include "engine/geodata/builtin.h"
#include "engine/netstack/stack.h"
#include "engine/observatory/observatory.h"
#include "engine/outbound/outbound.h"
#include "engine/router/router.h"
#include "engine/sniff/sniff.h"
#include "engine/transport/log.h"
#include "engine/tun/tun.h"

namespace borvanek::engine {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using outbound::Target;
using transport::Log;
using transport::Task;

constexpr auto kSniffWait = std::chrono::milliseconds(300);
constexpr size_t kSniffLimit = 8192;
constexpr auto kTcpIdle = std::chrono::minutes(5);
constexpr auto kUdpIdle = std::chrono::minutes(1);
constexpr auto kDnsIdle = std::chrono::seconds(15);
constexpr auto kDnsExchangeTimeout = std::chrono::seconds(5);
constexpr size_t kUdpQueueLimit = 128;

Log::Level logLevel(config::LogLevel l) {
  switch (l) {
    case config::LogLevel::kDebug:
      return Log::Level::kDebug;
    case config::LogLevel::kInfo:
      return Log::Level::kInfo;
    case config::LogLevel::kWarning:
      return Log::Level::kWarning;
    case config::LogLevel::kError:
      return Log::Level::kError;
    case config::LogLevel::kNone:
      break;
  }
  return Log::Level::kNone;
}

asio::ip::address toAsio(const config::Address& a) {
  if (a.IsV4()) return asio::ip::address_v4(a.V4Value());
  asio::ip::address_v6::bytes_type b;
  std::copy_n(a.bytes.begin(), 16, b.begin());
  return asio::ip::address_v6(b);
}

std::string ipText(std::uint32_t addr) { return asio::ip::address_v4(addr).to_string(); }

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("read " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct UdpKey {
  std::uint32_t srcAddr, dstAddr;
  std::uint16_t srcPort, dstPort;
  auto operator<=>(const UdpKey&) const = default;
};

class Engine;

// One UDP flow of an application (5-tuple), with its outbound session.
struct UdpSession {
  netstack::Endpoint src, dst;
  std::string tag;
  std::unique_ptr<outbound::PacketConn> conn;
  dns::DnsOutbound* dns = nullptr;
  bool ready = false;    // routed and connected
  bool blocked = false;  // dropped by a rule or failed
  bool sending = false;
  std::deque<std::vector<std::uint8_t>> queue;
  std::unique_ptr<asio::steady_timer> waitMore;  // sniffing waits here for the next datagram
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// Everything that exists only while the engine runs. Members holding I/O objects are torn
// down in Engine::teardown in an order that keeps Asio's services alive under them.
struct Runtime {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::thread thread;
  outbound::Environment env;
  std::map<std::string, std::unique_ptr<outbound::Outbound>> outbounds;
  std::map<std::string, std::unique_ptr<dns::DnsOutbound>> dnsOutbounds;
  std::set<std::string> unusable;  // outbounds whose protocol the engine lacks
  std::unique_ptr<dns::Exchanger> directExchanger;
  std::unique_ptr<dns::Resolver> directResolver;
  std::unique_ptr<dns::Exchanger> routedExchanger;
  std::unique_ptr<dns::Resolver> resolver;
  std::unique_ptr<tun::Device> device;
  std::unique_ptr<netstack::Stack> stack;
  std::unique_ptr<observatory::Observatory> observatory;
  std::map<UdpKey, std::shared_ptr<UdpSession>> udp;
  std::unique_ptr<asio::steady_timer> sweeper;
  std::mt19937 random{std::random_device{}()};
};

// Sends a resolver's query datagram through the outbound the router picks for the server.
class RoutedExchanger final : public dns::Exchanger {
 public:
  explicit RoutedExchanger(Engine& e) : engine_(e) {}
  asio::awaitable<base::Result<dns::Bytes>> Exchange(const config::DnsServer& server,
                                                     std::span<const std::uint8_t> query) override;

 private:
  Engine& engine_;
};

class Engine final : public Instance, public netstack::Stack::Handler {
 public:
  Engine(Config cfg, router::Router router) : cfg_(std::move(cfg)), router_(std::move(router)) {
    for (const auto& in : cfg_.inbounds)
      if (in.protocol == config::InboundProtocol::kTun) tun_ = &in;
  }
  ~Engine() override { (void)Close(); }

  base::Status Start() override;
  base::Status Close() override;

  void OnTCP(asio::ip::tcp::socket socket, netstack::Flow flow, std::uint16_t port) override;
  void OnUDP(netstack::Endpoint src, netstack::Endpoint dst,
             std::span<const std::uint8_t> payload) override;

  // Picks the outbound tag for a connection: router, then balancer.
  Task<std::string> route(router::Metadata meta);
  std::string pickBalancer(const std::string& tag);
  outbound::Outbound* find(const std::string& tag) {
    auto it = rt_->outbounds.find(tag);
    return it == rt_->outbounds.end() ? nullptr : it->second.get();
  }
  Log& log() { return log_; }

 private:
  base::Status startLocked();
  base::Status buildOutbounds();
  void teardown();
  Task<void> handleTCP(asio::ip::tcp::socket socket, netstack::Flow flow, std::uint16_t port);
  Task<void> serveDnsTCP(transport::Stream& app, dns::DnsOutbound& dns,
                         std::vector<std::uint8_t> first);
  Task<void> startUdp(std::shared_ptr<UdpSession> s);
  Task<void> drainUdp(std::shared_ptr<UdpSession> s);
  Task<void> receiveUdp(std::shared_ptr<UdpSession> s);
  Task<void> answerDns(std::shared_ptr<UdpSession> s, std::vector<std::uint8_t> query);
  Task<void> sweepLoop();
  void dropUdp(const std::shared_ptr<UdpSession>& s);

  Config cfg_;
  router::Router router_;
  const config::Inbound* tun_ = nullptr;
  Log log_;
  std::unique_ptr<Runtime> rt_;
  bool closed_ = false;
};

asio::awaitable<base::Result<dns::Bytes>> RoutedExchanger::Exchange(
    const config::DnsServer& server, std::span<const std::uint8_t> query) {
  try {
    router::Metadata meta;
    meta.network = router::Network::kUdp;
    meta.ip = server.address;
    meta.port = server.port;
    std::string tag = co_await engine_.route(meta);
    auto* out = engine_.find(tag);
    if (!out)
      co_return base::Fail("DNS server " + config::FormatAddress(server.address) +
                           " is routed to \"" + tag + "\", which cannot carry it");
    Target target{config::FormatAddress(server.address), server.port};
    auto conn = co_await out->ListenPacket(target);
    co_await conn->Send(target, query);
    dns::Bytes buf(65535);
    std::uint16_t id = query.size() >= 2 ? static_cast<std::uint16_t>(query[0] << 8 | query[1]) : 0;
    auto receive = [&]() -> Task<size_t> {
      try {
        for (;;) {
          Target from;
          size_t n = co_await conn->Receive(buf, from);
          if (n >= 2 && static_cast<std::uint16_t>(buf[0] << 8 | buf[1]) == id) co_return n;
        }
      } catch (const std::exception&) {
      }
      co_return 0;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, kDnsExchangeTimeout);
    auto r = co_await (receive() || timer.async_wait(transport::kNoThrow));
    conn->Close();
    if (r.index() == 0 && std::get<0>(r) > 0) {
      buf.resize(std::get<0>(r));
      co_return buf;
    }
    co_return base::Fail("DNS server " + config::FormatAddress(server.address) +
                         " did not answer through \"" + tag + "\"");
  } catch (const std::exception& e) {
    co_return base::Fail(std::string("DNS exchange: ") + e.what());
  }
}

base::Status Engine::Start() {
  if (rt_) return base::Fail("the engine is already running");
  if (closed_) return base::Fail("the engine was closed");
  auto st = startLocked();
  if (!st) {
    log_.Error("start failed: " + st.error().message);
    teardown();
  }
  return st;
}

base::Status Engine::buildOutbounds() {
  for (const auto& o : cfg_.outbounds) {
    if (o.protocol == config::Protocol::kDns) {
      rt_->dnsOutbounds[o.tag] = std::make_unique<dns::DnsOutbound>(
          std::get<config::DnsOutSettings>(o.settings), *rt_->resolver);
      continue;
    }
    auto made = outbound::Make(o, rt_->env);
    if (!made) {
      // A balancer may carry on without a member the engine cannot use; anything a rule or
      // the default route needs directly stops the start.
      rt_->unusable.insert(o.tag);
      log_.Warning(made.error().message);
      continue;
    }
    rt_->outbounds[o.tag] = std::move(*made);
  }
  auto refuse = [&](const std::string& tag) -> base::Status {
    for (const auto& o : cfg_.outbounds)
      if (o.tag == tag) return std::unexpected(outbound::Make(o, rt_->env).error());
    return base::Fail("unknown outbound " + tag);
  };
  if (!cfg_.outbounds.empty() && rt_->unusable.contains(cfg_.outbounds.front().tag))
    return refuse(cfg_.outbounds.front().tag);
  for (const auto& r : cfg_.routing.rules)
    if (!r.outboundTag.empty() && rt_->unusable.contains(r.outboundTag))
      return refuse(r.outboundTag);
  for (const auto& b : cfg_.routing.balancers) {
    bool any = false;
    for (const auto& m : b.members) any = any || !rt_->unusable.contains(m);
    if (!any) return refuse(b.members.front());
  }
  return {};
}

base::Status Engine::startLocked() {
  if (auto err = Log::Open(log_, cfg_.log.errorPath, logLevel(cfg_.log.level)); !err.empty())
    return base::Fail(err);
  if (!tun_) return base::Fail("the configuration has no tun inbound");
  std::optional<config::InterfaceAddress> local;
  for (const auto& g : tun_->tun.gateway)
    if (g.address.IsV4() && !local) local = g;
  if (!local) return base::Fail("the tun inbound has no IPv4 gateway address");

  auto phys = tun::PhysicalInterface();
  if (!phys) return std::unexpected(phys.error());
  rt_ = std::make_unique<Runtime>();
  auto& rt = *rt_;
  auto ex = rt.io->get_executor();
  rt.env.interface = *phys;
  rt.env.log = &log_;
  if (phys->empty()) log_.Warning("no default route: the engine's own sockets are not bound");

  // Server names are looked up straight out of the machine's connection; everything else
  // the router sends where the rules say.
  std::string iface = *phys;
  rt.directExchanger = std::make_unique<dns::UdpExchanger>(
      ex, kDnsExchangeTimeout,
      [iface](asio::ip::udp::socket& s) { return tun::BindToInterface(s.native_handle(), iface); });
  rt.directResolver = std::make_unique<dns::Resolver>(cfg_.dns, *rt.directExchanger);
  rt.routedExchanger = std::make_unique<RoutedExchanger>(*this);
  rt.resolver = std::make_unique<dns::Resolver>(cfg_.dns, *rt.routedExchanger);
  dns::Resolver* direct = rt.directResolver.get();
  rt.env.resolve = [direct](const std::string& host) -> Task<std::vector<asio::ip::address>> {
    auto addrs = co_await direct->LookupIPv4(host);
    if (!addrs) throw std::runtime_error(addrs.error().message);
    if (addrs->empty()) throw std::runtime_error("no IPv4 address for " + host);
    std::vector<asio::ip::address> out;
    for (const auto& a : *addrs) out.push_back(toAsio(a));
    co_return out;
  };
  if (auto st = buildOutbounds(); !st) return st;

  tun::Settings ts;
  ts.name = tun_->tun.name;
  ts.mtu = tun_->tun.mtu;
  for (const auto& g : tun_->tun.gateway)
    ts.gateway.push_back(config::FormatAddress(g.address) + "/" + std::to_string(g.prefixLength));
  for (const auto& r : tun_->tun.routes) ts.routes.push_back(config::FormatPrefix(r));
  if (!tun_->tun.dns.empty()) ts.dns = config::FormatAddress(tun_->tun.dns.front());
  ts.offload = true;
  auto device = tun::Open(ts);
  if (!device) return std::unexpected(device.error());
  rt.device = std::move(*device);
  if (!rt.device->dnsNote().empty()) log_.Warning("adapter DNS: " + rt.device->dnsNote());

  // The spare address stands for the applications' side of every TCP connection: the
  // highest host of the adapter's network that is neither its address nor its DNS address.
  std::uint32_t addr = local->address.V4Value();
  int len = std::clamp(local->prefixLength, 0, 30);
  std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  std::uint32_t spare = (addr & mask) | (~mask - 1);
  for (const auto& d : tun_->tun.dns)
    if (d.IsV4() && (d.V4Value() == spare || addr == spare)) spare -= 1;
  if (spare == addr) spare -= 1;
  rt.stack = std::make_unique<netstack::Stack>(*rt.io, rt.device->fd(), rt.device->offloadHeader(),
                                               addr, spare, *this);
  if (auto st = rt.stack->Start(); !st) return st;

  if (cfg_.observatory) {
    auto url = observatory::ParseProbeURL(cfg_.observatory->probeUrl);
    if (!url) return std::unexpected(url.error());
    std::vector<std::string> subjects;
    for (const auto& s : cfg_.observatory->subjects)
      if (!rt.unusable.contains(s)) subjects.push_back(s);
    rt.observatory = std::make_unique<observatory::Observatory>(
        subjects, *url, cfg_.observatory->probeInterval,
        [this](const std::string& tag,
               const Target& target) -> Task<std::unique_ptr<transport::Stream>> {
          auto* out = find(tag);
          if (!out) throw std::runtime_error("no outbound " + tag);
          co_return co_await out->Dial(target);
        },
        log_);
    asio::co_spawn(*rt.io, rt.observatory->Run(), asio::detached);
  }
  rt.sweeper = std::make_unique<asio::steady_timer>(*rt.io);
  asio::co_spawn(*rt.io, sweepLoop(), asio::detached);

  rt.thread = std::thread([io = rt.io.get()] {
    auto guard = asio::make_work_guard(*io);
    for (;;) {
      try {
        io->run();
        return;
      } catch (...) {
        // A stray exception must not take the program down; the loop carries on.
      }
    }
  });
  log_.Info("started: adapter " + rt.device->name() + ", " + std::to_string(rt.outbounds.size()) +
            " outbounds" +
            (rt.env.interface.empty() ? "" : ", own traffic via " + rt.env.interface));
  return {};
}

void Engine::teardown() {
  if (!rt_) return;
  auto& rt = *rt_;
  rt.io->stop();
  if (rt.thread.joinable()) rt.thread.join();
  // I/O objects go while the io_context (and its services) still exist; the coroutine frames
  // still suspended on them are destroyed with the io_context.
  if (rt.observatory) rt.observatory->Stop();
  if (rt.stack) rt.stack->Stop();
  rt.stack.reset();
  rt.sweeper.reset();
  rt.udp.clear();
  rt.observatory.reset();
  rt.io.reset();
  rt_.reset();
}

base::Status Engine::Close() {
  if (closed_) return {};
  closed_ = true;
  base::Status result;
  if (rt_) {
    std::unique_ptr<tun::Device> device = std::move(rt_->device);
    teardown();
    if (device) result = device->Close();
    log_.Info("stopped");
  }
  return result;
}

Task<std::string> Engine::route(router::Metadata meta) {
  auto d = router_.Pick(meta);
  if (!d) {
    std::vector<config::Address> addrs;
    auto r = co_await rt_->resolver->Lookup(meta.domain);
    if (r) addrs = std::move(*r);
    d = router_.PickWithAddresses(meta, addrs);
  }
  if (!d->balancerTag.empty()) co_return pickBalancer(d->balancerTag);
  if (!d->outboundTag.empty()) co_return d->outboundTag;
  co_return cfg_.outbounds.empty() ? std::string() : cfg_.outbounds.front().tag;
}

std::string Engine::pickBalancer(const std::string& tag) {
  const auto* b = cfg_.FindBalancer(tag);
  if (!b) return {};
  std::vector<std::string> members;
  for (const auto& m : b->members)
    if (!rt_->unusable.contains(m)) members.push_back(m);
  if (members.empty()) return {};
  if (b->strategy == config::BalancerStrategy::kLeastPing) {
    if (rt_->observatory) {
      auto best = rt_->observatory->Fastest(members);
      if (!best.empty()) return best;
    }
    if (!b->fallbackTag.empty() && !rt_->unusable.contains(b->fallbackTag)) return b->fallbackTag;
    return members.front();
  }
  std::uniform_int_distribution<size_t> pick(0, members.size() - 1);
  return members[pick(rt_->random)];
}

void Engine::OnTCP(asio::ip::tcp::socket socket, netstack::Flow flow, std::uint16_t port) {
  asio::co_spawn(*rt_->io, handleTCP(std::move(socket), flow, port), asio::detached);
}

Task<void> Engine::handleTCP(asio::ip::tcp::socket socket, netstack::Flow flow,
                             std::uint16_t port) {
  transport::TcpStream app(std::move(socket));
  Target dst{ipText(flow.destination.addr), flow.destination.port};
  std::string what = "tcp " + dst.host + ":" + std::to_string(dst.port);
  try {
    router::Metadata meta;
    meta.inboundTag = tun_->tag;
    meta.network = router::Network::kTcp;
    meta.ip = config::Address::V4(flow.destination.addr);
    meta.port = flow.destination.port;

    // Sniffing: wait briefly for the application's first bytes and read a host name from
    // them. Servers that speak first get no bytes and are routed by address.
    std::vector<std::uint8_t> first;
    const auto& sn = tun_->sniffing;
    if (sn.enabled && (sn.http || sn.tls)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kSniffWait);
      std::vector<std::uint8_t> buf(kSniffLimit);
      bool waiting = true;
      while (waiting && first.size() < kSniffLimit) {
        auto read = [&]() -> Task<size_t> {
          try {
            co_return co_await app.ReadSome(
                std::span<std::uint8_t>(buf.data(), kSniffLimit - first.size()));
          } catch (const std::exception&) {
            co_return 0;
          }
        };
        auto r = co_await (read() || timer.async_wait(transport::kNoThrow));
        if (r.index() == 1 || std::get<0>(r) == 0) break;
        first.insert(first.end(), buf.begin(), buf.begin() + std::get<0>(r));
        auto found = sniff::Sniff(first, sn.http, sn.tls);
        if (found.status == sniff::Status::kFound) meta.domain = found.host;
        waiting = found.status == sniff::Status::kNeedMore;
      }
    }
    if (!meta.domain.empty()) what += " (" + meta.domain + ")";

    std::string tag = co_await route(meta);
    if (auto it = rt_->dnsOutbounds.find(tag); it != rt_->dnsOutbounds.end()) {
      log_.Info(what + " -> " + tag);
      co_await serveDnsTCP(app, *it->second, std::move(first));
      app.Close();
      rt_->stack->Closed(port);
      co_return;
    }
    auto* out = find(tag);
    if (!out) {
      log_.Info(what + " -> " + tag + ": dropped");
      app.Close();
      rt_->stack->Closed(port);
      co_return;
    }
    Target target = dst;
    if (!sn.routeOnly && !meta.domain.empty()) target.host = meta.domain;
    log_.Info(what + " -> " + tag);
    auto remote = co_await out->Dial(target);
    if (!first.empty()) co_await remote->Write(first);
    co_await transport::Relay(app, *remote, kTcpIdle);
  } catch (const std::exception& e) {
    log_.Warning(what + ": " + e.what());
  }
  app.Close();
  rt_->stack->Closed(port);
}

Task<void> Engine::serveDnsTCP(transport::Stream& app, dns::DnsOutbound& dns,
                               std::vector<std::uint8_t> in) {
  // DNS over TCP: each message carries a two-byte length in front.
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

void Engine::OnUDP(netstack::Endpoint src, netstack::Endpoint dst,
                   std::span<const std::uint8_t> payload) {
  UdpKey key{src.addr, dst.addr, src.port, dst.port};
  auto& slot = rt_->udp[key];
  bool fresh = !slot;
  if (fresh) {
    slot = std::make_shared<UdpSession>();
    slot->src = src;
    slot->dst = dst;
  }
  auto s = slot;
  s->last = std::chrono::steady_clock::now();
  if (s->blocked) return;
  if (s->dns) {
    asio::co_spawn(*rt_->io, answerDns(s, {payload.begin(), payload.end()}), asio::detached);
    return;
  }
  if (s->queue.size() >= kUdpQueueLimit) return;  // a flooded session drops, like a full link
  s->queue.emplace_back(payload.begin(), payload.end());
  if (s->waitMore) s->waitMore->cancel();
  if (fresh) {
    asio::co_spawn(*rt_->io, startUdp(s), asio::detached);
  } else if (s->ready && !s->sending) {
    asio::co_spawn(*rt_->io, drainUdp(s), asio::detached);
  }
}

Task<void> Engine::startUdp(std::shared_ptr<UdpSession> s) {
  std::string what = "udp " + ipText(s->dst.addr) + ":" + std::to_string(s->dst.port);
  try {
    router::Metadata meta;
    meta.inboundTag = tun_->tag;
    meta.network = router::Network::kUdp;
    meta.ip = config::Address::V4(s->dst.addr);
    meta.port = s->dst.port;
    // QUIC: the server name from the client's Initial packets, which may take a few
    // datagrams; wait for them briefly.
    const auto& sn = tun_->sniffing;
    if (sn.enabled && sn.quic) {
      sniff::QuicSniffer quic;
      sniff::Result found;
      found.status = sniff::Status::kNeedMore;
      size_t fed = 0;
      auto deadline = std::chrono::steady_clock::now() + kSniffWait;
      while (found.status == sniff::Status::kNeedMore &&
             std::chrono::steady_clock::now() < deadline) {
        while (fed < s->queue.size() && found.status == sniff::Status::kNeedMore)
          found = quic.Add(s->queue[fed++]);
        if (found.status != sniff::Status::kNeedMore) break;
        s->waitMore = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
        s->waitMore->expires_at(deadline);
        co_await s->waitMore->async_wait(transport::kNoThrow);
      }
      s->waitMore.reset();
      if (found.status == sniff::Status::kFound) {
        meta.domain = found.host;
        what += " (" + found.host + ")";
      }
    }
    s->tag = co_await route(meta);
    if (auto it = rt_->dnsOutbounds.find(s->tag); it != rt_->dnsOutbounds.end()) {
      log_.Info(what + " -> " + s->tag);
      s->dns = it->second.get();
      auto queued = std::move(s->queue);
      s->queue.clear();
      for (auto& q : queued) asio::co_spawn(*rt_->io, answerDns(s, std::move(q)), asio::detached);
      co_return;
    }
    auto* out = find(s->tag);
    if (!out) {
      log_.Info(what + " -> " + s->tag + ": dropped");
      s->blocked = true;
      s->queue.clear();
      co_return;
    }
    log_.Info(what + " -> " + s->tag);
    Target target{ipText(s->dst.addr), s->dst.port};
    s->conn = co_await out->ListenPacket(target);
    s->ready = true;
    asio::co_spawn(*rt_->io, receiveUdp(s), asio::detached);
    co_await drainUdp(s);
  } catch (const std::exception& e) {
    log_.Warning(what + ": " + e.what());
    s->blocked = true;
    s->queue.clear();
  }
}

Task<void> Engine::drainUdp(std::shared_ptr<UdpSession> s) {
  if (s->sending || !s->conn) co_return;
  s->sending = true;
  Target target{ipText(s->dst.addr), s->dst.port};
  try {
    while (!s->queue.empty() && s->conn) {
      auto datagram = std::move(s->queue.front());
      s->queue.pop_front();
      co_await s->conn->Send(target, datagram);
    }
  } catch (const std::exception& e) {
    log_.Warning("udp " + target.host + ":" + std::to_string(target.port) + ": " + e.what());
    s->queue.clear();
  }
  s->sending = false;
}

Task<void> Engine::receiveUdp(std::shared_ptr<UdpSession> s) {
  std::vector<std::uint8_t> buf(65535);
  try {
    while (s->conn) {
      Target from;
      size_t n = co_await s->conn->Receive(buf, from);
      s->last = std::chrono::steady_clock::now();
      // Replies come back as from the address the application sent to.
      rt_->stack->SendUDP(s->dst, s->src, std::span<const std::uint8_t>(buf.data(), n));
    }
  } catch (const std::exception&) {
  }
  dropUdp(s);
}

Task<void> Engine::answerDns(std::shared_ptr<UdpSession> s, std::vector<std::uint8_t> query) {
  auto reply = co_await s->dns->Handle(query);
  if (reply && rt_) rt_->stack->SendUDP(s->dst, s->src, *reply);
}

void Engine::dropUdp(const std::shared_ptr<UdpSession>& s) {
  if (s->conn) s->conn->Close();
  UdpKey key{s->src.addr, s->dst.addr, s->src.port, s->dst.port};
  auto it = rt_->udp.find(key);
  if (it != rt_->udp.end() && it->second == s) rt_->udp.erase(it);
}

Task<void> Engine::sweepLoop() {
  auto& timer = *rt_->sweeper;
  for (;;) {
    timer.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await timer.async_wait(transport::kNoThrow);
    if (ec) co_return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<UdpSession>> idle;
    for (auto& [key, s] : rt_->udp) {
      auto limit = s->dns || s->dst.port == 53 ? kDnsIdle : kUdpIdle;
      if (now - s->last > limit) idle.push_back(s);
    }
    for (auto& s : idle) {
      if (s->conn) s->conn->Close();
      UdpKey key{s->src.addr, s->dst.addr, s->src.port, s->dst.port};
      rt_->udp.erase(key);
    }
  }
}

}  // namespace

base::Result<Config> Load(std::string_view text) { return config::Load(text); }

base::Result<std::unique_ptr<Instance>> Create(Config cfg) {
  std::string geoip, geosite;
  router::GeoFiles files{geodata::BuiltinGeoIP(), geodata::BuiltinGeoSite()};
  if (const char* dir = std::getenv(kAssetsVariable); dir && *dir) {
    auto a = readFile(std::string(dir) + "/geoip.dat");
    if (!a) return std::unexpected(a.error());
    auto b = readFile(std::string(dir) + "/geosite.dat");
    if (!b) return std::unexpected(b.error());
    geoip = std::move(*a);
    geosite = std::move(*b);
    files.geoip = std::span(reinterpret_cast<const std::uint8_t*>(geoip.data()), geoip.size());
    files.geosite =
        std::span(reinterpret_cast<const std::uint8_t*>(geosite.data()), geosite.size());
  }
  bool hasTun = false;
  for (const auto& in : cfg.inbounds)
    hasTun = hasTun || in.protocol == config::InboundProtocol::kTun;
  if (!hasTun) return base::Fail("the configuration has no tun inbound");
  auto r = router::Router::Create(cfg, files);
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<Instance>(new Engine(std::move(cfg), std::move(*r)));
}

}  // namespace borvanek::engine
