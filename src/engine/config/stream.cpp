// "streamSettings": the transport and the security layer of a proxy outbound.
#include <charconv>
#include <cstring>

#include "engine/config/reader.h"

namespace borvanek::engine::config::internal {
namespace {

// Shared by the ws and httpupgrade settings. Both keys are optional and read as empty, but any
// space or control byte in them is refused.
void ReadPathHost(const Obj& o, WsSettings& out) {
  o.Allow({"path", "host"});
  out.path = o.Str("path");
  out.host = o.Str("host");
  if (HasSpaceOrControl(out.path)) Throw(o.At("path"), "holds spaces or control characters");
  if (HasSpaceOrControl(out.host)) Throw(o.At("host"), "holds spaces or control characters");
}

// Exact, case-sensitive match, so "Chrome" is unknown; callers skip this test for an empty
// fingerprint.
bool KnownFingerprint(std::string_view f) {
  static constexpr std::string_view kKnown[] = {
      "chrome", "firefox", "safari", "ios",        "android",          "edge",
      "360",    "qq",      "random", "randomized", "randomizednoalpn",
  };
  return std::find(std::begin(kKnown), std::end(kKnown), f) != std::end(kKnown);
}

// Accepts the standard and the URL-safe Base64 alphabets, even mixed in one text, with padding
// optional. Six bits enter acc per character, and a byte leaves each time eight are held, with the
// used bits masked off. For example, 43 characters give 258 bits: 32 bytes, plus 2 bits that are
// dropped.
std::optional<std::vector<std::uint8_t>> DecodeBase64Any(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != '='; ++i) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // After the first '=', only '=' may follow, in any count, so "ab=c" gives nullopt.
  for (; i < s.size(); ++i) {
    if (s[i] != '=') return std::nullopt;
  }
  return out;
}

// A range as the reference reads it: a whole number n (n-n) or a text "a-b" or "a"; the ends
// are put in order.
Range ReadRange(const Obj& o, std::string_view key) {
  // An absent key returns a default Range. The callers below test the upper end against 0 to tell
  // whether a value was given.
  Range r;
  const json* v = o.Get(key);
  if (!v) return r;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    auto num = [&](std::string_view t, std::int32_t& out) {
      // The whole piece must be consumed: an optional leading minus and digits only, so "+5", " 5"
      // and "" are refused.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      return ec == std::errc() && p == t.data() + t.size() && !t.empty();
    };
    // The dash search starts at index 1, so a leading minus is a sign. "-5" reads -5 to -5,
    // "-5-10" reads -5 to 10, and "20-10" is put in order as 10 to 20.
    size_t dash = s.find('-', 1);
    bool ok = dash == std::string::npos ? num(s, r.from) && num(s, r.to)
                                        : num(std::string_view(s).substr(0, dash), r.from) &&
                                              num(std::string_view(s).substr(dash + 1), r.to);
    if (!ok) Throw(o.At(key), "must be a whole number or a range such as \"10-20\"");
  } else {
    // Any non-text value goes through Int, which throws for booleans, objects or fractions. Int
    // returns nullopt only for an absent key, and that case returned above.
    auto n = o.Int(key);
    if (*n < INT32_MIN || *n > INT32_MAX) Throw(o.At(key), "number out of range");
    r.from = r.to = static_cast<std::int32_t>(*n);
  }
  if (r.from > r.to) std::swap(r.from, r.to);
  return r;
}

}  // namespace

