/*
 * Resolves names through configured DNS servers over UDP and answers or routes client DNS queries.
 * `DnsOutbound::Handle` applies the first rule matching the query type, or hands the query to
 * `Resolver::Resolve`. `Resolve` answers A and AAAA itself through `Query` and forwards every
 * other question raw. `Query` looks in a cache keyed by normalized name and type before trying
 * each server in turn through the `Exchanger`. Cache entries expire by `Now()`, which can use an
 * injected clock.
 */
#include "engine/dns/resolver.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/text.h"

namespace borvanek::engine::dns {

using namespace asio::experimental::awaitable_operators;

namespace {

// Cached answers live at least this long (so a zero TTL does not mean a query per connection)
// and at most this long; failures and missing names are kept briefly.
constexpr std::uint32_t kMinTTL = 10;
// Also used as the TTL when a query names a literal address.
constexpr std::uint32_t kMaxTTL = 3600;
// Applies whenever a reply yields no addresses, for NXDOMAIN as well as for NOERROR without
// matching answers.
constexpr std::uint32_t kNegativeTTL = 30;
constexpr std::size_t kMaxCache = 4096;

// Lowercases and strips every trailing dot, so "Example.COM.." becomes "example.com". Cache keys
// and reply questions are compared in this form.
std::string NormalizeName(std::string_view name) {
  std::string out = base::AsciiLower(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

// -- UdpExchanger

UdpExchanger::UdpExchanger(asio::any_io_executor executor, std::chrono::milliseconds timeout,
                           Prepare prepare)
    : executor_(std::move(executor)), timeout_(timeout), prepare_(std::move(prepare)) {}

// Opens a UDP socket for the server's family and lets `prepare_` adjust it before connecting.
// Connecting means only datagrams from that server are received. The exchange waits for a reply
// with the query's id until the timeout.
asio::awaitable<base::Result<Bytes>> UdpExchanger::Exchange(const config::DnsServer& server,
                                                            std::span<const std::uint8_t> query) {
  asio::ip::address address;
  if (server.address.IsV4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(server.address.bytes.begin(), 4, b.begin());
    address = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(server.address.bytes.begin(), 16, b.begin());
    address = asio::ip::address_v6(b);
  }
  asio::ip::udp::endpoint endpoint(address, server.port);
  asio::ip::udp::socket socket(executor_);
  asio::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return base::Fail("DNS socket: " + ec.message());
  if (prepare_) {
    if (auto st = prepare_(socket); !st) co_return std::unexpected(st.error());
  }
  socket.connect(endpoint, ec);
  if (ec)
    co_return base::Fail("DNS server " + config::FormatAddress(server.address) + ": " +
                         ec.message());
  co_await socket.async_send(asio::buffer(query.data(), query.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Fail("DNS send: " + ec.message());

  // The id is taken from the query's first two bytes, or is 0 when the query is shorter than that.
  std::uint16_t id = query.size() >= 2 ? static_cast<std::uint16_t>(query[0] << 8 | query[1]) : 0;
  asio::steady_timer timer(executor_);
  timer.expires_after(timeout_);
  // Large enough for the biggest UDP payload, so a datagram is never cut short.
  Bytes buf(65535);
  auto receive = [&]() -> asio::awaitable<base::Result<Bytes>> {
    while (true) {
      asio::error_code rec;
      std::size_t n = co_await socket.async_receive(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, rec));
      if (rec) co_return base::Fail("DNS receive: " + rec.message());
      // A datagram with another id is a late answer to something else: keep waiting.
      if (n >= 2 && static_cast<std::uint16_t>(buf[0] << 8 | buf[1]) == id) {
        co_return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
  };
  auto wait = [&]() -> asio::awaitable<void> {
    asio::error_code tec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, tec));
  };
  // Runs the receive and the timer together; whichever finishes first cancels the other. Index 0
  // means the receive finished, with an answer or a receive error; otherwise the timeout passed.
  auto result = co_await (receive() || wait());
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return base::Fail("DNS server " + config::FormatAddress(server.address) + " did not answer");
}

// -- Resolver

Resolver::Resolver(config::Dns settings, Exchanger& exchanger, Clock clock)
    : settings_(std::move(settings)),
      exchanger_(exchanger),
      clock_(std::move(clock)),
      random_(std::random_device{}()) {}

std::chrono::steady_clock::time_point Resolver::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// `name` must already be normalized, because it forms the cache key and is compared with
// `NormalizeName` of the reply's question.
asio::awaitable<base::Result<Resolver::Answer>> Resolver::Query(const std::string& name,
                                                                std::uint16_t qtype) {
  auto key = std::make_pair(name, qtype);
  auto now = Now();
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (it->second.expires > now) {
      Answer a = it->second.answer;
      // The cached answer reports the seconds remaining, truncated, so 9.7 seconds left gives 9.
      a.ttl = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now).count());
      co_return a;
    }
    cache_.erase(it);
  }
  if (settings_.servers.empty()) co_return base::Fail("no DNS servers are configured");

  std::string lastError;
  for (const config::DnsServer& server : settings_.servers) {
    // Each server attempt gets a fresh random id, which the reply must echo.
    std::uint16_t id = static_cast<std::uint16_t>(random_());
    auto query = BuildQuery(id, name, qtype);
    if (!query) co_return std::unexpected(query.error());
    auto reply = co_await exchanger_.Exchange(server, *query);
    if (!reply) {
      lastError = reply.error().message;
      continue;
    }
    auto m = Decode(*reply);
    // The reply must be a response with the same id and exactly one question, for the same
    // normalized name and type. Otherwise the next server is tried.
    if (!m || !m->response || m->id != id || m->questions.size() != 1 ||
        NormalizeName(m->questions[0].name) != name || m->questions[0].type != qtype) {
      lastError = "DNS server " + config::FormatAddress(server.address) + " sent a bad reply";
      continue;
    }
    // NXDOMAIN counts as a real answer and is cached. Any other error code moves on to the next
    // server.
    if (m->rcode != rcode::kNoError && m->rcode != rcode::kNXDomain) {
      lastError = "DNS server " + config::FormatAddress(server.address) + " answered code " +
                  std::to_string(m->rcode);
      continue;
    }
    Answer a;
    a.rcode = m->rcode;
    a.addresses = Addresses(*m, name, qtype);
    // For example, a minimum TTL of 5 becomes 10, and 86400 becomes 3600. A reply without
    // addresses is kept for 30 seconds.
    a.ttl = a.addresses.empty() ? kNegativeTTL : std::clamp(MinTTL(*m, kMinTTL), kMinTTL, kMaxTTL);
    // At capacity, expired entries are dropped first. If none have expired, the whole cache is
    // cleared.
    if (cache_.size() >= kMaxCache) {
      std::erase_if(cache_, [&](const auto& e) { return e.second.expires <= now; });
      if (cache_.size() >= kMaxCache) cache_.clear();
    }
    cache_[key] = Entry{a, now + std::chrono::seconds(a.ttl)};
    co_return a;
  }
  co_return base::Fail("DNS lookup of " + base::Quote(name) + " failed: " + lastError);
}

// A literal address is returned as is. Otherwise the function queries A and/or AAAA as the
// strategy allows and concatenates the results, A first.
asio::awaitable<base::Result<std::vector<config::Address>>> Resolver::Lookup(std::string name) {
  if (auto literal = config::ParseAddress(name)) co_return std::vector{*literal};
  name = NormalizeName(name);
  std::vector<config::Address> out;
  bool v4 = settings_.queryStrategy != config::QueryStrategy::kUseIPv6;
  bool v6 = settings_.queryStrategy != config::QueryStrategy::kUseIPv4;
  std::optional<base::Error> error;
  for (auto [want, qtype] : {std::pair{v4, type::kA}, std::pair{v6, type::kAAAA}}) {
    if (!want) continue;
    auto a = co_await Query(name, qtype);
    if (!a) {
      error = a.error();
      continue;
    }
    out.insert(out.end(), a->addresses.begin(), a->addresses.end());
  }
  // An error is returned only when nothing was found. If the A query fails but the AAAA query
  // gives one address, that address is the result.
  if (out.empty() && error) co_return std::unexpected(*error);
  co_return out;
}

// An IPv6 literal gives an empty list rather than an error.
asio::awaitable<base::Result<std::vector<config::Address>>> Resolver::LookupIPv4(std::string name) {
  if (auto literal = config::ParseAddress(name)) {
    if (literal->IsV4()) co_return std::vector{*literal};
    co_return std::vector<config::Address>{};
  }
  auto a = co_await Query(NormalizeName(name), type::kA);
  if (!a) co_return std::unexpected(a.error());
  co_return a->addresses;
}

// Sends the client's bytes unchanged and returns the first server's reply undecoded. The error
// text comes from the last server that failed.
asio::awaitable<base::Result<Bytes>> Resolver::Forward(std::span<const std::uint8_t> query) {
  std::string lastError = "no DNS servers are configured";
  for (const config::DnsServer& server : settings_.servers) {
    auto reply = co_await exchanger_.Exchange(server, query);
    if (reply) co_return reply;
    lastError = reply.error().message;
  }
  co_return base::Fail(lastError);
}

// The nullopt result means no reply is sent, which happens for undecodable input and for
// responses.
asio::awaitable<std::optional<Bytes>> Resolver::Resolve(std::span<const std::uint8_t> query) {
  auto m = Decode(query);
  if (!m || m->response) co_return std::nullopt;
  if (m->opcode != 0 || m->questions.size() != 1) co_return EmptyReply(*m, rcode::kNotImp);
  const Question& q = m->questions.front();
  // A question of another type or class is forwarded whole; SERVFAIL is returned if every server
  // fails.
  if (q.qclass != kClassIN || (q.type != type::kA && q.type != type::kAAAA)) {
    auto reply = co_await Forward(query);
    if (!reply) co_return EmptyReply(*m, rcode::kServFail);
    co_return std::move(*reply);
  }
  bool allowed = q.type == type::kA ? settings_.queryStrategy != config::QueryStrategy::kUseIPv6
                                    : settings_.queryStrategy != config::QueryStrategy::kUseIPv4;
  // A family excluded by the query strategy gets an empty NOERROR reply.
  if (!allowed) co_return EmptyReply(*m, rcode::kNoError);
  std::string name = NormalizeName(q.name);
  if (auto literal = config::ParseAddress(name)) {
    co_return AddressReply(*m, std::span(&*literal, 1), kMaxTTL);
  }
  auto a = co_await Query(name, q.type);
  if (!a) co_return EmptyReply(*m, rcode::kServFail);
  // NXDOMAIN reaches the client with its own code.
  if (a->rcode != rcode::kNoError) co_return EmptyReply(*m, a->rcode);
  co_return AddressReply(*m, a->addresses, a->ttl);
}

// -- DnsOutbound

DnsOutbound::DnsOutbound(config::DnsOutSettings settings, Resolver& resolver)
    : settings_(std::move(settings)), resolver_(resolver) {}

// Rules are checked in order, and the first match decides the action. Queries that cannot be
// decoded, responses, and queries without a question get no reply.
asio::awaitable<std::optional<Bytes>> DnsOutbound::Handle(std::span<const std::uint8_t> query) {
  auto m = Decode(query);
  if (!m || m->response || m->questions.empty()) co_return std::nullopt;
  std::uint16_t qtype = m->questions.front().type;
  for (const config::DnsOutRule& rule : settings_.rules) {
    // A rule without type ranges matches every type. Ranges include both ends.
    bool matches = rule.qTypes.empty() || std::any_of(rule.qTypes.begin(), rule.qTypes.end(),
                                                      [&](const config::QTypeRange& r) {
                                                        return qtype >= r.first && qtype <= r.last;
                                                      });
    if (!matches) continue;
    switch (rule.action) {
      case config::DnsAction::kReturn:
        co_return EmptyReply(*m, rcode::kNoError);
      case config::DnsAction::kReject:
        co_return EmptyReply(*m, rcode::kRefused);
      case config::DnsAction::kDrop:
        co_return std::nullopt;
      case config::DnsAction::kHijack:
        co_return co_await resolver_.Resolve(query);
    }
  }
  // When no rule matches, the query is resolved like a hijacked one.
  co_return co_await resolver_.Resolve(query);
}

}  // namespace borvanek::engine::dns
