// The engine instance: builds the runtime (outbounds, resolvers, adapter, user-space stack,
// observatory) from the configuration, runs it on one I/O thread and tears it down. What
// happens to each connection lives in engine/session/.
#include "engine/engine.h"

#include <asio/experimental/awaitable_operators.hpp>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "engine/check.h"
#include "engine/dns/resolver.h"
#include "engine/geodata/builtin.h"
#include "engine/netstack/stack.h"
#include "engine/observatory/observatory.h"
#include "engine/outbound/outbound.h"
#include "engine/router/router.h"
#include "engine/session/session.h"
#include "engine/testing.h"
#include "engine/transport/log.h"
#include "engine/tun/tun.h"

namespace borvanek::engine {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using outbound::Target;
using transport::Log;
using transport::Task;

constexpr auto kDnsExchangeTimeout = std::chrono::seconds(5);

// A burst of connections leaves the allocator's arenas full of free memory that it keeps for
// the process; once this many of them have ended since the last look, it goes back to the
// system. The look happens every kTrimEvery while the engine runs.
constexpr std::size_t kTrimAfterEnded = 64;
constexpr auto kTrimEvery = std::chrono::seconds(5);

void trimHeap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// The traffic thread allocates into the process's main heap: a thread's own heap grows a page
// at a time, one mprotect call for every page (about one and a half per new UDP flow), where
// the main heap grows in steps of its top pad.
void oneHeap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

// Every connection takes two descriptors (the application's and the server's); the common soft
// limit of 1,024 would refuse a browser's burst long before the hard limit does.
void raiseDescriptorLimit() {
#if !defined(_WIN32)
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
#endif
}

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

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(base::PathFromUTF8(path), std::ios::binary);
  if (!in) return base::Fail("read " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Engine;

// Builds the outbounds of a configuration (not "dns", which needs the resolver) and decides
// whether a start can go on with those the engine cannot use: a balancer may carry on without
// such a member, but the first outbound, every rule's outbound and at least one member of every
// balancer must be usable. Start and Check both judge with this one function.
base::Status makeOutbounds(const Config& cfg, outbound::Environment& env, Log* log,
                           std::map<std::string, std::unique_ptr<outbound::Outbound>>& made,
                           std::set<std::string>& unusable) {
  std::map<std::string, base::Error> why;
  for (const auto& o : cfg.outbounds) {
    if (o.protocol == config::Protocol::kDns) continue;
    auto out = outbound::Make(o, env);
    if (!out) {
      unusable.insert(o.tag);
      if (log) log->Warning(out.error().message);
      why.emplace(o.tag, out.error());
      continue;
    }
    made[o.tag] = std::move(*out);
  }
  auto refuse = [&](const std::string& tag) -> base::Status {
    return std::unexpected(why.at(tag));
  };
  if (!cfg.outbounds.empty() && unusable.contains(cfg.outbounds.front().tag))
    return refuse(cfg.outbounds.front().tag);
  for (const auto& r : cfg.routing.rules)
    if (!r.outboundTag.empty() && unusable.contains(r.outboundTag)) return refuse(r.outboundTag);
  for (const auto& b : cfg.routing.balancers) {
    bool any = false;
    for (const auto& m : b.members) any = any || !unusable.contains(m);
    if (!any) return refuse(b.members.front());
  }
  return {};
}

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
  std::unique_ptr<session::UdpSessions> udp;
  std::mt19937 random{std::random_device{}()};
  std::size_t liveTcp = 0, endedTcp = 0;  // connections running / ended since the last trim
  std::unique_ptr<asio::steady_timer> trimmer;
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

class Engine final : public Instance, public netstack::Stack::Handler, public session::Host {
 public:
  Engine(Config cfg, router::Router router) : cfg_(std::move(cfg)), router_(std::move(router)) {
    for (const auto& in : cfg_.inbounds)
      if (in.protocol == config::InboundProtocol::kTun) tun_ = &in;
    for (const auto& o : cfg_.outbounds)
      if (o.protocol != config::Protocol::kFreedom && o.protocol != config::Protocol::kBlackhole &&
          o.protocol != config::Protocol::kDns)
        proxies_.insert(o.tag);
  }
  ~Engine() override { (void)Close(); }

  base::Status Start() override;
  base::Status Close() override;
  void SetOnFailure(std::function<void(std::string)> onFailure) override {
    onFailure_ = std::move(onFailure);
  }
  Figures Count() override {
    Figures f;
    f.up = meter_.up.load(std::memory_order_relaxed);
    f.down = meter_.down.load(std::memory_order_relaxed);
    if (auto at = meter_.answered.load(std::memory_order_relaxed); at != 0)
      f.answered = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
    std::lock_guard lock(currentMu_);
    f.outbound = current_;
    return f;
  }
  std::future<std::string> CheckNow() override {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto f = promise->get_future();
    if (!rt_) {
      promise->set_value("the engine is not running");
      return f;
    }
    std::vector<std::string> subjects;
    {
      std::lock_guard lock(currentMu_);
      if (!current_.empty()) subjects.push_back(current_);
    }
    if (subjects.empty()) subjects = checkSubjects();
    asio::co_spawn(*rt_->io, checkServers(std::move(subjects)),
                   [promise](std::exception_ptr e, std::string why) {
                     promise->set_value(e ? std::string("the check failed") : std::move(why));
                   });
    return f;
  }
  void FailForTesting(std::string what) {
    if (rt_) asio::post(*rt_->io, [what] { throw std::runtime_error(what); });
  }

  void OnTCP(asio::ip::tcp::socket socket, netstack::Flow flow, std::uint16_t port) override;
  void OnUDP(netstack::Endpoint src, netstack::Endpoint dst,
             std::span<const std::uint8_t> payload) override;
  void OnWarning(std::string_view text) override { log_.Warning(text); }

  const config::Inbound& tun() const override { return *tun_; }
  Task<std::string> Route(router::Metadata meta) override;
  outbound::Outbound* FindOutbound(const std::string& tag) override {
    auto it = rt_->outbounds.find(tag);
    return it == rt_->outbounds.end() ? nullptr : it->second.get();
  }
  dns::DnsOutbound* FindDns(const std::string& tag) override {
    auto it = rt_->dnsOutbounds.find(tag);
    return it == rt_->dnsOutbounds.end() ? nullptr : it->second.get();
  }
  void Closed(std::uint16_t port) override {
    rt_->stack->Closed(port);
    --rt_->liveTcp;
    ++rt_->endedTcp;
  }
  void SendUDP(netstack::Endpoint from, netstack::Endpoint to,
               std::span<const std::uint8_t> payload) override {
    rt_->stack->SendUDP(from, to, payload);
  }
  Log& log() override { return log_; }
  transport::Meter* MeterFor(const std::string& tag) override {
    return proxies_.contains(tag) ? &meter_ : nullptr;
  }

 private:
  // The proxy outbounds whose server a start must find answering: a balancer's members, or
  // else the first outbound (where unmatched traffic goes) when it is a proxy.
  std::vector<std::string> checkSubjects() const;
  // Checks the subjects (a few at a time) until one carries the check; "" then, else why not.
  // On the I/O thread.
  Task<std::string> checkServers(std::vector<std::string> subjects);
  void setCurrent(const std::string& tag) {
    std::lock_guard lock(currentMu_);
    current_ = tag;
  }

  base::Status startLocked();
  base::Status buildOutbounds();
  void teardown();
  static Task<void> trimLoop(asio::steady_timer& timer, std::size_t& ended);
  std::string pickBalancer(const std::string& tag);

  Config cfg_;
  router::Router router_;
  const config::Inbound* tun_ = nullptr;
  Log log_;
  std::unique_ptr<Runtime> rt_;
  bool closed_ = false;
  std::function<void(std::string)> onFailure_;
  std::set<std::string> proxies_;  // tags of the outbounds that are proxy servers
  transport::Meter meter_;
  std::mutex currentMu_;
  std::string current_;  // the proxy outbound new connections take now
};

asio::awaitable<base::Result<dns::Bytes>> RoutedExchanger::Exchange(
    const config::DnsServer& server, std::span<const std::uint8_t> query) {
  try {
    router::Metadata meta;
    meta.network = router::Network::kUdp;
    meta.ip = server.address;
    meta.port = server.port;
    std::string tag = co_await engine_.Route(meta);
    auto* out = engine_.FindOutbound(tag);
    if (!out)
      co_return base::Fail("DNS server " + config::FormatAddress(server.address) +
                           " is routed to \"" + tag + "\", which cannot carry it");
    Target target{config::FormatAddress(server.address), server.port};
    auto conn = co_await out->ListenPacket(target);
    co_await conn->Send(target, query);
    dns::Bytes buf(65535);
    std::uint16_t id = query.size() >= 2 ? static_cast<std::uint16_t>(query[0] << 8 | query[1]) : 0;
    // The answer is kept where the receiver puts it, not taken from the race's result: an
    // answer that arrives in the turn the timer fires is still an answer.
    size_t answer = 0;
    auto receive = [&]() -> Task<void> {
      try {
        for (;;) {
          Target from;
          size_t n = co_await conn->Receive(buf, from);
          if (n >= 2 && static_cast<std::uint16_t>(buf[0] << 8 | buf[1]) == id) {
            answer = n;
            co_return;
          }
        }
      } catch (const std::exception&) {
      }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, kDnsExchangeTimeout);
    co_await (receive() || timer.async_wait(transport::kNoThrow));
    conn->Close();
    if (answer > 0) {
      buf.resize(answer);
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
    // The adapter goes as in Close: its routes must not outlive the failed start.
    std::unique_ptr<tun::Device> device = rt_ ? std::move(rt_->device) : nullptr;
    teardown();
    if (device) (void)device->Close();
  }
  return st;
}

base::Status Engine::buildOutbounds() {
  for (const auto& o : cfg_.outbounds) {
    if (o.protocol == config::Protocol::kDns) {
      rt_->dnsOutbounds[o.tag] = std::make_unique<dns::DnsOutbound>(
          std::get<config::DnsOutSettings>(o.settings), *rt_->resolver);
    }
  }
  return makeOutbounds(cfg_, rt_->env, &log_, rt_->outbounds, rt_->unusable);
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
  raiseDescriptorLimit();
  oneHeap();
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
  ts.blockDnsLeak = tun_->tun.blockDnsLeak;
  auto device = tun::Open(ts);
  if (!device) return std::unexpected(device.error());
  rt.device = std::move(*device);
  if (!rt.device->dnsNote().empty()) log_.Warning("adapter DNS: " + rt.device->dnsNote());
  if (!rt.device->ipv6Note().empty()) log_.Warning("adapter: " + rt.device->ipv6Note());

  // The spare address stands for the applications' side of every TCP connection: the
  // highest host of the adapter's network that is neither its address nor its DNS address.
  std::uint32_t addr = local->address.V4Value();
  int len = std::clamp(local->prefixLength, 0, 30);
  std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  std::uint32_t spare = (addr & mask) | (~mask - 1);
  for (const auto& d : tun_->tun.dns)
    if (d.IsV4() && (d.V4Value() == spare || addr == spare)) spare -= 1;
  if (spare == addr) spare -= 1;
  rt.udp = std::make_unique<session::UdpSessions>(*rt.io, *this);
  rt.stack = std::make_unique<netstack::Stack>(*rt.io, *rt.device, addr, spare, *this);
  if (auto st = rt.stack->Start(); !st) return st;
  if (rt.stack->handingOff())
    log_.Info("TCP of this machine reaches the engine through the kernel");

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
          auto* out = FindOutbound(tag);
          if (!out) throw std::runtime_error("no outbound " + tag);
          co_return co_await out->Dial(target);
        },
        log_);
    asio::co_spawn(*rt.io, rt.observatory->Run(), asio::detached);
  }
  rt.udp->Start();
  rt.trimmer = std::make_unique<asio::steady_timer>(*rt.io);
  asio::co_spawn(*rt.io, trimLoop(*rt.trimmer, rt.endedTcp), asio::detached);

