// Records of servers, plan, options and the persisted state, with the selection rules.
// Field names follow the state file's keys; see json.h for the JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace borvanek::model {

// A server protocol name; compared exactly.
using ProxyProtocol = std::string;
inline constexpr std::string_view kVLESS = "vless";
inline constexpr std::string_view kVMess = "vmess";
inline constexpr std::string_view kTrojan = "trojan";
inline constexpr std::string_view kShadowsocks = "shadowsocks";
inline constexpr std::string_view kHysteria2 = "hysteria2";

// "VLESS", "VMess", ... for the five known protocols, else the value itself.
std::string DisplayName(std::string_view proto);

struct ProxyTransport {
  std::string Network;
  std::string Path;
  std::string Host;
  std::string ServiceName;
  bool GRPCMultiMode = false;
  std::string GRPCAuthority;
  std::string XHTTPMode;
  std::string XHTTPExtra;  // JSON text as the link carries it
  std::string HeaderType;
  std::string KCPSeed;

  bool operator==(const ProxyTransport&) const = default;
};

struct ProxySecurity {
  std::string Kind;  // "none", "tls" or "reality" as the link gives it
  std::string ServerName;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  bool AllowInsecure = false;
  std::string PublicKey;
  std::string ShortID;
  std::string SpiderX;
  std::string ECHConfigList;

  bool operator==(const ProxySecurity&) const = default;
};

struct ProxyNode {
  std::string ID;  // 24 lower-case hex digits derived from the share link
  std::string Name;
  ProxyProtocol Proto;
  std::string Host;  // IPv6 without brackets (except Shadowsocks, which keeps them)
  std::int64_t Port = 0;
  std::string Credential;  // UUID for vless/vmess, password otherwise
  std::string Method;
  std::string Flow;
  std::string Encryption;
  ProxyTransport Transport;
  ProxySecurity Security;

  bool operator==(const ProxyNode&) const = default;
};

struct SubscriptionInfo {
  std::string Title;
  std::optional<std::int64_t> UsedBytes;
  std::optional<std::int64_t> TotalBytes;  // absent means unlimited
  std::optional<base::Time> ExpiresAt;     // absent means no end
  std::string SupportURL;
  std::int64_t UpdateIntervalHours = 0;  // 0: not given

  bool operator==(const SubscriptionInfo&) const = default;
};

// A list that may be absent (written as null) as well as empty.
using OptionalList = std::optional<std::vector<std::string>>;

// The user's settings. A default-constructed value holds the defaults.
struct Options {
  bool SplitTunnelEnabled = true;
  bool RussianSitesDirect = true;
  OptionalList ExcludedServices = std::vector<std::string>{};
  OptionalList DirectDomains = std::vector<std::string>{};
  OptionalList ProxyDomains = std::vector<std::string>{};
  bool BlockAds = false;
  std::int64_t MTU = 1500;
  std::string LogLevel = "warning";

  bool operator==(const Options&) const = default;
};

// The list's items, or an empty list when it is absent.
const std::vector<std::string>& Items(const OptionalList& list);

Options DefaultOptions();
// A copy whose absent lists are empty lists.
Options Normalized(const Options& options);

struct AppState {
  std::string SubscriptionURL;
  std::optional<SubscriptionInfo> Subscription;
  std::vector<ProxyNode> Nodes;
  std::string SelectedNodeID;
  bool AutoSelect = false;
  model::Options Options;
  std::optional<base::Time> LastUpdated;

  bool operator==(const AppState&) const = default;
};

AppState NewAppState();

// True only when the plan exists, has an end, and the end lies strictly before now.
bool IsExpired(const std::optional<SubscriptionInfo>& info, const base::Time& now);
bool IsExpired(const std::optional<SubscriptionInfo>& info);
// True only when the plan exists with both counts and used >= total.
bool IsOutOfTraffic(const std::optional<SubscriptionInfo>& info);

// The server named by SelectedNodeID, else the first server; null when there are none.
const ProxyNode* SelectedNode(const AppState& state);
// Every server automatic mode may use (all but "hysteria2"), in list order.
std::vector<ProxyNode> AutoNodes(const AppState& state);
// Automatic mode chosen and at least two usable servers.
bool IsAutoActive(const AppState& state);
// The ordered servers a connection is built from.
std::vector<ProxyNode> ConnectionNodes(const AppState& state);

}  // namespace borvanek::model
