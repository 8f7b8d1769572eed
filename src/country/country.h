// Countries in server names, as providers write them (flag emoji, country and city names in
// Russian or English, two-letter codes), and their Russian names. Every operation is a pure
// function over read-only tables and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace borvanek::country {

// Where a server's traffic enters and leaves: two-letter upper-case codes. Exit is empty when
// the name mentions no country; Entry is empty unless the name names a second country.
struct RouteCodes {
  std::string Entry;
  std::string Exit;

  bool operator==(const RouteCodes&) const = default;
};

// The route a server name describes: "🇷🇺 → 🇩🇪" reads as from RU to DE, "🇩🇪 через 🇷🇺" as
// DE by way of RU; both give the entry RU and the exit DE.
RouteCodes Route(std::string_view name);

// The Russian name of a code in any letter case ("us" -> "США"), or the code in capitals when
// no table knows it.
std::string Name(std::string_view code);

// The title of a server in the list: the exit country's name, "entry → exit" for a route, or
// the server's own name cleaned of flags and separators when it names no country.
std::string DisplayName(const model::ProxyNode& node);

// The coming-soon countries that no server's exit covers, in their fixed order.
std::vector<std::string> Upcoming(const std::vector<model::ProxyNode>& nodes);

}  // namespace borvanek::country
