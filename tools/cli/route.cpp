// borvanek-cli route CONFIG_FILE [--domain NAME] [--ip ADDRESS] --port N --network tcp|udp:
// the outbound or balancer tag the router picks for a connection from the TUN inbound. The
// domain stands for what sniffing found, the address for the packet's destination; nothing is
// resolved (a name the rules want resolved counts as one that did not resolve).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "base/text.h"
#include "cli/commands.h"
#include "engine/config/config.h"
#include "engine/geodata/builtin.h"
#include "engine/router/router.h"

namespace borvanek::cli {
namespace {

// Prints the usage line and returns 2, which every caller below passes straight back as the exit
// code for malformed arguments.
int Usage() {
  std::fprintf(stderr,
               "usage: borvanek-cli route CONFIG_FILE [--domain NAME] [--ip ADDRESS] --port N "
               "--network tcp|udp\n");
  return 2;
}

}  // namespace

int Route(const Args& args) {
  if (args.empty()) return Usage();
  engine::router::Metadata meta;
  bool havePort = false, haveNetwork = false;
  // args[0] is the configuration path and the rest are flag/value pairs, so i steps by two: {cfg,
  // --port, 443, --network, tcp} reads pairs at 1 and 3. A flag given twice keeps its last value.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    // A flag left without a value, such as a trailing --port, is a usage error.
    if (i + 1 >= args.size()) return Usage();
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--domain") {
      meta.domain = value;
    } else if (flag == "--ip") {
      meta.ip = engine::config::ParseAddress(value);
      if (!meta.ip) {
        std::fprintf(stderr, "error: %s is not an IP address\n", value.c_str());
        return 2;
      }
    } else if (flag == "--port") {
      auto port = base::ParseInt(value);
      // The range is checked before the narrowing cast below, so 70000 is rejected rather than
      // wrapping to 4464.
      if (!port || *port < 0 || *port > 65535) {
        std::fprintf(stderr, "error: %s is not a port number\n", value.c_str());
        return 2;
      }
      meta.port = static_cast<std::uint16_t>(*port);
      havePort = true;
    } else if (flag == "--network") {
      if (value == "tcp") {
        meta.network = engine::router::Network::kTcp;
      } else if (value == "udp") {
        meta.network = engine::router::Network::kUdp;
      } else {
        std::fprintf(stderr, "error: network must be tcp or udp\n");
        return 2;
      }
      haveNetwork = true;
    } else {
      return Usage();
    }
  }
  // Port and network are required, plus at least one of domain or address; both may be given
  // together.
  if (!havePort || !haveNetwork || (meta.domain.empty() && !meta.ip)) return Usage();

  // The flags are checked first, so bad flags exit with 2 even when the file is missing.
  std::ifstream in(base::PathFromUTF8(args[0]), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", args[0].c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto config = engine::config::Load(text.str());
  if (!config) {
    std::fprintf(stderr, "error: %s\n", config.error().message.c_str());
    return 1;
  }
  const engine::config::Inbound* tun = nullptr;
  // With several tun inbounds, the last one in the configuration wins.
  for (const auto& inbound : config->inbounds) {
    if (inbound.protocol == engine::config::InboundProtocol::kTun) tun = &inbound;
  }
  if (!tun) {
    std::fprintf(stderr, "error: the configuration has no tun inbound\n");
    return 1;
  }
  // Setting the inbound tag lets rules that match on the inbound apply as they would for real TUN
  // traffic.
  meta.inboundTag = tun->tag;
  auto router = engine::router::Router::Create(
      *config, {engine::geodata::BuiltinGeoIP(), engine::geodata::BuiltinGeoSite()});
  if (!router) {
    std::fprintf(stderr, "error: %s\n", router.error().message.c_str());
    return 1;
  }
  auto decision = router->Route(meta, nullptr);
  // A non-empty balancer tag takes precedence; otherwise the outbound tag is printed.
  const std::string& tag =
      decision.balancerTag.empty() ? decision.outboundTag : decision.balancerTag;
  std::printf("%s\n", tag.c_str());
  return 0;
}

}  // namespace borvanek::cli
