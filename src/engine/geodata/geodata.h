// Reader (and writer) of the geodata lists geoip.dat and geosite.dat: protocol-buffer messages,
// decoded by hand.
//
//   geoip:   list { 1: repeated entry { 1: code, 2: repeated range { 1: address bytes (4 or 16),
//                                                                    2: prefix length },
//                                        3: reverse match (refused) } }
//   geosite: list { 1: repeated entry { 1: code, 2: repeated domain { 1: kind, 2: value,
//                                        3: repeated attribute { 1: key, 2: true } } } }
//
// Codes are matched without regard to case: the files hold "RU", rules say "geoip:ru". The
// reader decodes only the entry asked for, so a lookup costs one pass over the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/config/address.h"

namespace borvanek::engine::geodata {

struct Domain {
  enum class Kind : std::uint8_t {
    kPlain = 0,   // keyword: the name contains the value
    kRegex = 1,   // regular expression (RE2)
    kDomain = 2,  // the value and its subdomains
    kFull = 3,    // exactly the value
  };
  Kind kind = Kind::kPlain;
  std::string value;
  std::vector<std::string> attributes;  // keys of the attributes set to true

  bool operator==(const Domain&) const = default;
};

struct IPEntry {
  std::string code;
  std::vector<config::Prefix> ranges;
};

struct SiteEntry {
  std::string code;
  std::vector<Domain> domains;
};

// The ranges of `code`. Fails when the file is malformed, has no such code, or marks the
// entry as a reverse match.
base::Result<std::vector<config::Prefix>> ReadGeoIP(std::span<const std::uint8_t> file,
                                                    std::string_view code);
// The domains of `code`; with `attribute` set, only those carrying it.
base::Result<std::vector<Domain>> ReadGeoSite(std::span<const std::uint8_t> file,
                                              std::string_view code,
                                              std::string_view attribute = {});
// The codes a file holds, in file order (either kind of file).
base::Result<std::vector<std::string>> Codes(std::span<const std::uint8_t> file);

// Writers, for the tests and tools.
std::vector<std::uint8_t> WriteGeoIP(const std::vector<IPEntry>& entries);
std::vector<std::uint8_t> WriteGeoSite(const std::vector<SiteEntry>& entries);

}  // namespace borvanek::engine::geodata
