// Share links ("vless://", "vmess://", "trojan://", "ss://", "hysteria2://", "hy2://") and
// subscription bodies turned into server records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"

namespace borvanek::links {

// Parses one share link. The error texts are English and internal: they explain a rejected
// line to a developer, never to the user.
base::Result<model::ProxyNode> Parse(std::string_view link);

struct Subscription {
  std::vector<model::ProxyNode> nodes;  // in body order, duplicates kept
  std::vector<std::string> rejected;    // lines that looked like entries but did not parse
};

// Splits a subscription body (plain, or wrapped once in Base64) into servers. Never fails.
Subscription ParseSubscription(std::string_view body);

// Lenient Base64 of share links and subscription bodies: URL-safe or standard alphabet,
// missing padding tolerated, any white space fails.
bool decodeBase64(std::string_view text, std::string& out);

}  // namespace borvanek::links
