/*
 * Converts the model's proxy nodes, transport and security settings, subscription info, options
 * and app state to ordered JSON and reads them back. The writers emit keys in a fixed order and
 * drop many empty texts, false flags and zero integers. Every reader goes through a Reader over
 * one object. A missing or null key leaves a plain field as it was, and the first wrong type is
 * kept as the error. Nested objects are read by recursive calls whose status merges into the outer
 * Reader. Fields after an error are still read, so a failed read can leave the target partly
 * updated, except Options, which are replaced only on success.
 */
#include "model/json.h"

namespace borvanek::model {
namespace {

using nlohmann::json;

// Writers of the omit-when-empty rule.
void PutText(ordered_json& j, const char* key, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) j[key] = v;
}
void PutFlag(ordered_json& j, const char* key, bool v, bool omitEmpty) {
  if (!omitEmpty || v) j[key] = v;
}
void PutInt(ordered_json& j, const char* key, std::int64_t v, bool omitEmpty) {
  if (!omitEmpty || v != 0) j[key] = v;
}
// An absent list is written as null and an empty one as [], so the reader can tell them apart:
// null resets the optional list, while [] gives an empty list.
void PutList(ordered_json& j, const char* key, const OptionalList& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}

// A reader walks the keys of one object; the first wrong type is remembered and reported.
class Reader {
 public:
  // A null document counts as an empty object: every lookup then finds nothing and the targets
  // keep their values. Any other non-object fails at once.
  explicit Reader(const json& j) : j_(j) {
    if (!j.is_object() && !j.is_null()) error_ = "expected an object";
  }

  // JSON null is returned as nullptr just like a missing key, so plain fields treat null as
  // absent; IsNull lets the optional fields tell the two apart.
  const json* Find(const char* key) {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  bool IsNull(const char* key) const {
    if (!j_.is_object()) return false;
    auto it = j_.find(key);
    return it != j_.end() && it->is_null();
  }

  void Text(const char* key, std::string& out) {
    if (const json* v = Find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Wrong(key);
      }
    }
  }
  void Flag(const char* key, bool& out) {
    if (const json* v = Find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Wrong(key);
      }
    }
  }
  void Int(const char* key, std::int64_t& out) {
    if (const json* v = Find(key)) ReadInt(key, *v, out);
  }
  // Null clears the value, a missing key keeps it, and a wrong type records the error and keeps
  // the previous value.
  void OptInt(const char* key, std::optional<std::int64_t>& out) {
    if (IsNull(key)) out.reset();
    if (const json* v = Find(key)) {
      std::int64_t n = 0;
      if (ReadInt(key, *v, n)) out = n;
    }
  }
  // The value must be a string that parses as RFC 3339; a non-string or an unparseable string both
  // count as a wrong type.
  void OptTime(const char* key, std::optional<base::Time>& out) {
    if (IsNull(key)) out.reset();
    if (const json* v = Find(key)) {
      if (!v->is_string()) return Wrong(key);
      auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
      if (!t) return Wrong(key);
      out = *t;
    }
  }
  // The old contents move into the optional first, so a missing key or a wrong type puts them
  // back. A null key leaves an empty vector, because a plain vector cannot be absent.
  void List(const char* key, std::vector<std::string>& out) {
    OptionalList list = std::move(out);
    OptList(key, list);
    out = list ? std::move(*list) : std::vector<std::string>{};
  }
  // Null items become empty strings, so ["h2", null] reads as {"h2", ""}. Any other non-string
  // item, as in ["h2", 1], rejects the whole array and leaves out unchanged.
  void OptList(const char* key, OptionalList& out) {
    if (IsNull(key)) out.reset();
    if (const json* v = Find(key)) {
      if (!v->is_array()) return Wrong(key);
      std::vector<std::string> items;
      for (const json& item : *v) {
        if (item.is_null()) {
          items.emplace_back();
        } else if (item.is_string()) {
          items.push_back(item.get<std::string>());
        } else {
          return Wrong(key);
        }
      }
      out = std::move(items);
    }
  }
  template <class T>
  void Object(const char* key, T& out) {
    if (const json* v = Find(key)) Merge(FromJSON(*v, out));
  }
  // Only the first error survives, whether it comes from this reader or from a nested one.
  void Merge(const base::Status& s) {
    if (!s && error_.empty()) error_ = s.error().message;
  }

  base::Status Done() const {
    if (error_.empty()) return {};
    return base::Fail(error_);
  }

 private:
  // Only integer numbers are accepted. A float such as 1.5 is a wrong type rather than being
  // truncated, and an unsigned value above INT64_MAX, such as 9223372036854775808, is a wrong type
  // rather than being wrapped.
  bool ReadInt(const char* key, const json& v, std::int64_t& out) {
    if (v.is_number_integer() &&
        !(v.is_number_unsigned() &&
          v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      out = v.get<std::int64_t>();
      return true;
    }
    Wrong(key);
    return false;
  }
  void Wrong(const char* key) {
    if (error_.empty()) error_ = std::string("wrong type for \"") + key + "\"";
  }

  const json& j_;
  std::string error_;
};

}  // namespace

