// Pieces of the country package, exposed for its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace borvanek::country {

// One country reference in a name: the upper-case code and its position in code points.
struct mention {
  std::string code;
  std::size_t offset = 0;

  bool operator==(const mention&) const = default;
};

// The countries a name refers to, in order: its flags if it has any, else its keywords (by
// position), else its two-capital code words.
std::vector<mention> mentions(std::string_view name);

// The server's name without flags and without white space and separators at its ends, or its
// host when nothing is left.
std::string rawDisplayName(const model::ProxyNode& node);

}  // namespace borvanek::country
