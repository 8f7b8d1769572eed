/*
 * Builds one server's proxy outbound object. proxyOutbound picks the settings shape by protocol,
 * with a "vnext" user list for VLESS and VMess and a "servers" list for Trojan and Shadowsocks,
 * then takes the transport and security part from streamSettings and passes on its failure.
 * streamSettings adds a settings object for the network and a TLS or REALITY object for the
 * security kind. The xhttp "extra" text is parsed leniently and gains a default "xmux" where it
 * has none.
 */
#include <string>
#include <utility>

#include "engineconf/engineconf.h"
#include "engineconf/internal.h"

namespace borvanek::engineconf {

namespace {

// Deeper "extra" objects than this are treated as malformed: no real setting nests so far,
// and the writer recurses once per level.
constexpr int kMaxExtraDepth = 64;

// Numbers of the extra object are carried as double-precision values, as the engine reads
// them; the writer prints them in their shortest exact form.
void numbersToDouble(Document& j) {
  // Integers of either sign become doubles, and objects and arrays are walked recursively;
  // strings, booleans, null and floats stay as they are. Example: 15 becomes 15.0, which the
  // writer prints as 15.
  switch (j.type()) {
    case Document::value_t::number_integer:
      j = static_cast<double>(j.get<std::int64_t>());
      break;
    case Document::value_t::number_unsigned:
      j = static_cast<double>(j.get<std::uint64_t>());
      break;
    case Document::value_t::object:
    case Document::value_t::array:
      for (auto& item : j) numbersToDouble(item);
      break;
    default:
      break;
  }
}

Document xhttpExtra(const std::string& text) {
  Document extra = Document::object();
  if (!text.empty()) {
    int depth = 0;
    // The callback records the deepest level seen and accepts every event, so the depth limit is
    // checked after parsing instead of stopping it.
    auto track = [&depth](int d, Document::parse_event_t, Document&) {
      if (d > depth) depth = d;
      return true;
    };
    // With exceptions off, malformed text gives a discarded value instead of throwing.
    Document parsed = Document::parse(text, track, false);
    // Any rejected text leaves the empty object, so a bad setting never fails the build.
    if (!parsed.is_discarded() && parsed.is_object() && depth <= kMaxExtraDepth) {
      numbersToDouble(parsed);
      extra = std::move(parsed);
    }
  }
  // A given "xmux" is kept whole, even when it lacks some of the default keys.
  if (!extra.contains("xmux")) extra["xmux"] = defaultXmux();
  return extra;
}

// The "path" and "host" object of the WebSocket and HTTP-upgrade transports; null when both
// are empty.
Document pathHost(const model::ProxyTransport& t) {
  Document out = Document::object();
  if (!t.Path.empty()) out["path"] = t.Path;
  if (!t.Host.empty()) out["host"] = t.Host;
  return out;
}

}  // namespace

std::string UnsupportedProtocolError::Text() const {
  return "Протокол " + model::DisplayName(Proto) +
         " пока не поддерживается. Выберите другой сервер.";
}

Document defaultXmux() {
  return {
      {"maxConcurrency", "8-16"},     {"cMaxReuseTimes", "32-64"}, {"hMaxRequestTimes", "600-900"},
      {"hMaxReusableSecs", "60-120"}, {"hKeepAlivePeriod", 15},
  };
}

// Pieces are not trimmed and empty ones are dropped: "a,,b," gives "a" and "b", and an empty text
// gives none, because comma never exceeds start.
std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

base::Result<Document> streamSettings(const model::ProxyNode& node) {
  const model::ProxyTransport& t = node.Transport;
  const model::ProxySecurity& sec = node.Security;
  // Empty fields default to "raw" and "none", and the branches below compare against these names.
  std::string network = t.Network.empty() ? "raw" : t.Network;
  std::string security = sec.Kind.empty() ? "none" : sec.Kind;
  Document out = {{"network", network}, {"security", security}};

  if (network == "ws" || network == "httpupgrade") {
    Document settings = pathHost(t);
    // Written as "wsSettings" or "httpupgradeSettings", and omitted when neither path nor host is
    // set.
    if (!settings.empty()) out[network + "Settings"] = std::move(settings);
  } else if (network == "kcp") {
    Document settings = Document::object();
    if (!t.KCPSeed.empty()) settings["seed"] = t.KCPSeed;
    if (!t.HeaderType.empty()) settings["header"] = {{"type", t.HeaderType}};
    if (!settings.empty()) out["kcpSettings"] = std::move(settings);
  } else if ((network == "raw" || network == "tcp") && t.HeaderType == "http") {
    Document header = {{"type", "http"}};
    if (!t.Host.empty()) {
      header["request"] = {{"headers", {{"Host", splitComma(t.Host)}}}};
    }
    out["rawSettings"] = {{"header", std::move(header)}};
  } else if (network == "grpc") {
    // An empty service name falls back to Path.
    Document settings = {
        {"serviceName", t.ServiceName.empty() ? t.Path : t.ServiceName},
        {"multiMode", t.GRPCMultiMode},
    };
    if (!t.GRPCAuthority.empty()) settings["authority"] = t.GRPCAuthority;
    out["grpcSettings"] = std::move(settings);
  } else if (network == "xhttp") {
    Document settings = pathHost(t);
    if (!t.XHTTPMode.empty()) settings["mode"] = t.XHTTPMode;
    // Always written, so every xhttp outbound carries at least the default xmux.
    settings["extra"] = xhttpExtra(t.XHTTPExtra);
    out["xhttpSettings"] = std::move(settings);
  }

  // A security kind other than tls or reality still appears under "security" but gets no settings
  // object.
  if (security == "tls") {
    Document tls = Document::object();
    if (!sec.ServerName.empty()) tls["serverName"] = sec.ServerName;
    if (!sec.ALPN.empty()) tls["alpn"] = sec.ALPN;
    if (!sec.Fingerprint.empty()) tls["fingerprint"] = sec.Fingerprint;
    if (sec.AllowInsecure) tls["allowInsecure"] = true;
    if (!sec.ECHConfigList.empty()) tls["echConfigList"] = sec.ECHConfigList;
    out["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    // Without the public key the whole outbound fails rather than being written incomplete.
    if (sec.PublicKey.empty()) return base::Fail(std::string(kRealityKeyMissing));
    Document reality = {{"publicKey", sec.PublicKey}};
    if (!sec.ServerName.empty()) reality["serverName"] = sec.ServerName;
    if (!sec.Fingerprint.empty()) reality["fingerprint"] = sec.Fingerprint;
    if (!sec.ShortID.empty()) reality["shortId"] = sec.ShortID;
    if (!sec.SpiderX.empty()) reality["spiderX"] = sec.SpiderX;
    out["realitySettings"] = std::move(reality);
  }
  return out;
}

base::Result<Document> proxyOutbound(std::string_view tag, const model::ProxyNode& node) {
  Document server = {{"address", node.Host}, {"port", node.Port}};
  Document settings;
  // Encryption defaults to "none", and flow is written only when given.
  if (node.Proto == model::kVLESS) {
    Document user = {{"id", node.Credential},
                     {"encryption", node.Encryption.empty() ? "none" : node.Encryption}};
    if (!node.Flow.empty()) user["flow"] = node.Flow;
    server["users"] = Document::array({std::move(user)});
    settings = {{"vnext", Document::array({std::move(server)})}};
  } else if (node.Proto == model::kVMess) {
    // Method defaults to "auto", and alterId is always 0.
    Document user = {{"id", node.Credential},
                     {"security", node.Method.empty() ? "auto" : node.Method},
                     {"alterId", 0}};
    server["users"] = Document::array({std::move(user)});
    settings = {{"vnext", Document::array({std::move(server)})}};
  } else if (node.Proto == model::kTrojan) {
    server["password"] = node.Credential;
    if (!node.Flow.empty()) server["flow"] = node.Flow;
    settings = {{"servers", Document::array({std::move(server)})}};
  } else if (node.Proto == model::kShadowsocks) {
    // An empty method defaults to aes-256-gcm.
    server["method"] = node.Method.empty() ? "aes-256-gcm" : node.Method;
    server["password"] = node.Credential;
    settings = {{"servers", Document::array({std::move(server)})}};
  } else {
    // Any other protocol fails with an error whose text names the protocol's display name.
    return std::unexpected(UnsupportedProtocolError{node.Proto}.ToError());
  }

  auto stream = streamSettings(node);
  // A failure from streamSettings, such as a missing REALITY key, is returned unchanged.
  if (!stream) return std::unexpected(stream.error());
  return Document{
      {"tag", std::string(tag)},
      {"protocol", node.Proto},
      {"settings", std::move(settings)},
      {"streamSettings", std::move(*stream)},
  };
}

}  // namespace borvanek::engineconf