  rt.thread = std::thread([this, io = rt.io.get()] {
    auto guard = asio::make_work_guard(*io);
    std::string reason;
    try {
      io->run();
      return;  // stopped by Close
    } catch (const std::exception& e) {
      reason = std::string("the traffic loop failed: ") + e.what();
    } catch (...) {
      reason = "the traffic loop failed";
    }
    // An exception out of the loop means a part of the engine broke (the packet loop died, a
    // handler threw): carrying on would look connected and carry nothing. Stop here and say
    // so; the adapter keeps its routes until Close, so nothing leaks meanwhile.
    log_.Error(reason + "; traffic stopped");
    if (onFailure_) onFailure_(reason);
  });

  // Traffic flows only once the server answers: a check through it (or, with a balancer,
  // through its members until one answers) along the whole configured path.
  if (auto subjects = checkSubjects(); !subjects.empty()) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto verdict = promise->get_future();
    asio::co_spawn(*rt.io, checkServers(std::move(subjects)),
                   [promise](std::exception_ptr e, std::string why) {
                     promise->set_value(e ? std::string("the check failed") : std::move(why));
                   });
    if (verdict.wait_for(kCheckTimeout + std::chrono::seconds(2)) != std::future_status::ready)
      return base::Fail(std::string(kNoAnswer) + " within the time-out");
    if (auto why = verdict.get(); !why.empty()) return base::Fail(why);
  }
  log_.Info("started: adapter " + rt.device->name() + ", " + std::to_string(rt.outbounds.size()) +
            " outbounds" +
            (rt.env.interface.empty() ? "" : ", own traffic via " + rt.env.interface));
  return {};
}

