/*
 * Tests the resolver and the "dns" outbound against FakeExchanger, which decodes each query,
 * records it in `asked` and answers from its `zones` table, plus UdpExchanger against a loopback
 * socket that never replies. Each call is run to its end on the test's own io_context through
 * testkit::Await. Settings gives two servers, so the order of attempts and the fallback can be
 * read from `asked`. An injected clock lets the cache's expiry be stepped without waiting.
 */
#include "engine/dns/resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "engine/dns/resolver_testing.h"

namespace borvanek::engine::dns {
namespace {

using config::Address;
using config::ParseAddress;
using testkit::Await;
using testkit::Texts;

// Answers from a table, as a DNS server would, and records what it was asked.
class FakeExchanger : public Exchanger {
 public:
  // One table entry per (name, type): a code other than NoError gives an empty reply with that
  // code, otherwise the addresses with this TTL.
  struct Zone {
    std::uint8_t rcode = rcode::kNoError;
    std::vector<std::string> addresses;
    std::uint32_t ttl = 60;
  };
  std::map<std::pair<std::string, std::uint16_t>, Zone> zones;
  std::vector<std::string> asked;  // "server name type" or "server raw"
  std::string failingServer;       // this server never answers

  // Only the first question is read. The query is recorded before the failingServer check, so
  // failed attempts show in `asked` too; a name missing from `zones` gets NXDOMAIN.
  asio::awaitable<base::Result<Bytes>> Exchange(const config::DnsServer& server,
                                                std::span<const std::uint8_t> query) override {
    std::string s = config::FormatAddress(server.address);
    auto m = Decode(query);
    if (!m) co_return base::Fail("bad query");
    const Question& q = m->questions.at(0);
    asked.push_back(s + " " + q.name + " " + std::to_string(q.type));
    if (s == failingServer) co_return base::Fail("DNS server " + s + " did not answer");
    auto it = zones.find({q.name, q.type});
    if (it == zones.end()) co_return EmptyReply(*m, rcode::kNXDomain);
    std::vector<Address> addrs;
    // Each zone string must be a valid address literal, since the parse result is dereferenced
    // unchecked, even for entries that only carry an error code.
    for (const auto& a : it->second.addresses) addrs.push_back(*ParseAddress(a));
    if (it->second.rcode != rcode::kNoError) co_return EmptyReply(*m, it->second.rcode);
    co_return AddressReply(*m, addrs, it->second.ttl);
  }
};

config::Dns Settings(config::QueryStrategy strategy) {
  config::Dns d;
  d.servers = {{*ParseAddress("1.1.1.1"), 53}, {*ParseAddress("8.8.8.8"), 53}};
  d.queryStrategy = strategy;
  return d;
}

TEST(Resolver, UseIPv4AsksOnlyForAAndCaches) {
  asio::io_context io;
  FakeExchanger ex;
  ex.zones[{"example.com", type::kA}] = {rcode::kNoError, {"192.0.2.1", "192.0.2.2"}, 300};
  ex.zones[{"example.com", type::kAAAA}] = {rcode::kNoError, {"2001:db8::1"}, 300};
  auto now = std::chrono::steady_clock::time_point{};
  // The clock lambda captures `now` by reference, so moving `now` moves the resolver's time.
  Resolver r(Settings(config::QueryStrategy::kUseIPv4), ex, [&] { return now; });

  // `asked` shows "example.com" for "Example.COM.", so the name is lower-cased and loses its
  // trailing dot before the query; only type 1 is asked under UseIPv4.
  auto got = Await(io, r.Lookup("Example.COM."));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(ex.asked, std::vector<std::string>{"1.1.1.1 example.com 1"});
  // Cached until the TTL runs out.
  now += std::chrono::seconds(299);
  EXPECT_TRUE(Await(io, r.Lookup("example.com")));
  EXPECT_EQ(ex.asked.size(), 1u);
  // The TTL is 300 s: at 299 s the entry still serves, and at 301 s it has expired, so the servers
  // are asked again.
  now += std::chrono::seconds(2);
  EXPECT_TRUE(Await(io, r.Lookup("example.com")));
  EXPECT_EQ(ex.asked.size(), 2u);
  // Literals are not looked up.
  EXPECT_EQ(Texts(*Await(io, r.Lookup("203.0.113.9"))), std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(ex.asked.size(), 2u);
}

TEST(Resolver, UseIPAsksBothFamilies) {
  asio::io_context io;
  FakeExchanger ex;
  ex.zones[{"example.com", type::kA}] = {rcode::kNoError, {"192.0.2.1"}, 60};
  ex.zones[{"example.com", type::kAAAA}] = {rcode::kNoError, {"2001:db8::1"}, 60};
  Resolver r(Settings(config::QueryStrategy::kUseIP), ex);
  auto got = Await(io, r.Lookup("example.com"));
  ASSERT_TRUE(got);
  // Both families come back in one list, the A result before the AAAA result.
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  auto v4 = Await(io, r.LookupIPv4("example.com"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(Texts(*v4), std::vector<std::string>{"192.0.2.1"});
}

TEST(Resolver, FallsBackToTheNextServerAndReportsTotalFailure) {
  asio::io_context io;
  FakeExchanger ex;
  ex.failingServer = "1.1.1.1";
  ex.zones[{"example.com", type::kA}] = {rcode::kNoError, {"192.0.2.1"}, 60};
  ex.zones[{"broken.example", type::kA}] = {rcode::kServFail, {}, 60};
  Resolver r(Settings(config::QueryStrategy::kUseIPv4), ex);
  auto got = Await(io, r.Lookup("example.com"));
  ASSERT_TRUE(got);
  // The failed first server is still recorded; the answer comes from the second.
  EXPECT_EQ(ex.asked, (std::vector<std::string>{"1.1.1.1 example.com 1", "8.8.8.8 example.com 1"}));
  auto bad = Await(io, r.Lookup("broken.example"));
  ASSERT_FALSE(bad);
  // SERVFAIL is code 2. Unlike NXDOMAIN it is an error, and the message names the last server
  // tried and its code.
  EXPECT_EQ(bad.error().message,
            "DNS lookup of \"broken.example\" failed: DNS server 8.8.8.8 answered code 2");
  // A missing name is an answer, not a failure.
  auto missing = Await(io, r.Lookup("missing.example"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(DnsOutbound, ReturnsEmptyAAAAAndHijacksTheRest) {
  asio::io_context io;
  FakeExchanger ex;
  ex.zones[{"example.com", type::kA}] = {rcode::kNoError, {"192.0.2.1"}, 120};
  Resolver r(Settings(config::QueryStrategy::kUseIPv4), ex);
  config::DnsOutSettings settings;
  // The rules are checked in order, each with ranges of query types: 28 is AAAA, 255 is ANY, and
  // 10 to 12 includes PTR.
  settings.rules.push_back({config::DnsAction::kReturn, {{28, 28}}});
  settings.rules.push_back({config::DnsAction::kReject, {{255, 255}}});
  settings.rules.push_back({config::DnsAction::kDrop, {{10, 12}}});
  DnsOutbound out(settings, r);

  struct Case {
    std::string name;
    std::uint16_t qtype;
    bool answered;
    std::uint8_t rcode;
    std::vector<std::string> addresses;
    std::size_t asked;
  };
  // The cases share one resolver and one exchanger, so `asked` is cumulative: "A from the cache"
  // depends on the case before it, and MX, which is in no zone, is forwarded as it is and gets
  // NXDOMAIN.
  const Case cases[] = {
      {"AAAA returned empty", type::kAAAA, true, rcode::kNoError, {}, 0},
      {"ANY rejected", 255, true, rcode::kRefused, {}, 0},
      {"PTR dropped", type::kPTR, false, 0, {}, 0},
      {"A resolved", type::kA, true, rcode::kNoError, {"192.0.2.1"}, 1},
      {"A from the cache", type::kA, true, rcode::kNoError, {"192.0.2.1"}, 1},
      {"MX forwarded", type::kMX, true, rcode::kNXDomain, {}, 2},
  };
  for (const Case& c : cases) {
    // Every reply must echo the query's id 0x4242 and its question type.
    auto q = BuildQuery(0x4242, "example.com", c.qtype);
    ASSERT_TRUE(q);
    auto reply = Await(io, out.Handle(*q));
    EXPECT_EQ(reply.has_value(), c.answered) << c.name;
    EXPECT_EQ(ex.asked.size(), c.asked) << c.name;
    if (!reply) continue;
    auto m = Decode(*reply);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->id, 0x4242) << c.name;
    EXPECT_EQ(m->rcode, c.rcode) << c.name;
    EXPECT_EQ(m->questions.at(0).type, c.qtype) << c.name;
    EXPECT_EQ(Texts(Addresses(*m, "example.com", c.qtype)), c.addresses) << c.name;
  }
  // Garbage is not answered.
  std::vector<std::uint8_t> junk = {1, 2, 3};
  // Three bytes do not decode as a DNS message, so no reply comes back.
  EXPECT_FALSE(Await(io, out.Handle(junk)));
}

TEST(Resolver, HijackAnswersAAAAEmptyUnderUseIPv4WithoutAsking) {
  asio::io_context io;
  FakeExchanger ex;
  // No zones are set: any query reaching the exchanger would show in `asked`.
  Resolver r(Settings(config::QueryStrategy::kUseIPv4), ex);
  auto q = BuildQuery(7, "example.com", type::kAAAA);
  auto reply = Await(io, r.Resolve(*q));
  ASSERT_TRUE(reply);
  auto m = Decode(*reply);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rcode, rcode::kNoError);
  EXPECT_TRUE(m->answers.empty());
  EXPECT_TRUE(ex.asked.empty());
}

TEST(UdpExchanger, ReportsASilentServer) {
  asio::io_context io;
  // A bound socket that never answers.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  UdpExchanger ex(io.get_executor(), std::chrono::milliseconds(100));
  config::DnsServer server{*ParseAddress("127.0.0.1"), silent.local_endpoint().port()};
  auto q = BuildQuery(1, "example.com", type::kA);
  auto got = Await(io, ex.Exchange(server, *q));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "DNS server 127.0.0.1 did not answer");
}

}  // namespace
}  // namespace borvanek::engine::dns
