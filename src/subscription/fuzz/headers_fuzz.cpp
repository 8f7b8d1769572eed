// Response headers come from the subscription server: no value may crash the reader, and the
// plan it reads keeps its promises (positive totals and intervals, kept support links are
// http(s) links, the record survives the state file).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "model/json.h"
#include "subscription/internal.h"

using borvanek::subscription::http::Headers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // One header a line, "name: value"; a line without a colon is a value for a rotating name so
  // that every reader sees arbitrary values.
  static const char* kNames[] = {"subscription-userinfo", "profile-title", "support-url",
                                 "profile-update-interval"};
  Headers headers;
  std::size_t n = 0;
  for (std::string_view line : borvanek::base::Split(text, "\n")) {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon < 32) {
      headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    } else {
      headers.push_back({kNames[n++ % 4], std::string(line)});
    }
  }
  auto info = borvanek::subscription::infoFromHeaders(headers);
  if (info.TotalBytes && *info.TotalBytes <= 0) std::abort();
  if (info.UpdateIntervalHours < 0) std::abort();
  if (info.ExpiresAt && info.ExpiresAt->seconds <= 0) std::abort();
  if (!info.SupportURL.empty() &&
      !borvanek::base::AsciiLower(info.SupportURL).starts_with("http")) {
    std::abort();
  }
  borvanek::model::SubscriptionInfo back;
  std::string json = borvanek::model::Indented(borvanek::model::ToJSON(info));
  if (!borvanek::model::ReadJSON(json, back)) std::abort();
  return 0;
}
