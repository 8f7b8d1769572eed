// Deployment values of the configuration builder, fixed when the program is built.
#pragma once

#include <string_view>

// Set with -DBORVANEK_PROBE_URL=... when configuring the build.
#ifndef BORVANEK_PROBE_URL
#define BORVANEK_PROBE_URL "https://probe.example.com/generate_204"
#endif

namespace borvanek::engineconf {

// The observatory's connectivity check: an HTTPS address that answers 204 with an empty body.
inline constexpr std::string_view kProbeURL = BORVANEK_PROBE_URL;

}  // namespace borvanek::engineconf