ordered_json ToJSON(const ProxyTransport& v) {
  ordered_json j = ordered_json::object();
  PutText(j, "network", v.Network, false);
  PutText(j, "path", v.Path, true);
  PutText(j, "host", v.Host, true);
  PutText(j, "serviceName", v.ServiceName, true);
  PutFlag(j, "grpcMultiMode", v.GRPCMultiMode, true);
  PutText(j, "grpcAuthority", v.GRPCAuthority, true);
  PutText(j, "xhttpMode", v.XHTTPMode, true);
  PutText(j, "xhttpExtra", v.XHTTPExtra, true);
  PutText(j, "headerType", v.HeaderType, true);
  PutText(j, "kcpSeed", v.KCPSeed, true);
  return j;
}

ordered_json ToJSON(const ProxySecurity& v) {
  ordered_json j = ordered_json::object();
  PutText(j, "kind", v.Kind, false);
  PutText(j, "serverName", v.ServerName, true);
  PutText(j, "fingerprint", v.Fingerprint, true);
  // ALPN is left out when empty. On reading, the List call turns a missing key back into the
  // existing list and a null into an empty one.
  if (!v.ALPN.empty()) j["alpn"] = v.ALPN;
  PutFlag(j, "allowInsecure", v.AllowInsecure, true);
  PutText(j, "publicKey", v.PublicKey, true);
  PutText(j, "shortId", v.ShortID, true);
  PutText(j, "spiderX", v.SpiderX, true);
  PutText(j, "echConfigList", v.ECHConfigList, true);
  return j;
}

// The nested transport and security objects are always written, even when only their network and
// kind keys remain.
ordered_json ToJSON(const ProxyNode& v) {
  ordered_json j = ordered_json::object();
  PutText(j, "id", v.ID, false);
  PutText(j, "name", v.Name, false);
  PutText(j, "proto", v.Proto, false);
  PutText(j, "host", v.Host, false);
  PutInt(j, "port", v.Port, false);
  PutText(j, "credential", v.Credential, false);
  PutText(j, "method", v.Method, true);
  PutText(j, "flow", v.Flow, true);
  PutText(j, "encryption", v.Encryption, true);
  j["transport"] = ToJSON(v.Transport);
  j["security"] = ToJSON(v.Security);
  return j;
}

ordered_json ToJSON(const SubscriptionInfo& v) {
  ordered_json j = ordered_json::object();
  PutText(j, "title", v.Title, true);
  // The optional counts and times are left out when unset rather than written as null, so a fresh
  // SubscriptionInfo reads them back as unset.
  if (v.UsedBytes) j["usedBytes"] = *v.UsedBytes;
  if (v.TotalBytes) j["totalBytes"] = *v.TotalBytes;
  if (v.ExpiresAt) j["expiresAt"] = base::FormatRFC3339(*v.ExpiresAt);
  PutText(j, "supportURL", v.SupportURL, true);
  PutInt(j, "updateIntervalHours", v.UpdateIntervalHours, true);
  return j;
}

ordered_json ToJSON(const Options& v) {
  ordered_json j = ordered_json::object();
  j["splitTunnelEnabled"] = v.SplitTunnelEnabled;
  j["russianSitesDirect"] = v.RussianSitesDirect;
  PutList(j, "excludedServices", v.ExcludedServices);
  PutList(j, "directDomains", v.DirectDomains);
  PutList(j, "proxyDomains", v.ProxyDomains);
  j["blockAds"] = v.BlockAds;
  j["mtu"] = v.MTU;
  j["logLevel"] = v.LogLevel;
  return j;
}

ordered_json ToJSON(const AppState& v) {
  ordered_json j = ordered_json::object();
  PutText(j, "subscriptionURL", v.SubscriptionURL, true);
  if (v.Subscription) j["subscription"] = ToJSON(*v.Subscription);
  ordered_json nodes = ordered_json::array();
  for (const ProxyNode& n : v.Nodes) nodes.push_back(ToJSON(n));
  j["nodes"] = std::move(nodes);
  PutText(j, "selectedNodeID", v.SelectedNodeID, true);
  j["autoSelect"] = v.AutoSelect;
  j["options"] = ToJSON(v.Options);
  if (v.LastUpdated) j["lastUpdated"] = base::FormatRFC3339(*v.LastUpdated);
  return j;
}

