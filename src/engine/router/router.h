// Rule matching: which outbound (or balancer) a connection goes to.
//
// Rules are tried in order and the first whose every condition matches decides; a connection
// no rule matches goes to the first outbound. Domain lists are hashed (full names, and domain
// suffixes looked up label by label), IP lists are sorted, merged ranges searched by bisection,
// so "geoip:ru" with its tens of thousands of ranges costs a few comparisons.
//
// With "IPIfNonMatch", a connection known only by name that matches no rule is tried again
// with the name's addresses. The router never resolves by itself: Pick() says when it needs
// addresses, and the caller resolves (asynchronously) and calls PickWithAddresses(). Route()
// does both with a synchronous resolver, for tools and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/config/address.h"
#include "engine/config/config.h"

namespace borvanek::engine::router {

enum class Network { kTcp, kUdp };

// What the router knows about a connection.
struct Metadata {
  std::string inboundTag;
  Network network = Network::kTcp;
  std::optional<config::Address> ip;  // the destination address, when known
  std::string domain;                 // the destination or sniffed host name; empty = none
  std::uint16_t port = 0;
};

struct Decision {
  std::string outboundTag;  // set when an outbound is chosen
  std::string balancerTag;  // set when a balancer is chosen: the caller picks its member
  int rule = -1;            // index of the deciding rule; -1 = none matched (first outbound)
  bool operator==(const Decision&) const = default;
};

// The geodata files' bytes ("geoip.dat", "geosite.dat"); read only during Create().
struct GeoFiles {
  std::span<const std::uint8_t> geoip;
  std::span<const std::uint8_t> geosite;
};

using Resolver = std::function<std::vector<config::Address>(std::string_view name)>;

class Router {
 public:
  // Builds the matchers of `config.routing`. Fails when a geodata code is missing from the
  // files or a file is malformed; the text names the rule.
  static base::Result<Router> Create(const config::Config& config, GeoFiles files);

  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // The decision from what `meta` carries; nothing when the domain strategy wants the
  // addresses of `meta.domain` first (then call PickWithAddresses).
  std::optional<Decision> Pick(const Metadata& meta) const;
  // The decision with `addresses` standing for the destination address (an empty list: as if
  // the name did not resolve).
  Decision PickWithAddresses(const Metadata& meta,
                             std::span<const config::Address> addresses) const;
  // Pick(), resolving through `resolve` when asked to.
  Decision Route(const Metadata& meta, const Resolver& resolve) const;

 private:
  struct Impl;
  explicit Router(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace borvanek::engine::router
