// The engine's configuration document as typed records, and its strict loader.
//
// Load() reads every key the configuration builder can write and refuses what the engine
// cannot honour (unknown protocol, transport or key, a missing address or port, a rule naming
// an unknown tag, a balancer whose selector matches nothing) with a short English text; the
// tunnel runtime shows that text after "parse config: ". Nothing that changes where traffic
// goes is ignored silently: a key the loader does not know is an error.
//
// What Load() checks is the document's own consistency. Geodata codes ("geoip:ru",
// "geosite:category-ru") are only parsed here; the router resolves them against the data
// files when it is created.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "engine/config/address.h"

namespace borvanek::engine::config {

// ---------------------------------------------------------------------------------------------
// log

enum class LogLevel { kDebug, kInfo, kWarning, kError, kNone };

struct Log {
  LogLevel level = LogLevel::kWarning;  // "loglevel"
  std::string errorPath;                // "error": the log file; empty = no log file
};

// ---------------------------------------------------------------------------------------------
// dns

enum class QueryStrategy {
  kUseIP,    // "UseIP": A and AAAA
  kUseIPv4,  // "UseIPv4": only A; AAAA lookups answer nothing
  kUseIPv6,  // "UseIPv6": only AAAA
};

// A plain DNS server, reached over UDP.
struct DnsServer {
  Address address;
  std::uint16_t port = 53;
};

struct Dns {
  std::vector<DnsServer> servers;  // "servers", tried in order; empty when absent
  QueryStrategy queryStrategy = QueryStrategy::kUseIP;
};

// ---------------------------------------------------------------------------------------------
// inbounds

// An address given to the adapter, with its network's prefix length ("198.18.0.1/24"). Unlike
// Prefix, the host bits are kept.
struct InterfaceAddress {
  Address address;
  int prefixLength = 0;
  bool operator==(const InterfaceAddress&) const = default;
};

inline constexpr int kDefaultMtu = 1500;

struct TunSettings {
  int mtu = kDefaultMtu;                  // "mtu"; 0 in the document reads as kDefaultMtu
  std::string name;                       // "name"; empty = the engine picks one
  std::string desc;                       // "desc" (adapter description; Windows only)
  std::vector<InterfaceAddress> gateway;  // "gateway": the adapter's own addresses
  std::vector<Address> dns;               // "dns": DNS server announced to the system
  std::vector<Prefix> routes;             // "autoSystemRoutingTable": routes via the adapter
  bool blockDnsLeak = false;              // "autoSystemWfpBlockLeak" holds "dns"
};

struct Sniffing {
  bool enabled = false;
  // "destOverride": which protocols to read the host name from.
  bool http = false;
  bool tls = false;
  bool quic = false;
  // "routeOnly": the sniffed name is used for routing only; the connection still goes to the
  // address the packet was sent to.
  bool routeOnly = false;
};

enum class InboundProtocol { kTun };

struct Inbound {
  std::string tag;
  InboundProtocol protocol = InboundProtocol::kTun;
  TunSettings tun;
  Sniffing sniffing;
};

// ---------------------------------------------------------------------------------------------
// outbounds

enum class Protocol { kFreedom, kBlackhole, kDns, kShadowsocks, kTrojan, kVless, kVmess };
// "freedom", "blackhole", ... as written in the document.
std::string_view ProtocolName(Protocol p);

// A server endpoint. `host` is a domain name or an address text (IPv6 without brackets);
// `ip` is set when it is an address.
struct Endpoint {
  std::string host;
  std::optional<Address> ip;
  std::uint16_t port = 0;  // never 0 after Load
};

struct FreedomSettings {};
struct BlackholeSettings {};

// What the "dns" outbound does with a query that a rule matches.
enum class DnsAction {
  kReturn,  // "return": answer at once with an empty answer (NOERROR, no records)
  kReject,  // "reject": answer REFUSED
  kDrop,    // "drop": no answer
  kHijack,  // "hijack": resolve with the engine's resolver (what unmatched queries get too)
};

struct QTypeRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

struct DnsOutRule {
  DnsAction action = DnsAction::kHijack;
  std::vector<QTypeRange> qTypes;  // "qType": "28", "1,28", "5-16"; empty = every type
};

struct DnsOutSettings {
  std::vector<DnsOutRule> rules;  // first match wins
};

// Shadowsocks ciphers the loader knows. Which of them the data plane implements is its own
// business: starting with one it lacks must fail with a message naming it.
enum class ShadowsocksMethod {
  kAes128Gcm,             // "aes-128-gcm"
  kAes256Gcm,             // "aes-256-gcm"
  kChacha20Poly1305,      // "chacha20-ietf-poly1305" (also "chacha20-poly1305")
  kXChacha20Poly1305,     // "xchacha20-ietf-poly1305" (also "xchacha20-poly1305")
  k2022Aes128Gcm,         // "2022-blake3-aes-128-gcm"
  k2022Aes256Gcm,         // "2022-blake3-aes-256-gcm"
  k2022Chacha20Poly1305,  // "2022-blake3-chacha20-poly1305"
  kNone,                  // "none" / "plain"
};

struct ShadowsocksSettings {
  Endpoint server;
  ShadowsocksMethod method = ShadowsocksMethod::kAes256Gcm;
  std::string methodName;  // as written
  std::string password;    // a credential: never logged
};

struct TrojanSettings {
  Endpoint server;
  std::string password;  // a credential: never logged
  std::string flow;      // as written; empty unless the link gave one. Honour or refuse.
};

struct VlessSettings {
  Endpoint server;
  std::array<std::uint8_t, 16> id{};  // the user's UUID; a credential
  std::string flow;                   // "", "xtls-rprx-vision" or "xtls-rprx-vision-udp443"
  // "encryption": only "none" is accepted by the loader.
};

enum class VmessSecurity { kAuto, kAes128Gcm, kChacha20Poly1305, kNone, kZero };

struct VmessSettings {
  Endpoint server;
  std::array<std::uint8_t, 16> id{};  // the user's UUID; a credential
  VmessSecurity security = VmessSecurity::kAuto;
  // "alterId": only 0 is accepted by the loader.
};

// -- stream settings (transport + security layer)

enum class Network { kRaw, kWs, kHttpUpgrade, kGrpc, kXhttp, kKcp };
// "raw", "ws", ... (the document's "tcp" reads as kRaw).
std::string_view NetworkName(Network n);

enum class Security { kNone, kTls, kReality };

// "rawSettings": only the HTTP/1.1 header camouflage is known.
struct RawSettings {
  bool httpHeader = false;               // "header": {"type": "http"}
  std::vector<std::string> hostHeaders;  // "request": {"headers": {"Host": [...]}}
};

struct WsSettings {
  std::string path;  // empty = "/"
  std::string host;  // Host header; empty = the server name
};

using HttpUpgradeSettings = WsSettings;

struct GrpcSettings {
  std::string serviceName;
  bool multiMode = false;
  std::string authority;
};

// A range "from-to" (a number n reads as n-n); {0, 0} = not given.
struct Range {
  std::int32_t from = 0;
  std::int32_t to = 0;
};

// "extra" -> "xmux": how XHTTP shares HTTP connections. Each range is drawn once per
// connection.
struct XmuxSettings {
  Range maxConcurrency;               // requests open at once on one connection
  Range maxConnections;               // connections kept before reusing (excludes maxConcurrency)
  Range cMaxReuseTimes;               // dials a connection serves
  Range hMaxRequestTimes;             // HTTP requests a connection carries
  Range hMaxReusableSecs;             // seconds a connection takes new requests
  std::int64_t hKeepAlivePeriod = 0;  // HTTP/2 ping after this many idle seconds; <0 = none
};

struct StreamSettings;
struct XhttpDownload;

struct XhttpSettings {
  std::string path;
  std::string host;
  std::string mode;       // empty = "auto"
  std::string extraJson;  // the "extra" object, serialised as given
  // What "extra" says, with the reference client's defaults already applied.
  std::vector<std::pair<std::string, std::string>> headers;
  Range xPaddingBytes{100, 1000};
  bool noGRPCHeader = false;
  Range scMaxEachPostBytes{1000000, 1000000};
  Range scMinPostsIntervalMs{30, 30};
  XmuxSettings xmux;
  std::shared_ptr<const XhttpDownload> download;  // "downloadSettings"; null = none
};

struct KcpSettings {
  std::string seed;
  std::string headerType;  // empty = "none"
  // Tuning as the reference servers read it; unset = their defaults.
  std::uint32_t mtu = 1350;             // bytes per UDP packet, 576-1460
  std::uint32_t tti = 50;               // milliseconds between updates, 10-100
  std::uint32_t uplinkCapacity = 5;     // MB/s
  std::uint32_t downlinkCapacity = 20;  // MB/s
  bool congestion = false;
  std::uint32_t readBufferSize = 2;   // MB; checked only: the receiving window bounds ours
  std::uint32_t writeBufferSize = 2;  // MB
};

// uTLS-style client fingerprints the loader knows ("chrome", "firefox", ...): kept as text.
struct TlsSettings {
  std::string serverName;  // empty = the server's host
  std::vector<std::string> alpn;
  std::string fingerprint;
  bool allowInsecure = false;  // the link asked to skip certificate checks
  std::string echConfigList;   // as written (Base64); honour or refuse
};

struct RealitySettings {
  std::array<std::uint8_t, 32> publicKey{};  // X25519, from URL-safe Base64
  std::string serverName;
  std::string fingerprint;
  std::vector<std::uint8_t> shortId;  // 0 to 8 bytes, from hex
  std::string spiderX;
};

struct StreamSettings {
  Network network = Network::kRaw;
  Security security = Security::kNone;
  // Only the member of the chosen network / security is meaningful.
  RawSettings raw;
  WsSettings ws;
  HttpUpgradeSettings httpUpgrade;
  GrpcSettings grpc;
  XhttpSettings xhttp;
  KcpSettings kcp;
  TlsSettings tls;
  RealitySettings reality;
};

// "downloadSettings": the download half of an XHTTP connection goes to another server (or the
// same one through other layers).
struct XhttpDownload {
  std::string address;
  std::uint16_t port = 0;
  StreamSettings stream;  // its network is "xhttp"
};

struct Outbound {
  std::string tag;
  Protocol protocol = Protocol::kFreedom;
  std::variant<FreedomSettings, BlackholeSettings, DnsOutSettings, ShadowsocksSettings,
               TrojanSettings, VlessSettings, VmessSettings>
      settings;
  StreamSettings stream;  // raw/none for freedom, blackhole and dns
};

// ---------------------------------------------------------------------------------------------
// routing

enum class DomainStrategy {
  kAsIs,          // "AsIs": rules see only what the connection carries
  kIPIfNonMatch,  // "IPIfNonMatch": no match by name -> resolve it and try again by address
  kIPOnDemand,    // "IPOnDemand": resolve as soon as an IP rule needs an address
};

// One entry of a rule's "domain" list.
struct DomainMatcher {
  enum class Kind {
    kKeyword,  // "keyword:x" or a bare "x": the name contains x
    kRegexp,   // "regexp:x": RE2 syntax, searched in the lower-case name
    kDomain,   // "domain:x": x and its subdomains
    kFull,     // "full:x": exactly x
    kGeosite,  // "geosite:code" or "geosite:code@attribute" (code without regard to case)
  };
  Kind kind = Kind::kKeyword;
  std::string value;      // lower case except for regular expressions; geosite: the code
  std::string attribute;  // geosite only: the "@attribute" filter, empty = none
  bool operator==(const DomainMatcher&) const = default;
};

// One entry of a rule's "ip" list: a range, or a geoip code.
struct IPMatcher {
  std::optional<Prefix> prefix;  // "10.0.0.0/8", "::/0", a bare address
  std::string geoip;             // "geoip:ru" -> "ru" (without regard to case)
  bool operator==(const IPMatcher&) const = default;
};

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

// A rule matches when every condition it has matches; each list condition matches when any
// of its entries does.
struct Rule {
  std::vector<std::string> inboundTags;  // "inboundTag"
  std::vector<PortRange> ports;          // "port": "53", "1000-2000", "53,443" or a number
  bool tcp = true;                       // "network": "tcp", "udp" or "tcp,udp"
  bool udp = true;
  bool hasNetwork = false;
  std::vector<DomainMatcher> domains;  // "domain"
  std::vector<IPMatcher> ips;          // "ip"
  // Exactly one is set; both name tags that exist.
  std::string outboundTag;
  std::string balancerTag;
};

enum class BalancerStrategy { kRandom, kLeastPing };

struct Balancer {
  std::string tag;
  std::vector<std::string> selector;  // tag prefixes
  BalancerStrategy strategy = BalancerStrategy::kRandom;
  std::string fallbackTag;  // empty = none; else an existing outbound tag
  // Outbound tags matching the selector, in outbound order; never empty after Load.
  std::vector<std::string> members;
};

struct Routing {
  DomainStrategy domainStrategy = DomainStrategy::kAsIs;
  std::vector<Rule> rules;
  std::vector<Balancer> balancers;
};

// ---------------------------------------------------------------------------------------------
// observatory

struct Observatory {
  std::vector<std::string> subjectSelector;  // tag prefixes
  std::string probeUrl;                      // http:// or https:// URL
  std::chrono::milliseconds probeInterval{60'000};
  bool enableConcurrency = false;
  // Outbound tags matching the selector, in outbound order; never empty after Load.
  std::vector<std::string> subjects;
};

// ---------------------------------------------------------------------------------------------

struct Config {
  Log log;
  Dns dns;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;  // document order; the first is where unmatched traffic goes
  Routing routing;
  std::optional<Observatory> observatory;

  const Outbound* FindOutbound(std::string_view tag) const;
  const Balancer* FindBalancer(std::string_view tag) const;
};

// Reads the configuration document. The error text is English and names the place:
// `outbounds[0] ("proxy"): shadowsocks: unknown method "rc4"`.
base::Result<Config> Load(std::string_view text);

// Duration text as the document writes it: "1m", "30s", "1h30m", "500ms".
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace borvanek::engine::config
