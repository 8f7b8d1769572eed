// The engine's sessions: what happens to an application's TCP connection (tcp.cpp), its UDP
// flows (udp.cpp) and DNS carried over TCP (dns_tcp.cpp) once the adapter hands them over.
// Internal to the engine: the facade (engine.cpp) owns the runtime and implements Host.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/config/config.h"
#include "engine/dns/resolver.h"
#include "engine/netstack/stack.h"
#include "engine/outbound/outbound.h"
#include "engine/router/router.h"
#include "engine/transport/log.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::session {

using transport::Task;

inline constexpr auto kSniffWait = std::chrono::milliseconds(300);
inline constexpr size_t kSniffLimit = 8192;
inline constexpr auto kTcpIdle = std::chrono::minutes(5);
inline constexpr auto kUdpIdle = std::chrono::minutes(1);
inline constexpr auto kDnsIdle = std::chrono::seconds(15);
// What one flow may hold while its connection opens or a send waits, counted as the kernel
// counts a socket's buffer (each datagram with its bookkeeping): about a socket's default
// receive buffer. Beyond it a flooded flow drops, like a full link. A count of datagrams
// instead dropped small ones after a stall of a few milliseconds at 10,000 a second.
inline constexpr size_t kUdpQueueBytes = 256 * 1024;
inline constexpr size_t kUdpQueueOverhead = 64;
// UDP flows tracked at once; a new one beyond this ends the one that was quiet the longest
// (each holds a socket and its buffers, and a scan of many ports would create them without end).
inline constexpr size_t kUdpSessionLimit = 1024;

// What a session needs of the running engine. Called on the I/O thread only.
class Host {
 public:
  virtual ~Host() = default;
  virtual const config::Inbound& tun() const = 0;
  // The outbound tag for a connection: router, then balancer.
  virtual Task<std::string> Route(router::Metadata meta) = 0;
  // nullptr when the tag names no usable outbound (the connection is dropped).
  virtual outbound::Outbound* FindOutbound(const std::string& tag) = 0;
  virtual dns::DnsOutbound* FindDns(const std::string& tag) = 0;
  // The connection behind the stack's port has ended.
  virtual void Closed(std::uint16_t port) = 0;
  // Writes a UDP datagram back to the application as coming from `from`.
  virtual void SendUDP(netstack::Endpoint from, netstack::Endpoint to,
                       std::span<const std::uint8_t> payload) = 0;
  virtual transport::Log& log() = 0;
  // Where traffic through the outbound with this tag is counted; nullptr: not counted (only
  // proxy servers are).
  virtual transport::Meter* MeterFor(const std::string& tag) {
    (void)tag;
    return nullptr;
  }
};

// One application TCP connection: sniff its first bytes, route, dial, relay; port names it
// in the stack's table and is released at the end.
Task<void> RunTcp(Host& host, asio::ip::tcp::socket socket, netstack::Flow flow,
                  std::uint16_t port);

// DNS over TCP (two-byte length before each message) answered by a dns outbound; `first`
// holds what was read from the application already. Returns when the client goes quiet.
Task<void> ServeDnsTcp(transport::TcpStream& app, dns::DnsOutbound& dns,
                       std::vector<std::uint8_t> first);

// Reads what the application has sent, waiting at most until the timer expires. It waits for
// the socket to become readable (racing the timer) and only then reads, without blocking: a
// read raced against a timer may take bytes in the very turn the timer wins, and those bytes
// would be lost to the connection. Whatever arrives after the deadline stays in the socket.
// 0: the deadline passed, the application finished sending, or the socket failed.
Task<size_t> ReadBefore(asio::ip::tcp::socket& socket, asio::steady_timer& deadline,
                        std::span<std::uint8_t> buf);

// How long a quiet UDP flow lives (DNS flows for less), and how often the quiet ones are looked
// for.
struct UdpIdle {
  std::chrono::steady_clock::duration flow = kUdpIdle, dns = kDnsIdle;
  std::chrono::steady_clock::duration sweep = std::chrono::seconds(5);
};

