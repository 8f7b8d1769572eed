// The parser's building blocks, exposed for tests.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "links/links.h"

namespace borvanek::links {

using QueryMap = std::map<std::string, std::string>;

// Hashes the link as given, so callers pass it already trimmed; the result is 24 lower-case hex
// characters, the length the fuzz target checks.
std::string stableID(std::string_view trimmedLink);
// sep is the offset of "://" within link; proto is stored as the node's Proto and names the scheme
// in errors.
base::Result<model::ProxyNode> parseUserHost(std::string_view link, std::size_t sep,
                                             std::string_view proto);
base::Result<model::ProxyNode> parseVMess(std::string_view rest);
base::Result<model::ProxyNode> parseShadowsocks(std::string_view rest);
model::ProxyTransport transport(const QueryMap& q);
model::ProxySecurity security(const QueryMap& q, std::string_view defaultKind);

std::string normalizeNetwork(std::string_view network);
QueryMap queryMap(std::string_view query);
struct HostPort {
  std::string host;
  std::int64_t port;
};
// Splits at the last colon; a host in brackets keeps its brackets.
base::Result<HostPort> splitHostPort(std::string_view text);
std::vector<std::string> splitList(std::string_view text);
std::string decodeOnce(std::string_view text);
// Each percent-decoding pass keeps its input when decoding fails.
std::string decodeTwice(std::string_view text);
std::string str(const nlohmann::json* v);
bool intValue(const nlohmann::json* v, std::int64_t& out);
bool isNewline(char32_t r);

}  // namespace borvanek::links