// "extra" of "xhttpSettings": the keys the reference client acts on. Keys that only a server
// reads are accepted and have no effect here; keys that would change the requests in ways
// this client does not build are refused by name, so a start fails instead of every
// connection being turned away.
void ReadXhttpExtra(const Obj& e, XhttpSettings& x) {
  // Each key passes when it is absent, null, false or an empty text, or when it holds one of the
  // default values tested below. A number (even 0), true or any other text is refused by name.
  for (std::string_view key :
       {"xPaddingObfsMode", "xPaddingKey", "xPaddingHeader", "xPaddingPlacement", "xPaddingMethod",
        "uplinkHTTPMethod", "sessionPlacement", "sessionKey", "seqPlacement", "seqKey",
        "uplinkDataPlacement", "uplinkDataKey", "uplinkChunkSize"}) {
    const json* v = e.Get(key);
    if (!v || v->is_null() || (v->is_boolean() && !v->get<bool>()) ||
        (v->is_string() && v->get<std::string>().empty()))
      continue;
    // The values that mean the same as leaving the key out.
    if (v->is_string()) {
      std::string s = v->get<std::string>();
      // Only "POST" has a lowercase twin; other values must match exactly, so "Body" is refused
      // for uplinkDataPlacement.
      if ((key == "xPaddingPlacement" && s == "queryInHeader") ||
          (key == "xPaddingMethod" && s == "repeat-x") ||
          (key == "uplinkHTTPMethod" && (s == "POST" || s == "post")) ||
          ((key == "sessionPlacement" || key == "seqPlacement") && s == "path") ||
          (key == "uplinkDataPlacement" && (s == "body" || s == "auto")))
        continue;
    }
    Throw(e.At(key), "is not supported by this engine's XHTTP client");
  }
  // "Host" in any case is refused, since the host comes from the "host" key. Names must be HTTP
  // tokens: no space, control, non-ASCII or separator byte. Values must be texts and may hold tabs
  // but no other control byte. Names are stored lowercased in the object's iteration order, which
  // nlohmann::json keeps sorted, so "X-A" and "x-a" both end up as "x-a".
  if (const json* h = e.Get("headers"); h && !h->is_null()) {
    Obj headers(*h, e.At("headers"));
    for (auto it = h->begin(); it != h->end(); ++it) {
      const std::string& name = it.key();
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "host") Throw(headers.At(name), "cannot be set here (use \"host\")");
      if (name.empty() || std::any_of(name.begin(), name.end(), [](unsigned char c) {
            return c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c);
          }))
        Throw(headers.At(name), "is not a valid header name");
      std::string value = headers.NeedStr(name);
      if (std::any_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }))
        Throw(headers.At(name), "holds a control character");
      x.headers.emplace_back(lower, value);
    }
  }
  // A zero upper end leaves the default in place. A given value must start above 0, so "100-1000"
  // is kept while "0-100" is refused.
  if (Range r = ReadRange(e, "xPaddingBytes"); r.to != 0) {
    if (r.from <= 0) Throw(e.At("xPaddingBytes"), "cannot be disabled (must be above 0)");
    x.xPaddingBytes = r;
  }
  // Null reads as false; the null test is needed because Bool would refuse a null.
  x.noGRPCHeader =
      e.Has("noGRPCHeader") && !e.Get("noGRPCHeader")->is_null() && e.Bool("noGRPCHeader");
  if (Range r = ReadRange(e, "scMaxEachPostBytes"); r.to != 0) {
    if (r.from <= 0) Throw(e.At("scMaxEachPostBytes"), "must be above 0");
    x.scMaxEachPostBytes = r;
  }
  // Unlike the two ranges above, an interval may start at 0.
  if (Range r = ReadRange(e, "scMinPostsIntervalMs"); r.to != 0) {
    if (r.from < 0) Throw(e.At("scMinPostsIntervalMs"), "cannot be negative");
    x.scMinPostsIntervalMs = r;
  }
  // Server-side keys: read for their form only.
  ReadRange(e, "scStreamUpServerSecs");
  for (std::string_view key : {"scMaxBufferedPosts", "serverMaxHeaderBytes"}) e.Int(key);
  if (e.Has("noSSEHeader") && !e.Get("noSSEHeader")->is_null()) e.Bool("noSSEHeader");

  XmuxSettings& m = x.xmux;
  if (const json* xm = e.Get("xmux"); xm && !xm->is_null()) {
    // A positive upper end on both maxConnections and maxConcurrency is refused; an absent key in
    // here reads as a default Range.
    Obj o(*xm, e.At("xmux"));
    m.maxConcurrency = ReadRange(o, "maxConcurrency");
    m.maxConnections = ReadRange(o, "maxConnections");
    m.cMaxReuseTimes = ReadRange(o, "cMaxReuseTimes");
    m.hMaxRequestTimes = ReadRange(o, "hMaxRequestTimes");
    m.hMaxReusableSecs = ReadRange(o, "hMaxReusableSecs");
    m.hKeepAlivePeriod = o.Int("hKeepAlivePeriod").value_or(0);
    if (m.maxConnections.to > 0 && m.maxConcurrency.to > 0)
      Throw(o.where(), "\"maxConnections\" cannot be given together with \"maxConcurrency\"");
  }
  // Defaults apply only while all six values are still zero. An xmux holding only
  // "hKeepAlivePeriod": 30 gets no defaults, and its maxConcurrency stays 0 to 0.
  auto zero = [](const Range& r) { return r.from == 0 && r.to == 0; };
  if (zero(m.maxConcurrency) && zero(m.maxConnections) && zero(m.cMaxReuseTimes) &&
      zero(m.hMaxRequestTimes) && zero(m.hMaxReusableSecs) && m.hKeepAlivePeriod == 0) {
    // What the reference client uses when nothing is said.
    m.maxConcurrency = {1, 1};
    m.hMaxRequestTimes = {600, 900};
    m.hMaxReusableSecs = {1800, 3000};
  }

  // Null reads as absent. The address must be non-empty and free of spaces, and the port must be a
  // whole number from 1 to 65535.
  if (const json* d = e.Get("downloadSettings"); d && !d->is_null()) {
    Obj o(*d, e.At("downloadSettings"));
    auto down = std::make_shared<XhttpDownload>();
    down->address = o.NeedStr("address");
    if (down->address.empty() || HasSpaceOrControl(down->address))
      Throw(o.At("address"), "must be a host name or address");
    auto port = o.Int("port");
    if (!port) Throw(o.where(), "missing \"port\"");
    down->port = PortNumber(*port, o.At("port"));
    // The object is copied without address and port because ReadStream refuses unknown keys. The
    // rest is read as a full stream block, so leaving out "network" yields raw and is refused
    // below. Obj keeps a reference, and the local copy outlives that call.
    json rest = *d;
    rest.erase("address");
    rest.erase("port");
    down->stream = ReadStream(Obj(rest, o.where()));
    if (down->stream.network != Network::kXhttp)
      Throw(o.where(), "must use the transport \"xhttp\"");
    x.download = std::move(down);
  }
}

