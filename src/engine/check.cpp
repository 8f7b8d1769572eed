/*
 * Builds and runs the checks of proxy servers: a probe is chosen per configuration, Run sends it
 * through one outbound and races the exchange against a time limit, and RunAll spreads many such
 * runs over a bounded number of workers. Measure stands apart from any running engine: for each
 * configuration it makes the outbound of its first proxy, with its own DNS resolver whose UDP
 * sockets are bound to the physical interface, then drives all checks on a private io_context
 * until they end. Results come back as times in milliseconds, or as failure text that begins with
 * the phrase classify picks from the error.
 */
#include "engine/check.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <random>

#include "engine/dns/resolver.h"
#include "engine/engine.h"
#include "engine/tun/tun.h"

namespace borvanek::engine {
namespace check {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// DNS over TCP wants a two-byte length before the message; 17 is what follows it: a 12-byte
// header, the root name as a single zero byte, then two bytes each of type and class, 19 bytes in
// all.
std::vector<std::uint8_t> DnsQuestion(std::uint16_t id) {
  // Header (one question, recursion desired), the root name, type NS, class IN.
  std::vector<std::uint8_t> q = {0,
                                 17,
                                 static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 0x01,
                                 0x00,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 2,
                                 0,
                                 1};
  return q;
}

// Five bytes hold the length prefix, the echoed identifier and the flags byte whose top bit marks
// a response; a declared length under 12 cannot hold a DNS header. For id 0x1234, the bytes
// 0,30,0x12,0x34,0x81 are enough to return true.
bool DnsAnswered(std::span<const std::uint8_t> got, std::uint16_t id) {
  if (got.size() < 5) return false;
  std::size_t length = std::size_t{got[0]} << 8 | got[1];
  return length >= 12 && (got[2] << 8 | got[3]) == id && (got[4] & 0x80) != 0;
}

// The first DNS server wins; only without one does a parsable observatory URL give a URL probe,
// and if neither is present, or the URL does not parse, the default kind leaves a plain dial as
// the check.
Probe ProbeFor(const config::Config& cfg) {
  Probe p;
  if (!cfg.dns.servers.empty()) {
    const auto& s = cfg.dns.servers.front();
    p.kind = Probe::Kind::kDns;
    p.target = {config::FormatAddress(s.address), s.port};
    // The random value is cut to 16 bits; the answer must echo it, so a stale or unrelated reply
    // does not count.
    p.id = static_cast<std::uint16_t>(std::random_device{}());
    p.request = DnsQuestion(p.id);
    return p;
  }
  if (cfg.observatory) {
    if (auto url = observatory::ParseProbeURL(cfg.observatory->probeUrl)) {
      p.kind = Probe::Kind::kUrl;
      p.url = *url;
      p.target = {url->host, url->port};
      p.request = observatory::ProbeRequest(*url);
    }
  }
  return p;
}

namespace {

// What a failed dial says about the server: nobody listens, nothing reachable answers, or it
// answered and then did not carry the check.
const char* classify(const asio::error_code& ec) {
  if (ec == asio::error::connection_refused) return kRefused;
  // A timeout of the dial itself is grouped with unreachable networks as no answer, not as a
  // server that refused.
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
      ec == asio::error::timed_out)
    return kNoAnswer;
  return kNotCarried;
}

}  // namespace

// The work coroutine writes failure and done by reference, and Run reads them only after the race
// ends.
Task<Outcome> Run(outbound::Outbound& out, const Probe& probe, milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  std::string failure;
  bool done = false;
  auto work = [&]() -> Task<void> {
    std::unique_ptr<transport::Stream> s;
    try {
      s = co_await out.Dial(probe.target);
      // A dial-only probe counts as passed as soon as the outbound connects.
      if (probe.kind != Probe::Kind::kDial) {
        co_await s->Write(probe.request);
        std::vector<std::uint8_t> got, buf(4096);
        // Reads pile up in got until the probe's test accepts them; with five bytes or more and
        // still no match, the verdict is final for either probe kind, since five bytes are what
        // DnsAnswered needs to decide, and a server that trickles fewer bytes per read is still
        // given the chance to finish.
        for (;;) {
          size_t n = co_await s->ReadSome(buf);
          // A read of zero bytes is taken as the far end closing before any answer.
          if (n == 0) throw std::runtime_error("the connection closed without an answer");
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          bool answered = probe.kind == Probe::Kind::kDns
                              ? DnsAnswered(got, probe.id)
                              : observatory::ProbeAnswered(probe.url, got);
          if (answered) break;
          if (got.size() >= 5) throw std::runtime_error("the answer does not fit the question");
        }
      }
      done = true;
    } catch (const asio::system_error& e) {
      failure = std::string(classify(e.code())) + ": " + e.what();
    } catch (const std::exception& e) {
      failure = std::string(kNotCarried) + ": " + e.what();
    }
    // The stream is closed on both the success and the failure paths, once the exchange is over.
    if (s) s->Close();
  };
  // The timer starts after the dial is set up in code but before it runs, so the limit covers
  // dial, write and read together.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The timer wait uses kNoThrow, so a cancelled wait does not throw here; index 1 means the timer
  // finished first.
  auto r = co_await (work() || timer.async_wait(transport::kNoThrow));
  if (r.index() == 1)
    co_return std::unexpected(std::string(kNoAnswer) + " within " + std::to_string(limit.count()) +
                              " ms");
  // done stays false when the work ended through a catch, whose text is in failure.
  if (!done) co_return std::unexpected(failure);
  // Never zero: zero would read as "not measured".
  co_return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start) +
      milliseconds(1);
}

