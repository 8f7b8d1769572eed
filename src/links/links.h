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

// The most servers the program keeps from one subscription; a longer list keeps its first ones.
// Providers list tens to a few hundred; past this a list only costs: megabytes of state and
// view on every change, and rounds of latency probes that take many minutes.
inline constexpr std::size_t kMaxServers = 1000;

struct Subscription {
  std::vector<model::ProxyNode> nodes;  // in body order, duplicates kept
  std::vector<std::string> rejected;    // lines that looked like entries but did not parse
  bool truncated = false;               // entries beyond the bound were left unread
};

// Splits a subscription body (plain, or wrapped once in Base64) into servers. Never fails.
// At most maxNodes servers are built: the parse stops at the first entry line after them
// (and sets truncated), so a huge list costs no more memory or time than its first entries.
// Rejected lines are kept up to the same number.
Subscription ParseSubscription(std::string_view body, std::size_t maxNodes = kMaxServers);

// Lenient Base64 of share links and subscription bodies: URL-safe or standard alphabet,
// missing padding tolerated, any white space fails.
bool decodeBase64(std::string_view text, std::string& out);

}  // namespace borvanek::links