std::vector<std::string> Engine::checkSubjects() const {
  std::vector<std::string> subjects;
  auto usable = [&](const std::string& tag) {
    return proxies_.contains(tag) && !rt_->unusable.contains(tag) &&
           std::find(subjects.begin(), subjects.end(), tag) == subjects.end();
  };
  for (const auto& b : cfg_.routing.balancers)
    for (const auto& m : b.members)
      if (usable(m)) subjects.push_back(m);
  if (subjects.empty() && !cfg_.outbounds.empty() && usable(cfg_.outbounds.front().tag))
    subjects.push_back(cfg_.outbounds.front().tag);
  return subjects;
}

Task<std::string> Engine::checkServers(std::vector<std::string> subjects) {
  // Unbound sockets would enter the adapter itself: without a default route nothing answers.
  if (rt_->env.interface.empty()) co_return kOffline;
  std::vector<outbound::Outbound*> outs;
  std::vector<std::string> tags;
  for (const auto& t : subjects) {
    if (auto* o = FindOutbound(t)) {
      outs.push_back(o);
      tags.push_back(t);
    }
  }
  if (outs.empty()) co_return "";
  struct Verdict {
    bool answered = false;
    std::vector<std::string> failures;
  };
  auto verdict = std::make_shared<Verdict>();
  observatory::Observatory* obs = rt_->observatory.get();
  // Named, not temporaries of the co_await's expression: GCC 12 destroys such temporaries of
  // a coroutine twice.
  check::Probe probe = check::ProbeFor(cfg_);
  std::function<bool()> enough = [verdict] { return verdict->answered; };
  std::function<void(std::size_t, const check::Outcome&)> each =
      [this, verdict, tags, obs](std::size_t i, const check::Outcome& o) {
        if (!o) {
          log_.Warning("check: " + tags[i] + ": " + o.error());
          verdict->failures.push_back(tags[i] + ": " + o.error());
          return;
        }
        log_.Info("check: " + tags[i] + " answered in " + std::to_string(o->count()) + " ms");
        meter_.answered.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
        // The balancer starts with what the check found, before the observatory's first round.
        if (obs) obs->Seed(tags[i], *o);
        if (!verdict->answered) setCurrent(tags[i]);
        verdict->answered = true;
      };
  co_await check::RunAll(std::move(outs), std::move(probe), kCheckTimeout, kMeasureAtOnce,
                         std::move(each), std::move(enough));
  if (verdict->answered) co_return "";
  std::string why = tags.size() > 1 ? std::string(kNoneAnswered) + ": " : "";
  for (std::size_t i = 0; i < verdict->failures.size(); ++i)
    why += (i ? "; " : "") + verdict->failures[i];
  co_return why;
}

