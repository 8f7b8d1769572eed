/*
 * Builds the proxy engine's configuration document from the servers, the user's options and the
 * adapter settings. The log, DNS section and adapter inbound are assembled first. One server then
 * becomes an outbound tagged "proxy" that routing names directly, while several become numbered
 * outbounds behind a leastPing balancer, which the observatory feeds by probing a given URL. The
 * direct, block and dns-out outbounds follow the proxies in both layouts, and JSON serializes the
 * result, passing any Russian error text through unchanged.
 */
#include <string>
#include <utility>

#include "engineconf/config.h"
#include "engineconf/engineconf.h"
#include "engineconf/internal.h"

namespace borvanek::engineconf {

TunSettings WindowsTun(std::string logPath) {
  TunSettings t;
  t.Name = "Borvanek";
  t.Description = "Borvanek VPN";
  t.Gateway = {"198.18.0.1/24", "fd6c:7670:7061::1/64"};
  t.DNS = {"198.18.0.2"};
  // Each family in two halves: they outrank the default route without replacing it.
  t.Routes = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
  t.WfpBlockLeak = {"dns"};
  t.LogPath = std::move(logPath);
  return t;
}

Document dnsSection() {
  return {{"servers", Document::array({"1.1.1.1", "8.8.8.8"})}, {"queryStrategy", "UseIPv4"}};
}

Document localOutbounds() {
  Document empty = Document::object();
  // AAAA queries get an empty answer: tunnelled traffic stays on IPv4.
  Document dnsRules = Document::array({{{"action", "return"}, {"qType", "28"}}});
  // The tags direct, block and dns-out are the names the routing rules send traffic to; this list
  // ends every outbounds array built below.
  return Document::array({
      {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", empty}},
      {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", empty}},
      {{"tag", "dns-out"}, {"protocol", "dns"}, {"settings", {{"rules", dnsRules}}}},
  });
}

Document tunInbound(const model::Options& options, const TunSettings& tun) {
  Document settings = Document::object();
  // Written unconditionally, even 0, while the lambdas below skip empty values, so an empty
  // TunSettings yields a settings object holding mtu alone.
  settings["mtu"] = options.MTU;
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) settings[key] = value;
  };
  auto list = [&](const char* key, const std::vector<std::string>& value) {
    if (!value.empty()) settings[key] = value;
  };
  text("name", tun.Name);
  text("desc", tun.Description);
  list("gateway", tun.Gateway);
  list("dns", tun.DNS);
  list("autoSystemRoutingTable", tun.Routes);
  list("autoSystemWfpBlockLeak", tun.WfpBlockLeak);
  return {
      {"tag", "tun-in"},
      {"protocol", "tun"},
      {"settings", std::move(settings)},
      // Sniffed host names steer routing only; connections still go to the packet's address.
      {"sniffing",
       {{"enabled", true},
        {"destOverride", Document::array({"http", "tls", "quic"})},
        {"routeOnly", true}}},
  };
}

base::Result<Document> Config(const std::vector<model::ProxyNode>& nodes,
                              const model::Options& options, const TunSettings& tun,
                              std::string_view probeURL) {
  Document log = {{"loglevel", options.LogLevel}};
  // Without a log path the error key is left out.
  if (!tun.LogPath.empty()) log["error"] = tun.LogPath;

  Document doc = {
      {"log", std::move(log)},
      {"dns", dnsSection()},
      {"inbounds", Document::array({tunInbound(options, tun)})},
  };

  // An empty list fails with the same text as a list in which no node builds.
  if (nodes.empty()) return base::Fail(std::string(kNoUsableServers));

  if (nodes.size() == 1) {
    auto outbound = proxyOutbound("proxy", nodes[0]);
    // A single node's own reason, such as an unsupported protocol or a missing REALITY key, is
    // passed on.
    if (!outbound) return std::unexpected(outbound.error());
    Document outbounds = Document::array({std::move(*outbound)});
    for (auto& local : localOutbounds()) outbounds.push_back(std::move(local));
    doc["outbounds"] = std::move(outbounds);
    // The proxy comes first, so the engine also sends whatever no rule matches through it.
    doc["routing"] = routing({{"outboundTag", "proxy"}}, options);
    return doc;
  }

  Document outbounds = Document::array();
  for (const model::ProxyNode& node : nodes) {
    // Each node is built untagged and tagged only after success, from the count so far, so skipped
    // nodes leave no gaps: hysteria2, vless, socks, trojan give proxy-0 and proxy-1.
    auto outbound = proxyOutbound("", node);
    if (!outbound) continue;  // the balancer works with whichever servers can be built
    (*outbound)["tag"] = "proxy-" + std::to_string(outbounds.size());
    outbounds.push_back(std::move(*outbound));
  }
  if (outbounds.empty()) return base::Fail(std::string(kNoUsableServers));
  for (auto& local : localOutbounds()) outbounds.push_back(std::move(local));
  doc["outbounds"] = std::move(outbounds);

  Document route = routing({{"balancerTag", "auto"}}, options);
  // The selector matches tags by the "proxy-" prefix; at this point proxy-0 exists, so the
  // fallback names a real outbound, even when only one of several nodes built.
  route["balancers"] = Document::array({{
      {"tag", "auto"},
      {"selector", Document::array({"proxy-"})},
      {"strategy", {{"type", "leastPing"}}},
      {"fallbackTag", "proxy-0"},
  }});
  doc["routing"] = std::move(route);
  doc["observatory"] = {
      {"subjectSelector", Document::array({"proxy-"})},
      {"probeUrl", std::string(probeURL)},
      {"probeInterval", "1m"},
      {"enableConcurrency", true},
  };
  return doc;
}

base::Result<Document> Config(const std::vector<model::ProxyNode>& nodes,
                              const model::Options& options, const TunSettings& tun) {
  return Config(nodes, options, tun, kProbeURL);
}

base::Result<std::string> JSON(const std::vector<model::ProxyNode>& nodes,
                               const model::Options& options, const TunSettings& tun) {
  auto doc = Config(nodes, options, tun);
  if (!doc) return std::unexpected(doc.error());
  return serialize(*doc);
}

}  // namespace borvanek::engineconf
