// Helpers of the formatting package, exposed for its tests.
#pragma once

#include <string>
#include <string_view>

namespace borvanek::rufmt {

// x rounded to the given number of decimals, halves away from zero.
double roundTo(int decimals, double x);

// Inserts U+00A0 between groups of three characters, counted from the end; texts shorter than
// four characters stay as they are. The text is taken as plain digits (no sign handling).
std::string groupThousands(std::string_view digits);

}  // namespace borvanek::rufmt
