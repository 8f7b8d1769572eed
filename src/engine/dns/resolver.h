// The engine's DNS: a caching resolver over the configured servers, and the "dns" outbound's
// handling of captured queries.
//
// Queries reach the servers only through an Exchanger, which the data plane provides: it
// sends the datagram through whichever outbound the router picks for the server's address
// (so with the usual rules they leave through the proxy), or straight out for the proxy
// servers' own names. Everything runs on one Asio executor; nothing here is thread-safe.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/dns/message.h"

namespace borvanek::engine::dns {

using Bytes = std::vector<std::uint8_t>;

// Sends one query datagram to a server and returns its reply datagram (or an error after the
// exchanger's own time-out).
class Exchanger {
 public:
  virtual ~Exchanger() = default;
  virtual asio::awaitable<base::Result<Bytes>> Exchange(const config::DnsServer& server,
                                                        std::span<const std::uint8_t> query) = 0;
};

// Plain UDP sockets: one socket per exchange, a time-out per attempt. `prepare` runs on each
// socket after it is opened (e.g. to bind it to the physical interface).
class UdpExchanger : public Exchanger {
 public:
  using Prepare = std::function<base::Status(asio::ip::udp::socket&)>;
  UdpExchanger(asio::any_io_executor executor, std::chrono::milliseconds timeout,
               Prepare prepare = {});
  asio::awaitable<base::Result<Bytes>> Exchange(const config::DnsServer& server,
                                                std::span<const std::uint8_t> query) override;

 private:
  asio::any_io_executor executor_;
  std::chrono::milliseconds timeout_;
  Prepare prepare_;
};

class Resolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Resolver(config::Dns settings, Exchanger& exchanger, Clock clock = {});

  // The addresses of `name` that the query strategy allows ("UseIPv4": IPv4 only), from the
  // cache or the servers in order. An address literal is returned as it is. A name that does
  // not exist gives an empty list; an error means no server answered.
  asio::awaitable<base::Result<std::vector<config::Address>>> Lookup(std::string name);
  // IPv4 addresses only, whatever the strategy.
  asio::awaitable<base::Result<std::vector<config::Address>>> LookupIPv4(std::string name);

  // Answers a captured query datagram: A and AAAA through Lookup (a type the strategy
  // excludes gets an empty answer), any other type forwarded to the servers as it is.
  // Nothing for a datagram that is not a DNS query.
  asio::awaitable<std::optional<Bytes>> Resolve(std::span<const std::uint8_t> query);

  std::size_t CacheSize() const { return cache_.size(); }

 private:
  struct Answer {
    std::uint8_t rcode = rcode::kNoError;
    std::vector<config::Address> addresses;
    std::uint32_t ttl = 0;
  };
  struct Entry {
    Answer answer;
    std::chrono::steady_clock::time_point expires;
  };

  asio::awaitable<base::Result<Answer>> Query(const std::string& name, std::uint16_t qtype);
  asio::awaitable<base::Result<Bytes>> Forward(std::span<const std::uint8_t> query);
  std::chrono::steady_clock::time_point Now() const;

  config::Dns settings_;
  Exchanger& exchanger_;
  Clock clock_;
  std::mt19937 random_;
  std::map<std::pair<std::string, std::uint16_t>, Entry> cache_;
};

// The "dns" outbound: its rules first ("return", "reject", "drop", "hijack"), then the
// resolver for everything else.
class DnsOutbound {
 public:
  DnsOutbound(config::DnsOutSettings settings, Resolver& resolver);
  // The reply datagram, or nothing when the query is dropped (or is not a DNS query).
  asio::awaitable<std::optional<Bytes>> Handle(std::span<const std::uint8_t> query);

 private:
  config::DnsOutSettings settings_;
  Resolver& resolver_;
};

}  // namespace borvanek::engine::dns
