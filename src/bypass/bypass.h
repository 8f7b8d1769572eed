// The catalogue of services that can bypass the tunnel, the direct rules built from the user's
// exclusions, and the check that turns what the user typed into a site or an address range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.h"

namespace borvanek::bypass {

// One catalogue entry; fields carry the catalogue document's keys.
struct Service {
  std::string ID;          // "id": what ExcludedServices hold
  std::string Name;        // "name"
  std::string Detail;      // "detail": one Russian line on what is excluded
  std::string Category;    // "category": "games", "video" or "other"
  std::string Monogram;    // "monogram": badge letters
  std::uint32_t Tint = 0;  // "tint": badge colour 0xRRGGBB
  // "domains": a bare domain covers its subdomains; "full:" entries are exact host names.
  std::vector<std::string> Domains;
  std::vector<std::string> IPRanges;  // "ipRanges": IPv4 CIDR, handed to the engine as they are
  std::vector<std::string> Aliases;   // "aliases": extra search words

  bool operator==(const Service&) const = default;
};

// The whole catalogue in document order, read once from the compiled-in document.
const std::vector<Service>& Services();

// Category keys with their Russian titles, in display order: games, video, other.
const std::vector<std::pair<std::string, std::string>>& CategoryTitles();

// The first service whose ID equals id exactly, or null when none does.
const Service* ServiceByID(std::string_view id);

// Domain rules and IPv4 ranges whose traffic is sent direct; both empty when split tunnelling
// is off.
struct DirectRules {
  std::vector<std::string> Domains;
  std::vector<std::string> Ranges;

  bool operator==(const DirectRules&) const = default;
};
DirectRules Rules(const model::Options& options);

// entry unchanged when it already carries an engine rule prefix, else "domain:" + entry.
std::string DomainRule(std::string_view entry);

// A strict IPv4 address, or an address with a prefix length of 0 to 32; the range comes back
// with its host bits cleared. Nothing for any other text.
std::optional<std::string> IPRange(std::string_view text);

// What the user typed as a site, reduced to a lower-case domain, an IPv4 address or a range;
// nothing when it cannot be a site.
std::optional<std::string> Normalize(std::string_view input);

// The list without repeats, first occurrences kept in order.
std::vector<std::string> unique(const std::vector<std::string>& list);

}  // namespace borvanek::bypass
