/*
 * Compiles each routing rule once into hashed name sets and sorted, merged address ranges, then
 * answers routing questions with one first-match pass over the compiled rules. Create copies each
 * rule's plain conditions and expands geosite and geoip codes through caches that live for one
 * build. Impl::Evaluate walks the rules in order and reports a match, no match, or that addresses
 * are needed. Pick runs a pass with only what the metadata carries and returns nothing when the
 * domain strategy wants addresses. PickWithAddresses reruns with caller-supplied addresses and
 * never asks, and Route chains the two through a synchronous resolver.
 */
#include "engine/router/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/text.h"
#include "engine/geodata/geodata.h"

namespace borvanek::engine::router {
namespace {

using config::Address;

// Transparent hashing, together with std::equal_to<>, lets a StringSet be probed with a
// string_view, so Match's suffix walk needs no temporary std::string for each probe.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Host names of one rule: exact names, domain suffixes, keywords and regular expressions.
class DomainSet {
 public:
  void AddFull(std::string v) { full_.insert(std::move(v)); }
  void AddDomain(std::string v) { domains_.insert(std::move(v)); }
  void AddKeyword(std::string v) { keywords_.push_back(std::move(v)); }
  // Returns false when the pattern does not compile, so Create can name the rule. Errors are not
  // logged, and each expression is capped at 1 MiB (1 << 20) of memory.
  bool AddRegexp(const std::string& v) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(1 << 20);
    auto re = std::make_unique<RE2>(v, options);
    if (!re->ok()) return false;
    regexps_.push_back(std::move(re));
    return true;
  }

  // `name` is lower case, without a trailing dot.
  bool Match(std::string_view name) const {
    if (full_.contains(name)) return true;
    if (!domains_.empty()) {
      for (std::string_view rest = name;;) {
        if (domains_.contains(rest)) return true;
        auto dot = rest.find('.');
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
    }
    for (const std::string& k : keywords_) {
      if (name.find(k) != std::string_view::npos) return true;
    }
    for (const auto& re : regexps_) {
      // PartialMatch finds the pattern anywhere in the name unless the pattern itself is anchored
      // with ^ and $.
      if (RE2::PartialMatch(name, *re)) return true;
    }
    return false;
  }

 private:
  StringSet full_;
  StringSet domains_;
  std::vector<std::string> keywords_;
  std::vector<std::unique_ptr<RE2>> regexps_;
};

using U128 = unsigned __int128;

// Packs the 16 bytes most significant first, so numeric order is address order and the ranges can
// be compared and bisected.
U128 V6Value(const Address& a) {
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | a.bytes[i];
  return v;
}

// Sorted, merged, inclusive ranges searched by bisection.
template <class T>
class RangeSet {
 public:
  void Add(T first, T last) { ranges_.push_back({first, last}); }

  // Sorts by first address, then folds each range into the previous one when they overlap or
  // touch: [10,20] and [21,30] become [10,30], while [10,20] and [22,30] stay apart. When the
  // previous range already ends at the type's maximum, every later range lies inside it, and the
  // test also keeps the +1 from wrapping to 0. Must run after the last Add and before any
  // Contains.
  void Finish() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<T, T>> merged;
    for (const auto& r : ranges_) {
      if (!merged.empty() &&
          (merged.back().second == static_cast<T>(~T{0}) || r.first <= merged.back().second + 1)) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges_ = std::move(merged);
    ranges_.shrink_to_fit();
  }

  // Example with ranges [10,30] and [50,60]: v=55 lands past the end, steps back to [50,60] and is
  // inside; v=40 steps back to [10,30] and is above its end; v=5 is before the first range, so the
  // answer is false.
  bool Contains(T v) const {
    // The last range starting at or before v.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                               [](T value, const std::pair<T, T>& r) { return value < r.first; });
    if (it == ranges_.begin()) return false;
    --it;
    return v <= it->second;
  }

  bool Empty() const { return ranges_.empty(); }

 private:
  std::vector<std::pair<T, T>> ranges_;
};

class IPSet {
 public:
  void Add(const config::Prefix& p) {
    if (p.address.IsV4()) {
      std::uint32_t first = p.address.V4Value();
      std::uint32_t span = p.length == 0 ? ~0u : (p.length == 32 ? 0u : (~0u >> p.length));
      v4_.Add(first, first | span);
    } else {
      U128 first = V6Value(p.address);
      // The same host-bit span at 128 bits, with /0 and /128 special-cased for the same shift
      // limit.
      U128 span = p.length == 0 ? ~U128{0} : (p.length == 128 ? 0 : (~U128{0} >> p.length));
      v6_.Add(first, first | span);
    }
  }
  void Finish() {
    v4_.Finish();
    v6_.Finish();
  }
  bool Contains(const Address& a) const {
    return a.IsV4() ? v4_.Contains(a.V4Value()) : v6_.Contains(V6Value(a));
  }
  bool Empty() const { return v4_.Empty() && v6_.Empty(); }