Task<void> Engine::trimLoop(asio::steady_timer& timer, std::size_t& ended) {
  for (;;) {
    timer.expires_after(kTrimEvery);
    auto [ec] = co_await timer.async_wait(transport::kNoThrow);
    if (ec) co_return;
    if (ended >= kTrimAfterEnded) {
      ended = 0;
      trimHeap();
    }
  }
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
  rt.trimmer.reset();
  rt.udp.reset();
  rt.observatory.reset();
  // Outbounds may hold connections of their own (HTTP/2 shared by gRPC and XHTTP streams):
  // they close them now, while the io_context they belong to still exists.
  rt.outbounds.clear();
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

Task<std::string> Engine::Route(router::Metadata meta) {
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
  std::string pick;
  if (b->strategy == config::BalancerStrategy::kLeastPing) {
    if (rt_->observatory) pick = rt_->observatory->Fastest(members);
    if (pick.empty() && !b->fallbackTag.empty() && !rt_->unusable.contains(b->fallbackTag))
      pick = b->fallbackTag;
    if (pick.empty()) pick = members.front();
  } else {
    std::uniform_int_distribution<size_t> one(0, members.size() - 1);
    pick = members[one(rt_->random)];
  }
  setCurrent(pick);
  return pick;
}

void Engine::OnTCP(asio::ip::tcp::socket socket, netstack::Flow flow, std::uint16_t port) {
  ++rt_->liveTcp;
  asio::co_spawn(*rt_->io, session::RunTcp(*this, std::move(socket), flow, port), asio::detached);
}

void Engine::OnUDP(netstack::Endpoint src, netstack::Endpoint dst,
                   std::span<const std::uint8_t> payload) {
  rt_->udp->OnPacket(src, dst, payload);
}

}  // namespace

base::Status Check(const Config& config) {
  // Making an outbound touches nothing: sockets open only when it dials.
  outbound::Environment env;
  std::map<std::string, std::unique_ptr<outbound::Outbound>> made;
  std::set<std::string> unusable;
  return makeOutbounds(config, env, nullptr, made, unusable);
}

base::Result<Config> Load(std::string_view text) { return config::Load(text); }

void FailForTesting(Instance& instance, std::string what) {
  static_cast<Engine&>(instance).FailForTesting(std::move(what));
}

base::Result<std::unique_ptr<Instance>> Create(Config cfg, const std::filesystem::path& assets) {
  std::string geoip, geosite;
  router::GeoFiles files{geodata::BuiltinGeoIP(), geodata::BuiltinGeoSite()};
  std::string folder = base::PathToUTF8(assets);
  if (const char* dir = std::getenv(kAssetsVariable); folder.empty() && dir) folder = dir;
  if (!folder.empty()) {
    auto a = readFile(folder + "/geoip.dat");
    if (!a) return std::unexpected(a.error());
    auto b = readFile(folder + "/geosite.dat");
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
