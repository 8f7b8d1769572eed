// The builder's pieces, exposed for its tests, benchmark and fuzz target.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engineconf/engineconf.h"
#include "model/model.h"

namespace borvanek::engineconf {

// Objects keep their keys in byte order, which is the order the document is written in.
using Document = nlohmann::json;

// The document, with the observatory's probe address given by the caller; Config uses
// kProbeURL.
base::Result<Document> Config(const std::vector<model::ProxyNode>& nodes,
                              const model::Options& options, const TunSettings& tun,
                              std::string_view probeURL);
base::Result<Document> Config(const std::vector<model::ProxyNode>& nodes,
                              const model::Options& options, const TunSettings& tun);

Document dnsSection();
Document localOutbounds();
Document tunInbound(const model::Options& options, const TunSettings& tun);

base::Result<Document> proxyOutbound(std::string_view tag, const model::ProxyNode& node);
base::Result<Document> streamSettings(const model::ProxyNode& node);
Document defaultXmux();
std::vector<std::string> splitComma(std::string_view text);

// target is {"outboundTag": "proxy"} or {"balancerTag": "auto"}.
Document routing(const Document& target, const model::Options& options);
const std::vector<std::string>& youtubeDomains();

// The document's text: two-space indent, keys in byte order, UTF-8 as it is, floating-point
// numbers in their shortest exact form without exponent, no trailing line break.
std::string serialize(const Document& doc);

}  // namespace borvanek::engineconf
