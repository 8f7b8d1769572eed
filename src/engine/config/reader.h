// The configuration loader's own toolkit, shared by the files that read one section each
// (config.cpp: top level and log; dns.cpp; inbound.cpp; outbound.cpp with the protocol
// settings; stream.cpp; routing.cpp; balancing.cpp: balancers and the observatory).
// Internal to engine/config: nothing outside the package includes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/config/config.h"

namespace borvanek::engine::config::internal {

using json = nlohmann::json;

// The loader throws this internally; Load() turns it into an error value.
struct LoadError {
  std::string text;
};

[[noreturn]] inline void Throw(const std::string& where, const std::string& what) {
  throw LoadError{where.empty() ? what : where + ": " + what};
}

inline std::string Q(std::string_view s) { return base::Quote(s); }

std::string TypeName(const json& j);

// A JSON object being read at a named place, with the set of keys it may hold.
class Obj {
 public:
  Obj(const json& j, std::string where) : j_(j), where_(std::move(where)) {
    if (!j_.is_object()) Throw(where_, "must be an object, not " + TypeName(j_));
  }

  const std::string& where() const { return where_; }
  std::string At(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }

  void Allow(std::initializer_list<std::string_view> keys) const {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
        Throw(where_, "unknown key " + Q(it.key()));
      }
    }
  }

  const json* Get(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end()) return nullptr;
    return &*it;
  }

  bool Has(std::string_view key) const { return Get(key) != nullptr; }

  const json& Need(std::string_view key) const {
    const json* v = Get(key);
    if (!v) Throw(where_, "missing " + Q(key));
    return *v;
  }

  std::string Str(std::string_view key, std::string fallback = {}) const {
    const json* v = Get(key);
    if (!v) return fallback;
    if (!v->is_string()) Throw(At(key), "must be a text, not " + TypeName(*v));
    return v->get<std::string>();
  }

  std::string NeedStr(std::string_view key) const {
    const json& v = Need(key);
    if (!v.is_string()) Throw(At(key), "must be a text, not " + TypeName(v));
    return v.get<std::string>();
  }

  bool Bool(std::string_view key, bool fallback = false) const {
    const json* v = Get(key);
    if (!v) return fallback;
    if (!v->is_boolean()) Throw(At(key), "must be true or false, not " + TypeName(*v));
    return v->get<bool>();
  }

  std::optional<std::int64_t> Int(std::string_view key) const {
    const json* v = Get(key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) Throw(At(key), "number out of range");
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -1e15 && d < 1e15) {
        return static_cast<std::int64_t>(d);
      }
    }
    Throw(At(key), "must be a whole number, not " + TypeName(*v));
  }

  // A list of texts; absent reads as empty.
  std::vector<std::string> StrList(std::string_view key) const {
    std::vector<std::string> out;
    const json* v = Get(key);
    if (!v) return out;
    if (!v->is_array()) Throw(At(key), "must be a list of texts, not " + TypeName(*v));
    for (std::size_t i = 0; i < v->size(); ++i) {
      const json& e = (*v)[i];
      if (!e.is_string()) {
        Throw(At(key) + "[" + std::to_string(i) + "]", "must be a text, not " + TypeName(e));
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  const json& List(std::string_view key) const {
    const json& v = Need(key);
    if (!v.is_array()) Throw(At(key), "must be a list, not " + TypeName(v));
    return v;
  }

 private:
  const json& j_;
  std::string where_;
};

std::string Index(const std::string& where, std::size_t i);
bool HasSpaceOrControl(std::string_view s);
std::uint16_t PortNumber(std::int64_t n, const std::string& where);

// One reader per section; each throws LoadError naming the place of the fault.
Log ReadLog(const Obj& o);
Dns ReadDns(const Obj& o);
Inbound ReadInbound(const json& j, const std::string& where);
Outbound ReadOutbound(const json& j, const std::string& index_where);
StreamSettings ReadStream(const Obj& o);
void ReadXhttpExtra(const Obj& e, XhttpSettings& x);
// Reads "routing" into c.routing; c's inbounds and outbounds are read already.
void ReadRouting(const Obj& r, Config& c, const std::set<std::string>& outboundTags);
Balancer ReadBalancer(const json& j, const std::string& where,
                      const std::vector<Outbound>& outbounds);
Observatory ReadObservatory(const Obj& o, const std::vector<Outbound>& outbounds);

}  // namespace borvanek::engine::config::internal
