#include "engine/config/config.h"

namespace borvanek::engine::config {

const Outbound* Config::FindOutbound(std::string_view tag) const {
  for (const Outbound& o : outbounds) {
    if (o.tag == tag) return &o;
  }
  return nullptr;
}

const Balancer* Config::FindBalancer(std::string_view tag) const {
  for (const Balancer& b : routing.balancers) {
    if (b.tag == tag) return &b;
  }
  return nullptr;
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kFreedom:
      return "freedom";
    case Protocol::kBlackhole:
      return "blackhole";
    case Protocol::kDns:
      return "dns";
    case Protocol::kShadowsocks:
      return "shadowsocks";
    case Protocol::kTrojan:
      return "trojan";
    case Protocol::kVless:
      return "vless";
    case Protocol::kVmess:
      return "vmess";
  }
  return "?";
}

std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::kRaw:
      return "raw";
    case Network::kWs:
      return "ws";
    case Network::kHttpUpgrade:
      return "httpupgrade";
    case Network::kGrpc:
      return "grpc";
    case Network::kXhttp:
      return "xhttp";
    case Network::kKcp:
      return "kcp";
  }
  return "?";
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view) { return std::nullopt; }

base::Result<Config> Load(std::string_view) { return base::Fail("the loader is not written yet"); }

}  // namespace borvanek::engine::config