namespace {

base::Status ReadTransport(const json& j, ProxyTransport& v) {
  Reader r(j);
  r.Text("network", v.Network);
  r.Text("path", v.Path);
  r.Text("host", v.Host);
  r.Text("serviceName", v.ServiceName);
  r.Flag("grpcMultiMode", v.GRPCMultiMode);
  r.Text("grpcAuthority", v.GRPCAuthority);
  r.Text("xhttpMode", v.XHTTPMode);
  r.Text("xhttpExtra", v.XHTTPExtra);
  r.Text("headerType", v.HeaderType);
  r.Text("kcpSeed", v.KCPSeed);
  return r.Done();
}

base::Status ReadSecurity(const json& j, ProxySecurity& v) {
  Reader r(j);
  r.Text("kind", v.Kind);
  r.Text("serverName", v.ServerName);
  r.Text("fingerprint", v.Fingerprint);
  r.List("alpn", v.ALPN);
  r.Flag("allowInsecure", v.AllowInsecure);
  r.Text("publicKey", v.PublicKey);
  r.Text("shortId", v.ShortID);
  r.Text("spiderX", v.SpiderX);
  r.Text("echConfigList", v.ECHConfigList);
  return r.Done();
}

}  // namespace

base::Status FromJSON(const json& j, ProxyNode& v) {
  Reader r(j);
  r.Text("id", v.ID);
  r.Text("name", v.Name);
  r.Text("proto", v.Proto);
  r.Text("host", v.Host);
  r.Int("port", v.Port);
  r.Text("credential", v.Credential);
  r.Text("method", v.Method);
  r.Text("flow", v.Flow);
  r.Text("encryption", v.Encryption);
  // These are read into the existing sub-structures, so keys missing from them keep their old
  // values; a null transport or security leaves everything unchanged.
  if (const json* t = r.Find("transport")) r.Merge(ReadTransport(*t, v.Transport));
  if (const json* s = r.Find("security")) r.Merge(ReadSecurity(*s, v.Security));
  return r.Done();
}

base::Status FromJSON(const json& j, SubscriptionInfo& v) {
  Reader r(j);
  r.Text("title", v.Title);
  r.OptInt("usedBytes", v.UsedBytes);
  r.OptInt("totalBytes", v.TotalBytes);
  r.OptTime("expiresAt", v.ExpiresAt);
  r.Text("supportURL", v.SupportURL);
  r.Int("updateIntervalHours", v.UpdateIntervalHours);
  return r.Done();
}

base::Status FromJSON(const json& j, Options& v) {
  // Options always start again from the defaults, whatever the value held before.
  Options o = DefaultOptions();
  Reader r(j);
  r.Flag("splitTunnelEnabled", o.SplitTunnelEnabled);
  r.Flag("russianSitesDirect", o.RussianSitesDirect);
  r.OptList("excludedServices", o.ExcludedServices);
  r.OptList("directDomains", o.DirectDomains);
  r.OptList("proxyDomains", o.ProxyDomains);
  r.Flag("blockAds", o.BlockAds);
  r.Int("mtu", o.MTU);
  r.Text("logLevel", o.LogLevel);
  // On error v is left untouched, because o is assigned to it only after this check.
  if (auto s = r.Done(); !s) return s;
  // The fallbacks run after a successful read, so {"mtu":0} or a negative MTU gives 1500, and an
  // empty logLevel gives "warning".
  if (o.MTU <= 0) o.MTU = 1500;
  if (o.LogLevel.empty()) o.LogLevel = "warning";
  v = std::move(o);
  return {};
}

base::Status FromJSON(const json& j, AppState& v) {
  Reader r(j);
  r.Text("subscriptionURL", v.SubscriptionURL);
  if (r.IsNull("subscription")) v.Subscription.reset();
  if (const json* s = r.Find("subscription")) {
    // The existing info is the starting point, so keys missing from the JSON keep their old
    // values; a null subscription drops the whole info.
    SubscriptionInfo info = v.Subscription.value_or(SubscriptionInfo{});
    r.Merge(FromJSON(*s, info));
    v.Subscription = std::move(info);
  }
  if (r.IsNull("nodes")) v.Nodes.clear();
  if (const json* nodes = r.Find("nodes")) {
    if (!nodes->is_array()) {
      r.Merge(base::Fail("wrong type for \"nodes\""));
    } else {
      // Each node starts from a fresh ProxyNode, so nodes never merge with the old list. A node
      // with a wrong-typed field is still appended with its other fields, and the error is
      // recorded.
      std::vector<ProxyNode> list;
      for (const json& item : *nodes) {
        ProxyNode node;
        r.Merge(FromJSON(item, node));
        list.push_back(std::move(node));
      }
      v.Nodes = std::move(list);
    }
  }
  r.Text("selectedNodeID", v.SelectedNodeID);
  r.Flag("autoSelect", v.AutoSelect);
  // A null options value is passed on as null, which Reader accepts as an empty object, so the
  // options reset to DefaultOptions. A missing key keeps the current options.
  if (r.Find("options") || r.IsNull("options")) {
    const json* o = r.Find("options");
    r.Merge(FromJSON(o ? *o : json(nullptr), v.Options));
  }
  r.OptTime("lastUpdated", v.LastUpdated);
  return r.Done();
}

std::string Indented(const ordered_json& j) {
  // Output is indented by two spaces, and non-ASCII text is kept as it is. The replace handler
  // substitutes U+FFFD for invalid UTF-8 in strings instead of throwing during the dump.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace borvanek::model