// The caller awaits a timer that only Wake cancels; workers pull indices from the shared next
// counter, so each outbound is checked at most once.
Task<void> RunAll(std::vector<outbound::Outbound*> outs, Probe probe, milliseconds limit,
                  std::size_t atOnce, std::function<void(std::size_t, const Outcome&)> each,
                  std::function<bool()> enough) {
  // Shared with the workers, which may run on after this returns (enough() came first).
  struct State {
    std::vector<outbound::Outbound*> outs;
    Probe probe;
    std::function<void(std::size_t, const Outcome&)> each;
    std::function<bool()> enough;
    std::size_t next = 0, workers = 0;
    std::unique_ptr<asio::steady_timer> wake;
    // Cancelling releases the waiting RunAll, once no worker remains or enough() has turned true.
    void Wake() {
      if (wake && (workers == 0 || enough())) wake->cancel();
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>();
  st->outs = std::move(outs);
  st->probe = std::move(probe);
  st->each = std::move(each);
  st->enough = std::move(enough);
  st->wake = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto worker = [](std::shared_ptr<State> st, milliseconds limit) -> Task<void> {
    // enough() is asked before each new check, so no check starts after it holds; checks already
    // running still finish and report through each.
    while (st->next < st->outs.size() && !st->enough()) {
      std::size_t i = st->next++;
      Outcome o = co_await Run(*st->outs[i], st->probe, limit);
      st->each(i, o);
      st->Wake();
    }
    // The last worker to leave drops the count to zero, and its Wake lets RunAll return even if
    // enough() never held.
    --st->workers;
    st->Wake();
  };
  // Worker count: atOnce of 0 becomes 1, and it never exceeds the number of outbounds, so 10 with
  // 3 outbounds starts 3 workers.
  std::size_t n = std::min(std::max<std::size_t>(atOnce, 1), st->outs.size());
  // With no outbounds nothing is spawned and the call returns at once.
  if (n == 0) co_return;
  st->workers = n;
  for (std::size_t i = 0; i < n; ++i) asio::co_spawn(ex, worker(st, limit), asio::detached);
  // If enough() already holds, or no worker is left, waiting would hang on a timer nobody cancels,
  // so the wait is skipped.
  if (st->workers > 0 && !st->enough()) co_await st->wake->async_wait(transport::kNoThrow);
}

}  // namespace check

using std::chrono::milliseconds;
using transport::Task;

// The result has one slot per configuration in the same order; a slot stays empty when its
// configuration has no proxy outbound, its outbound cannot be made, or its check fails.
std::vector<std::optional<milliseconds>> Measure(const std::vector<Config>& configs,
                                                 milliseconds limit, std::size_t atOnce) {
  std::vector<std::optional<milliseconds>> times(configs.size());
  auto phys = tun::PhysicalInterface();
  // Without a default route nothing answers; unbound sockets would enter a running adapter.
  if (!phys || phys->empty() || configs.empty()) return times;
  std::string iface = *phys;
  auto io = std::make_unique<asio::io_context>();
  auto ex = io->get_executor();
  // Every DNS socket is bound to the physical interface, so lookups for server names go out the
  // real network.
  dns::UdpExchanger exchanger(ex, std::chrono::seconds(3), [iface](asio::ip::udp::socket& s) {
    return tun::BindToInterface(s.native_handle(), iface);
  });
  std::vector<std::unique_ptr<dns::Resolver>> resolvers;
  std::vector<std::unique_ptr<outbound::Environment>> envs;
  std::vector<std::unique_ptr<outbound::Outbound>> made;
  std::vector<outbound::Outbound*> outs;
  // Configurations without a usable server are skipped, so k and the configuration index differ
  // and which maps one to the other.
  std::vector<std::size_t> which;  // outs[k] measures configs[which[k]]
  std::vector<check::Probe> probes;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const Config& cfg = configs[i];
    // The configuration's server: its first outbound that is a proxy.
    const config::Outbound* server = nullptr;
    for (const auto& o : cfg.outbounds) {
      if (o.protocol != config::Protocol::kFreedom && o.protocol != config::Protocol::kBlackhole &&
          o.protocol != config::Protocol::kDns) {
        server = &o;
        break;
      }
    }
    // The resolver is made only for configurations that have a server.
    if (!server) continue;
    resolvers.push_back(std::make_unique<dns::Resolver>(cfg.dns, exchanger));
    auto env = std::make_unique<outbound::Environment>();
    env->interface = iface;
    dns::Resolver* r = resolvers.back().get();
    // Only IPv4 addresses are returned; a lookup error or an empty result becomes an exception
    // that the outbound's dial sees and that Run reports as a failure.
    env->resolve = [r](const std::string& host) -> Task<std::vector<asio::ip::address>> {
      auto addrs = co_await r->LookupIPv4(host);
      if (!addrs) throw std::runtime_error(addrs.error().message);
      if (addrs->empty()) throw std::runtime_error("no IPv4 address for " + host);
      std::vector<asio::ip::address> out;
      for (const auto& a : *addrs) out.push_back(asio::ip::address_v4(a.V4Value()));
      co_return out;
    };
    auto out = outbound::Make(*server, *env);
    if (!out) continue;
    // Moving the unique_ptr keeps the Environment at the same address, so anything the outbound
    // kept pointing at it stays valid.
    envs.push_back(std::move(env));
    made.push_back(std::move(*out));
    outs.push_back(made.back().get());
    which.push_back(i);
    probes.push_back(check::ProbeFor(cfg));
  }
  // Each configuration keeps its own check (its DNS server), at most atOnce at a time.
  bool finished = false;
  // Each outbound is checked here with its own probe, so RunAll, which takes a single probe for
  // all, does not fit.
  auto all = [&]() -> Task<void> {
    std::size_t next = 0, running = 0;
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    // Each finished check lowers running and cancels the wait so the loop can start the next.
    auto one = [&](std::size_t k) -> Task<void> {
      auto o = co_await check::Run(*outs[k], probes[k], limit);
      if (o) times[which[k]] = *o;
      --running;
      wake.cancel();
    };
    // Ends only when every check has been started and none is still running.
    while (next < outs.size() || running > 0) {
      while (running < std::max<std::size_t>(atOnce, 1) && next < outs.size()) {
        ++running;
        asio::co_spawn(ex, one(next++), asio::detached);
      }
      // The timer is re-armed each round; a cancel that arrives while no wait is pending is
      // harmless, since running is re-read before the next wait.
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(transport::kNoThrow);
    }
    finished = true;
  };
  asio::co_spawn(*io, all(), asio::detached);
  // Outbounds may keep work of their own (a shared connection's reader): run until the checks
  // are done, not until the loop is idle.
  while (!finished && !io->stopped()) io->run_one_for(std::chrono::milliseconds(100));
  io->stop();
  // Destroying the io_context here, before the resolvers, environments and outbounds go out of
  // scope, frees any coroutine frames left pending while the objects they may refer to still
  // exist.
  io.reset();
  return times;
}

}  // namespace borvanek::engine
