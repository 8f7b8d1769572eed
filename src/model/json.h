// JSON forms of the records: key order as declared, empty values omitted where the format says
// so, optional values absent or present, timestamps as RFC 3339 text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/model.h"

namespace borvanek::model {

using ordered_json = nlohmann::ordered_json;

ordered_json ToJSON(const ProxyTransport& v);
ordered_json ToJSON(const ProxySecurity& v);
ordered_json ToJSON(const ProxyNode& v);
ordered_json ToJSON(const SubscriptionInfo& v);
ordered_json ToJSON(const Options& v);
ordered_json ToJSON(const AppState& v);

// Reading applies the keys an object carries over the value given (missing keys keep the
// field), ignores unknown keys and null values for plain fields, and fails on malformed JSON
// or a value of the wrong type. Options are read over the defaults, then an MTU of 0 or less
// becomes 1500 and an empty log level "warning".
base::Status FromJSON(const nlohmann::json& j, ProxyNode& into);
base::Status FromJSON(const nlohmann::json& j, SubscriptionInfo& into);
base::Status FromJSON(const nlohmann::json& j, Options& into);
base::Status FromJSON(const nlohmann::json& j, AppState& into);

// Parses text and reads it over `into`.
template <class T>
base::Status ReadJSON(std::string_view text, T& into) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("malformed JSON");
  return FromJSON(j, into);
}

// Indented text (two spaces, UTF-8 unescaped, no trailing line break); invalid UTF-8 in a
// text becomes U+FFFD rather than failing.
std::string Indented(const ordered_json& j);

}  // namespace borvanek::model