// The applications' UDP flows, one session per 5-tuple, each with its outbound; idle
// sessions are swept away.
class UdpSessions {
 public:
  // `limit`: flows tracked at once (a test may make it small).
  UdpSessions(asio::io_context& io, Host& host, UdpIdle idle = {}, size_t limit = kUdpSessionLimit);
  ~UdpSessions();

  // Starts the idle sweep (on the I/O thread or before it runs).
  void Start();
  void OnPacket(netstack::Endpoint src, netstack::Endpoint dst,
                std::span<const std::uint8_t> payload);
  // Flows tracked now.
  size_t size() const { return sessions_.size(); }

 private:
  struct Key {
    std::uint32_t srcAddr, dstAddr;
    std::uint16_t srcPort, dstPort;
    auto operator<=>(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      std::uint64_t x = (std::uint64_t{k.srcAddr} << 32 | k.dstAddr) * 0x9E3779B97F4A7C15ull;
      x ^= (std::uint64_t{k.srcPort} << 16 | k.dstPort) * 0xC2B2AE3D27D4EB4Full;
      return static_cast<size_t>(x ^ x >> 29);
    }
  };
  struct Session {
    netstack::Endpoint src, dst;
    outbound::Target target;  // dst as the outbounds take it
    std::string tag;
    transport::Meter* meter = nullptr;  // where the tag's traffic is counted, if it is
    // Shared by every flow of one application socket when the outbound carries many
    // destinations on one connection (XUDP); the first of them runs its receive loop.
    std::shared_ptr<outbound::PacketConn> conn;
    dns::DnsOutbound* dns = nullptr;
    bool ready = false;    // routed and connected
    bool blocked = false;  // dropped by a rule or failed
    bool sending = false;
    std::deque<std::vector<std::uint8_t>> queue;
    size_t queued = 0;                             // bytes in queue, as kUdpQueueBytes counts them
    std::unique_ptr<asio::steady_timer> waitMore;  // sniffing waits here for the next datagram
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    // Its place in recent_ while it is listed in sessions_.
    std::list<Session*>::iterator recentAt;
    bool listed = false;
  };
  // Looked up for every datagram from the applications: a hash, not a tree, whose walk through
  // thousands of flows misses the cache at every level.
  using Table = std::unordered_map<Key, std::shared_ptr<Session>, KeyHash>;
  static Key keyOf(const Session& s) { return {s.src.addr, s.dst.addr, s.src.port, s.dst.port}; }

  Task<void> start(std::shared_ptr<Session> s);
  Task<void> drain(std::shared_ptr<Session> s);
  Task<void> receive(std::shared_ptr<Session> s);
  Task<void> answerDns(std::shared_ptr<Session> s, std::vector<std::uint8_t> query);
  Task<void> sweepLoop();
  void drop(const std::shared_ptr<Session>& s);
  // Closes the session's connection unless another live flow still shares it.
  void release(Session& s);
  void evictOldest();
  // Notes activity now: the session moves to the most recent end of recent_.
  void touch(Session& s);
  // Takes the session out of sessions_ and recent_.
  void forget(Table::iterator it);

  asio::io_context& io_;
  Host& host_;
  Table sessions_;
  // The listed sessions from the least to the most recently active: the flow to end for a new
  // one is at the front, found without a search of every flow.
  std::list<Session*> recent_;
  size_t limit_;
  // Connections that carry many destinations, by application socket and outbound tag.
  using SharedKey = std::tuple<std::uint32_t, std::uint16_t, std::string>;
  std::map<SharedKey, std::weak_ptr<outbound::PacketConn>> shared_;
  // Such connections being opened: later flows of the socket wait on the timer (cancelled
  // when the opening ends either way) and then take the connection.
  std::map<SharedKey, std::shared_ptr<asio::steady_timer>> opening_;
  UdpIdle idle_;
  asio::steady_timer sweeper_;
};

}  // namespace borvanek::engine::session