 private:
  RangeSet<std::uint32_t> v4_;
  RangeSet<U128> v6_;
};

// Empty inboundTags or ports mean any. DomainSet cannot report whether it is empty, so hasDomains
// and hasIPs record whether the rule had such conditions at all.
struct CompiledRule {
  std::vector<std::string> inboundTags;
  std::vector<config::PortRange> ports;
  bool tcp = true;
  bool udp = true;
  bool hasDomains = false;
  DomainSet domains;
  bool hasIPs = false;
  IPSet ips;
  std::string outboundTag;
  std::string balancerTag;
};

std::string NormalizeName(std::string_view name) {
  std::string out = base::AsciiLower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

struct Router::Impl {
  config::DomainStrategy strategy = config::DomainStrategy::kAsIs;
  std::vector<CompiledRule> rules;
  std::string defaultOutbound;

  // What one pass over the rules found.
  enum class Outcome { kMatched, kNoMatch, kNeedAddresses };

  // Conditions are tried in order, and any failing one moves on to the next rule. With no
  // addresses, an address rule is skipped, except under IPOnDemand when asking is allowed. Then
  // the first rule whose other conditions all passed stops the pass with kNeedAddresses.
  Outcome Evaluate(const Metadata& meta, std::string_view name, std::span<const Address> addresses,
                   bool mayAsk, Decision& out) const {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const CompiledRule& r = rules[i];
      if (!r.inboundTags.empty() && std::find(r.inboundTags.begin(), r.inboundTags.end(),
                                              meta.inboundTag) == r.inboundTags.end()) {
        continue;
      }
      if (!(meta.network == Network::kTcp ? r.tcp : r.udp)) continue;
      if (!r.ports.empty() &&
          std::none_of(r.ports.begin(), r.ports.end(), [&](const config::PortRange& p) {
            return meta.port >= p.first && meta.port <= p.last;
          })) {
        continue;
      }
      // A rule with name conditions never matches a connection that has no name.
      if (r.hasDomains && (name.empty() || !r.domains.Match(name))) continue;
      if (r.hasIPs) {
        if (addresses.empty()) {
          // IPOnDemand: an address rule is reached for a connection known only by name.
          if (mayAsk && !name.empty() && strategy == config::DomainStrategy::kIPOnDemand) {
            return Outcome::kNeedAddresses;
          }
          continue;
        }
        if (std::none_of(addresses.begin(), addresses.end(),
                         [&](const Address& a) { return r.ips.Contains(a); })) {
          continue;
        }
      }
      out.outboundTag = r.outboundTag;
      out.balancerTag = r.balancerTag;
      out.rule = static_cast<int>(i);
      return Outcome::kMatched;
    }
    return Outcome::kNoMatch;
  }

  // Carries no balancer and rule -1. The tag stays empty when the config had no outbounds.
  Decision Default() const { return Decision{defaultOutbound, "", -1}; }
};

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

// Fails on the first bad rule, and every error is prefixed "routing.rules[i]: ". The caches key
// geoip by code and geosite by code and attribute, so a list named by several rules is read once.
base::Result<Router> Router::Create(const config::Config& config, GeoFiles files) {
  auto impl = std::make_unique<Impl>();
  impl->strategy = config.routing.domainStrategy;
  if (!config.outbounds.empty()) impl->defaultOutbound = config.outbounds.front().tag;

  // Each code is decoded once, however many rules name it.
  std::map<std::string, std::vector<config::Prefix>> geoip;
  std::map<std::pair<std::string, std::string>, std::vector<geodata::Domain>> geosite;

  for (std::size_t i = 0; i < config.routing.rules.size(); ++i) {
    const config::Rule& src = config.routing.rules[i];
    std::string where = "routing.rules[" + std::to_string(i) + "]: ";
    CompiledRule r;
    r.inboundTags = src.inboundTags;
    r.ports = src.ports;
    r.tcp = src.tcp;
    r.udp = src.udp;
    r.outboundTag = src.outboundTag;
    r.balancerTag = src.balancerTag;
    r.hasDomains = !src.domains.empty();
    for (const config::DomainMatcher& m : src.domains) {
      switch (m.kind) {
        case config::DomainMatcher::Kind::kFull:
          r.domains.AddFull(m.value);
          break;
        case config::DomainMatcher::Kind::kDomain:
          r.domains.AddDomain(m.value);
          break;
        case config::DomainMatcher::Kind::kKeyword:
          r.domains.AddKeyword(m.value);
          break;
        case config::DomainMatcher::Kind::kRegexp:
          if (!r.domains.AddRegexp(m.value)) {
            return base::Fail(where + "bad regular expression " + base::Quote(m.value));
          }
          break;
        case config::DomainMatcher::Kind::kGeosite: {
          auto key = std::make_pair(m.value, m.attribute);
          auto it = geosite.find(key);
          if (it == geosite.end()) {
            auto list = geodata::ReadGeoSite(files.geosite, m.value, m.attribute);
            if (!list) return base::Fail(where + list.error().message);
            it = geosite.emplace(key, std::move(*list)).first;
          }
          for (const geodata::Domain& d : it->second) {
            // Regular expressions are kept verbatim, since lower-casing would change what they
            // match. Other kinds are normalized the way Pick normalizes query names, so the
            // lookups compare like with like.
            std::string value =
                d.kind == geodata::Domain::Kind::kRegex ? d.value : NormalizeName(d.value);
            switch (d.kind) {
              case geodata::Domain::Kind::kFull:
                r.domains.AddFull(value);
                break;
              case geodata::Domain::Kind::kDomain:
                r.domains.AddDomain(value);
                break;
              case geodata::Domain::Kind::kPlain:
                r.domains.AddKeyword(value);
                break;
              case geodata::Domain::Kind::kRegex:
                if (!r.domains.AddRegexp(value)) {
                  return base::Fail(where + "geosite:" + m.value +
                                    " holds a bad regular expression " + base::Quote(value));
                }
                break;
            }
          }
          break;
        }
      }
    }
    r.hasIPs = !src.ips.empty();
    for (const config::IPMatcher& m : src.ips) {
      if (m.prefix) {
        r.ips.Add(*m.prefix);
        continue;
      }
      auto it = geoip.find(m.geoip);
      if (it == geoip.end()) {
        auto list = geodata::ReadGeoIP(files.geoip, m.geoip);
        if (!list) return base::Fail(where + list.error().message);
        it = geoip.emplace(m.geoip, std::move(*list)).first;
      }
      for (const config::Prefix& p : it->second) r.ips.Add(p);
    }
    // Sorting and merging must happen before any lookup. DomainSet needs no such step.
    r.ips.Finish();
    impl->rules.push_back(std::move(r));
  }
  return Router(std::move(impl));
}

// Asking is possible only for a connection with a name and no address. A pass that matches nothing
// then returns nothing under IPIfNonMatch, leaving the caller to resolve and call
// PickWithAddresses.
std::optional<Decision> Router::Pick(const Metadata& meta) const {
  std::string name = NormalizeName(meta.domain);
  std::span<const Address> addresses;
  if (meta.ip) addresses = {&*meta.ip, 1};
  Decision d;
  bool mayAsk = !meta.ip && !name.empty();
  switch (impl_->Evaluate(meta, name, addresses, mayAsk, d)) {
    case Impl::Outcome::kMatched:
      return d;
    case Impl::Outcome::kNeedAddresses:
      return std::nullopt;
    case Impl::Outcome::kNoMatch:
      break;
  }
  if (mayAsk && impl_->strategy == config::DomainStrategy::kIPIfNonMatch) return std::nullopt;
  return impl_->Default();
}

// Passes false for asking, so the result is always a decision. An empty address list skips every
// address rule, which usually ends at the default.
Decision Router::PickWithAddresses(const Metadata& meta,
                                   std::span<const config::Address> addresses) const {
  std::string name = NormalizeName(meta.domain);
  Decision d;
  if (impl_->Evaluate(meta, name, addresses, false, d) == Impl::Outcome::kMatched) return d;
  return impl_->Default();
}

// An empty resolver function counts as a name that resolves to nothing. The resolver gets
// meta.domain as given, not normalized.
Decision Router::Route(const Metadata& meta, const Resolver& resolve) const {
  if (auto d = Pick(meta)) return *d;
  std::vector<config::Address> addresses;
  if (resolve) addresses = resolve(meta.domain);
  return PickWithAddresses(meta, addresses);
}

}  // namespace borvanek::engine::router
