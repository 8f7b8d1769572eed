#include <string>
#include <utility>

#include "bypass/bypass.h"
#include "engineconf/internal.h"

namespace borvanek::engineconf {

namespace {

// A rule with its conditions; the destination is merged in by the caller.
Document rule(Document conditions, const Document& destination) {
  conditions["type"] = "field";
  for (const auto& [key, value] : destination.items()) conditions[key] = value;
  return conditions;
}

Document to(const char* outboundTag) { return {{"outboundTag", outboundTag}}; }

}  // namespace

const std::vector<std::string>& youtubeDomains() {
  static const std::vector<std::string> domains = {
      "domain:youtube.com",              // the site
      "domain:googlevideo.com",          // video delivery
      "domain:ytimg.com",                // images and thumbnails
      "domain:ggpht.com",                // channel images
      "domain:youtu.be",                 // short links
      "domain:youtube-nocookie.com",     // privacy-enhanced embedding
      "domain:youtubei.googleapis.com",  // the apps' internal API
      "domain:youtubekids.com",          // children's site
      "domain:yt.be",                    // second short-link domain
  };
  return domains;
}

Document routing(const Document& target, const model::Options& options) {
  Document rules = Document::array();
  auto add = [&rules](Document conditions, const Document& destination) {
    rules.push_back(rule(std::move(conditions), destination));
  };

  // DNS first: the adapter's own resolver address lies inside geoip:private.
  add({{"inboundTag", Document::array({"tun-in"})}, {"port", "53"}}, to("dns-out"));
  add({{"ip", Document::array({"geoip:private"})}}, to("direct"));
  add({{"ip", Document::array({"::/0"})}}, to("block"));
  if (options.BlockAds) {
    add({{"domain", Document::array({"geosite:category-ads-all"})}}, to("block"));
  }
  if (const auto& proxied = model::Items(options.ProxyDomains); !proxied.empty()) {
    Document domains = Document::array();
    for (const std::string& entry : proxied) domains.push_back(bypass::DomainRule(entry));
    add({{"domain", std::move(domains)}}, target);
  }
  bypass::DirectRules direct = bypass::Rules(options);
  if (!direct.Domains.empty()) add({{"domain", direct.Domains}}, to("direct"));
  if (!direct.Ranges.empty()) add({{"ip", direct.Ranges}}, to("direct"));
  // YouTube over QUIC is dropped so that it falls back to TCP through the proxy.
  add({{"domain", youtubeDomains()}, {"network", "udp"}}, to("block"));
  add({{"domain", youtubeDomains()}}, target);
  if (options.SplitTunnelEnabled && options.RussianSitesDirect) {
    add({{"domain", Document::array({"geosite:category-ru"})}}, to("direct"));
    add({{"ip", Document::array({"geoip:ru"})}}, to("direct"));
  }
  add({{"network", "udp"}, {"port", "443"}}, to("block"));
  if (target.contains("balancerTag")) add({{"network", "tcp,udp"}}, target);

  return {{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}};
}

}  // namespace borvanek::engineconf