StreamSettings ReadStream(const Obj& o) {
  o.Allow({"network", "security", "rawSettings", "tcpSettings", "wsSettings", "httpupgradeSettings",
           "grpcSettings", "xhttpSettings", "kcpSettings", "tlsSettings", "realitySettings"});
  StreamSettings st;
  std::string network = o.Str("network", "raw");
  std::string settingsKey;
  // "tcp" and an empty text alias raw, and "mkcp" aliases kcp. For raw the block key is
  // tcpSettings when that is given, otherwise rawSettings, so if both are given the loop below
  // refuses rawSettings.
  if (network == "raw" || network == "tcp" || network.empty()) {
    st.network = Network::kRaw;
    settingsKey = o.Has("tcpSettings") ? "tcpSettings" : "rawSettings";
  } else if (network == "ws") {
    st.network = Network::kWs;
    settingsKey = "wsSettings";
  } else if (network == "httpupgrade") {
    st.network = Network::kHttpUpgrade;
    settingsKey = "httpupgradeSettings";
  } else if (network == "grpc") {
    st.network = Network::kGrpc;
    settingsKey = "grpcSettings";
  } else if (network == "xhttp") {
    st.network = Network::kXhttp;
    settingsKey = "xhttpSettings";
  } else if (network == "kcp" || network == "mkcp") {
    st.network = Network::kKcp;
    settingsKey = "kcpSettings";
  } else {
    Throw(o.At("network"), "unknown transport " + Q(network));
  }
  // Every settings block other than the chosen one is refused, so wsSettings with network "grpc"
  // stops the load.
  for (std::string_view key : {"rawSettings", "tcpSettings", "wsSettings", "httpupgradeSettings",
                               "grpcSettings", "xhttpSettings", "kcpSettings"}) {
    if (o.Has(key) && key != settingsKey) {
      Throw(o.At(key), "does not belong to the transport " + Q(network));
    }
  }
  // A missing settings block leaves that transport's defaults untouched.
  if (const json* s = o.Get(settingsKey)) {
    Obj t(*s, o.At(settingsKey));
    switch (st.network) {
      case Network::kRaw: {
        // The header type defaults to "none". "request" needs "http", and inside it only
        // headers.Host is read: a list of texts that may hold spaces but no control byte.
        t.Allow({"header"});
        if (const json* h = t.Get("header")) {
          Obj header(*h, t.At("header"));
          header.Allow({"type", "request"});
          std::string type = header.Str("type", "none");
          if (type == "http") {
            st.raw.httpHeader = true;
          } else if (type != "none") {
            Throw(header.At("type"), "unknown header type " + Q(type));
          }
          if (const json* r = header.Get("request")) {
            if (!st.raw.httpHeader) Throw(header.At("request"), "needs the header type \"http\"");
            Obj request(*r, header.At("request"));
            request.Allow({"headers"});
            if (const json* hs = request.Get("headers")) {
              Obj headers(*hs, request.At("headers"));
              headers.Allow({"Host"});
              st.raw.hostHeaders = headers.StrList("Host");
              for (const std::string& host : st.raw.hostHeaders) {
                if (std::any_of(host.begin(), host.end(),
                                [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
                  Throw(headers.At("Host"), "holds a control character");
                }
              }
            }
          }
        }
        break;
      }
      case Network::kWs:
        ReadPathHost(t, st.ws);
        break;
      case Network::kHttpUpgrade:
        ReadPathHost(t, st.httpUpgrade);
        break;
      case Network::kGrpc:
        // gRPC values are taken as given, with no test of their content.
        t.Allow({"serviceName", "multiMode", "authority"});
        st.grpc.serviceName = t.Str("serviceName");
        st.grpc.multiMode = t.Bool("multiMode");
        st.grpc.authority = t.Str("authority");
        break;
      case Network::kXhttp: {
        t.Allow({"path", "host", "mode", "extra"});
        st.xhttp.path = t.Str("path");
        st.xhttp.host = t.Str("host");
        st.xhttp.mode = t.Str("mode");
        // An empty mode is allowed alongside the four named ones.
        if (!st.xhttp.mode.empty() && st.xhttp.mode != "auto" && st.xhttp.mode != "packet-up" &&
            st.xhttp.mode != "stream-up" && st.xhttp.mode != "stream-one") {
          Throw(t.At("mode"), "unknown mode " + Q(st.xhttp.mode));
        }
        // The object is kept verbatim as text in extraJson before it is read. When "extra" is
        // absent, ReadXhttpExtra still runs on an empty object so that its xmux defaults are set;
        // the temporary object lives until that call returns.
        if (const json* extra = t.Get("extra")) {
          if (!extra->is_object()) Throw(t.At("extra"), "must be an object");
          st.xhttp.extraJson = extra->dump();
          ReadXhttpExtra(Obj(*extra, t.At("extra")), st.xhttp);
        } else {
          ReadXhttpExtra(Obj(json::object(), t.At("extra")), st.xhttp);
        }
        break;
      }
      case Network::kKcp: {
        t.Allow({"seed", "header", "mtu", "tti", "uplinkCapacity", "downlinkCapacity", "congestion",
                 "readBufferSize", "writeBufferSize"});
        st.kcp.seed = t.Str("seed");
        // Each number is range-checked and stored only when given, so a missing key leaves the
        // field's default. "mtu": 1500 gives "must be from 576 to 1460".
        auto number = [&](std::string_view key, std::uint32_t& into, std::int64_t low,
                          std::int64_t high) {
          auto v = t.Int(key);
          if (!v) return;
          if (*v < low || *v > high) {
            Throw(t.At(key), "must be from " + std::to_string(low) + " to " + std::to_string(high));
          }
          into = static_cast<std::uint32_t>(*v);
        };
        number("mtu", st.kcp.mtu, 576, 1460);
        number("tti", st.kcp.tti, 10, 100);
        number("uplinkCapacity", st.kcp.uplinkCapacity, 0, 4096);
        number("downlinkCapacity", st.kcp.downlinkCapacity, 0, 4096);
        number("readBufferSize", st.kcp.readBufferSize, 1, 1024);
        number("writeBufferSize", st.kcp.writeBufferSize, 1, 1024);
        st.kcp.congestion = t.Bool("congestion");
        if (const json* h = t.Get("header")) {
          Obj header(*h, t.At("header"));
          header.Allow({"type"});
          st.kcp.headerType = header.Str("type");
          static constexpr std::string_view kTypes[] = {"none", "srtp",      "utp", "wechat-video",
                                                        "dtls", "wireguard", "dns"};
          // An empty header type passes; any other must be in the list, matched case-sensitively.
          if (!st.kcp.headerType.empty() && std::find(std::begin(kTypes), std::end(kTypes),
                                                      st.kcp.headerType) == std::end(kTypes)) {
            Throw(header.At("type"), "unknown header type " + Q(st.kcp.headerType));
          }
        }
        break;
      }
    }
  }

  // A missing or empty security reads as none. A tlsSettings or realitySettings block that does
  // not match the chosen security is refused rather than ignored.
  std::string security = o.Str("security", "none");
  if (security == "none" || security.empty()) {
    st.security = Security::kNone;
  } else if (security == "tls") {
    st.security = Security::kTls;
  } else if (security == "reality") {
    st.security = Security::kReality;
  } else {
    Throw(o.At("security"), "unknown security " + Q(security) + " (expected none, tls or reality)");
  }
  if (o.Has("tlsSettings") && st.security != Security::kTls) {
    Throw(o.At("tlsSettings"), "given but the security is " + Q(security));
  }
  if (o.Has("realitySettings") && st.security != Security::kReality) {
    Throw(o.At("realitySettings"), "given but the security is " + Q(security));
  }
  // tlsSettings is optional, while realitySettings is required below.
  if (st.security == Security::kTls) {
    if (const json* s = o.Get("tlsSettings")) {
      Obj t(*s, o.At("tlsSettings"));
      t.Allow({"serverName", "alpn", "fingerprint", "allowInsecure", "echConfigList"});
      st.tls.serverName = t.Str("serverName");
      st.tls.alpn = t.StrList("alpn");
      for (const std::string& a : st.tls.alpn) {
        // Each ALPN name must fit TLS's one-byte length prefix, so 1 to 255 bytes.
        if (a.empty() || a.size() > 255) Throw(t.At("alpn"), "holds an empty or too long entry");
      }
      st.tls.fingerprint = t.Str("fingerprint");
      if (!st.tls.fingerprint.empty() && !KnownFingerprint(st.tls.fingerprint)) {
        Throw(t.At("fingerprint"), "unknown fingerprint " + Q(st.tls.fingerprint));
      }
      st.tls.allowInsecure = t.Bool("allowInsecure");
      st.tls.echConfigList = t.Str("echConfigList");
    }
  } else if (st.security == Security::kReality) {
    const json* s = o.Get("realitySettings");
    if (!s) Throw(o.where(), "missing \"realitySettings\"");
    Obj r(*s, o.At("realitySettings"));
    r.Allow({"publicKey", "serverName", "fingerprint", "shortId", "spiderX"});
    std::string key = r.NeedStr("publicKey");
    // The key must decode to exactly 32 bytes: 43 Base64 characters, with or without trailing '='.
    auto bytes = DecodeBase64Any(key);
    if (!bytes || bytes->size() != 32) {
      Throw(r.At("publicKey"), "is not a 32-byte X25519 key in Base64");
    }
    std::copy(bytes->begin(), bytes->end(), st.reality.publicKey.begin());
    st.reality.serverName = r.Str("serverName");
    st.reality.fingerprint = r.Str("fingerprint");
    if (!st.reality.fingerprint.empty() && !KnownFingerprint(st.reality.fingerprint)) {
      Throw(r.At("fingerprint"), "unknown fingerprint " + Q(st.reality.fingerprint));
    }
    std::string shortId = r.Str("shortId");
    // Each pair of hex digits becomes one byte, so "a1B2" gives 0xa1 and 0xb2, and an empty text
    // gives an empty shortId. Both digits of each pair must be consumed, so "0g" fails.
    if (shortId.size() > 16 || shortId.size() % 2 != 0) {
      Throw(r.At("shortId"), "must be up to 16 hexadecimal digits, an even number of them");
    }
    for (std::size_t i = 0; i < shortId.size(); i += 2) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(shortId.data() + i, shortId.data() + i + 2, v, 16);
      if (ec != std::errc() || p != shortId.data() + i + 2) {
        Throw(r.At("shortId"), "must be up to 16 hexadecimal digits, an even number of them");
      }
      st.reality.shortId.push_back(static_cast<std::uint8_t>(v));
    }
    // spiderX is taken as given.
    st.reality.spiderX = r.Str("spiderX");
  }
  return st;
}

}  // namespace borvanek::engine::config::internal
