/*
 * Parses the compiled-in JSON catalogue once into Service records, looks services up by ID, and
 * turns the user's Options into direct-routing rule lists. Rules puts the domains and ranges of
 * each excluded service first, then the user's own entries, each sent either to the range list or
 * through DomainRule, and deduplicates both lists. Normalize reduces typed text to a domain,
 * address or range using the same strict IPv4 parser and label rule that IPRange relies on.
 */
#include "bypass/bypass.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/embed.h"
#include "base/text.h"

BORVANEK_EMBED(borvanek_catalog, BORVANEK_CATALOG);

namespace borvanek::bypass {

namespace {

std::vector<Service> parseCatalog(std::string_view text) {
  // The document is fixed at build time and the tests read it whole; a broken one leaves the
  // catalogue empty rather than stopping the program.
  std::vector<Service> out;
  // With exceptions disabled, bad syntax yields a discarded value, which is not an array, so the
  // function returns an empty catalogue.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return out;
  try {
    for (const auto& j : doc) {
      Service s;
      // at() throws on a missing key and get throws on a wrong type; either lands in the catch
      // below, which empties the whole list so a half-read catalogue is never returned.
      s.ID = j.at("id").get<std::string>();
      s.Name = j.at("name").get<std::string>();
      s.Detail = j.at("detail").get<std::string>();
      s.Category = j.at("category").get<std::string>();
      s.Monogram = j.at("monogram").get<std::string>();
      s.Tint = j.at("tint").get<std::uint32_t>();
      s.Domains = j.at("domains").get<std::vector<std::string>>();
      s.IPRanges = j.at("ipRanges").get<std::vector<std::string>>();
      s.Aliases = j.at("aliases").get<std::vector<std::string>>();
      out.push_back(std::move(s));
    }
  } catch (const nlohmann::json::exception&) {
    out.clear();
  }
  return out;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Strict dotted decimal: four parts of 0 to 255, no leading zeros, nothing else.
std::optional<std::uint32_t> parseIPv4(std::string_view s) {
  std::uint32_t addr = 0;
  int parts = 0;
  for (std::string_view part : base::Split(s, ".")) {
    if (++parts > 4) return std::nullopt;
    // An empty part fails isDigits; the three-digit cap keeps v small before the 255 check, so
    // "999" is read as 999 and then refused.
    if (!isDigits(part) || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    unsigned v = 0;
    for (char c : part) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
    addr = (addr << 8) | v;
  }
  // Fewer than four parts, such as "1.2.3", end here.
  if (parts != 4) return std::nullopt;
  return addr;
}

std::string formatIPv4(std::uint32_t addr) {
  std::string out;
  // Octets are taken from the most significant one down, shift 24 to 0, and joined with dots.
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((addr >> shift) & 0xFF);
  }
  return out;
}

bool validLabel(std::string_view label) {
  // Only lower-case letters pass, so the text must be lowered first, as Normalize does; 63 is the
  // longest label accepted.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const std::vector<Service>& Services() {
  // A function-local static is built on the first call only; the embedded bytes have no
  // terminator, so the length comes from the pointer difference.
  static const std::vector<Service> services = parseCatalog(
      std::string_view(reinterpret_cast<const char*>(borvanek_catalog_begin),
                       static_cast<std::size_t>(borvanek_catalog_end - borvanek_catalog_begin)));
  return services;
}

const std::vector<std::pair<std::string, std::string>>& CategoryTitles() {
  static const std::vector<std::pair<std::string, std::string>> titles = {
      {"games", "Игры"},
      {"video", "Видео и стримы"},
      {"other", "Сервисы"},
  };
  return titles;
}

const Service* ServiceByID(std::string_view id) {
  for (const Service& s : Services()) {
    // Exact byte comparison with no trimming or case folding.
    if (s.ID == id) return &s;
  }
  return nullptr;
}

DirectRules Rules(const model::Options& options) {
  // Both lists stay empty when split tunnelling is off, whatever the options hold.
  if (!options.SplitTunnelEnabled) return {};
  std::vector<std::string> domains;
  std::vector<std::string> ranges;
  // Unknown IDs are skipped; a repeated ID adds the same entries again, which unique removes
  // below.
  for (const std::string& id : model::Items(options.ExcludedServices)) {
    const Service* s = ServiceByID(id);
    if (s == nullptr) continue;
    domains.insert(domains.end(), s->Domains.begin(), s->Domains.end());
    ranges.insert(ranges.end(), s->IPRanges.begin(), s->IPRanges.end());
  }
  for (const std::string& entry : model::Items(options.DirectDomains)) {
    if (auto range = IPRange(entry)) {
      ranges.push_back(std::move(*range));
    } else {
      domains.push_back(entry);
    }
  }
  // Prefixing comes before deduplication so "example.com" and "domain:example.com" collapse into
  // one rule.
  for (std::string& d : domains) d = DomainRule(d);
  // Service entries come first, so when a user entry repeats one, the service's position is the
  // one kept.
  return {unique(domains), unique(ranges)};
}

std::string DomainRule(std::string_view entry) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "domain:", "full:", "keyword:", "regexp:", "geosite:", "ext:"};
  // The match is case-sensitive: "Domain:x" does not match and gets "domain:" added in front.
  for (std::string_view p : kPrefixes) {
    if (entry.starts_with(p)) return std::string(entry);
  }
  return "domain:" + std::string(entry);
}

std::optional<std::string> IPRange(std::string_view text) {
  std::size_t slash = text.find('/');
  // With no slash, substr(0, npos) keeps the whole text.
  std::string_view address = text.substr(0, slash);
  auto addr = parseIPv4(address);
  if (!addr) return std::nullopt;
  if (slash == std::string_view::npos) return formatIPv4(*addr);
  std::string_view length = text.substr(slash + 1);
  if (!isDigits(length)) return std::nullopt;  // also rejects a second "/"
  unsigned bits = 0;
  for (char c : length) {
    bits = bits * 10 + static_cast<unsigned>(c - '0');
    // Checking inside the loop stops a long digit string from overflowing; "08" reads as 8.
    if (bits > 32) return std::nullopt;
  }
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return formatIPv4(*addr & mask) + "/" + std::to_string(bits);
}

std::optional<std::string> Normalize(std::string_view input) {
  // Trimming and lowering happen first, so every later result is lower case.
  std::string text = base::ToLower(base::TrimSpace(input));
  if (auto range = IPRange(text)) return range;
  if (std::size_t slash = text.find('/');
      slash != std::string::npos && IPRange(std::string_view(text).substr(0, slash))) {
    return std::nullopt;  // an address with a bad length is not a site
  }

  std::string_view s = text;
  if (std::size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    s.remove_prefix(scheme + 3);
  }
  s = s.substr(0, s.find_first_of("/?#"));
  // The last colon drops a port; in IPv6 text it leaves a fragment that later fails the label
  // rule.
  if (std::size_t colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  if (s.starts_with("*.")) s.remove_prefix(2);
  if (s.starts_with("www.")) s.remove_prefix(4);
  // Only one trailing dot goes; "example.com.." leaves an empty label and fails.
  if (s.ends_with('.')) s.remove_suffix(1);

  if (auto range = IPRange(s)) return range;
  std::vector<std::string_view> labels = base::Split(s, ".");
  if (labels.size() < 2) return std::nullopt;
  for (std::string_view label : labels) {
    if (!validLabel(label)) return std::nullopt;
  }
  if (isDigits(labels.back())) return std::nullopt;
  return std::string(s);
}

std::vector<std::string> unique(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  // The views point into list's strings, which stay alive and in place for the whole loop.
  std::unordered_set<std::string_view> seen;
  out.reserve(list.size());
  for (const std::string& item : list) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

}  // namespace borvanek::bypass
