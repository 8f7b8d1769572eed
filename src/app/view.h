// What the page draws: the whole view sent after every change, and the bypass catalogue for the
// exclusions screen. Every text is final Russian; the page formats nothing itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "model/json.h"
#include "model/model.h"

namespace borvanek::app {

// The connection status, written as its plain text.
using Status = std::string;
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnecting = "disconnecting";

// "Отключено", "Подключение…", "Подключено", "Отключение…"; any other value reads "Отключено".
std::string_view label(std::string_view status);
// "connecting" and "connected": a tunnel is up or on its way up.
bool isActive(std::string_view status);

// The program's version as the settings screen shows it.
inline constexpr std::string_view kVersion = "1.0 (2)";

// One server row.
struct NodeView {
  std::string ID;
  std::string Title;
  std::string Country;  // exit country code, or empty
  std::string Entry;    // entry country code when the name gives a route, else empty
  bool Unsupported = false;
  bool Selected = false;
  // Tells servers of the same title apart ("Shadowsocks · 8388"); empty when the title is unique.
  std::string Subtitle;
  // The last measured answer time ("48 мс"), "—" for no answer, empty when not measured.
  std::string Latency;

  bool operator==(const NodeView&) const = default;
};

// The subscription card.
struct PlanView {
  std::string Title;
  std::string Traffic;
  std::string ExpiryLabel;
  std::string ExpiryDate;
  std::string Updated;
  std::string Support;

  bool operator==(const PlanView&) const = default;
};

// A code with its display name: an announced country, or a catalogue category.
struct CountryView {
  std::string Code;
  std::string Name;

  bool operator==(const CountryView&) const = default;
};

// One row of the exclusions list.
struct ExclusionView {
  std::string ID;  // "ru", "service:ID" or "site:ENTRY": what RemoveExclusion takes
  std::string Kind;
  std::string Title;
  std::string Detail;
  std::string Monogram;
  std::string Tint;

  bool operator==(const ExclusionView&) const = default;
};

struct View {
  app::Status Status{kDisconnected};
  std::string StatusText;
  bool Busy = false;
  std::string Error;
  bool HasSubscription = false;
  std::vector<NodeView> Nodes;
  std::optional<NodeView> Selected;
  bool AutoAvailable = false;
  bool AutoActive = false;
  bool CanConnect = false;
  std::string PlanWarning;
  std::optional<PlanView> Plan;
  std::optional<std::vector<std::string>> Footer;    // null when there is no line
  std::optional<std::vector<CountryView>> Upcoming;  // null when every country is served
  model::Options Options;
  std::vector<ExclusionView> Exclusions;
  std::string Version;

  // A running connection's figures; zero, empty or null while not connected.
  std::optional<std::int64_t> ConnectedAt;  // start, milliseconds since 1970 (UTC)
  std::int64_t BytesUp = 0, BytesDown = 0;  // through the proxy since the start
  std::int64_t SpeedUp = 0, SpeedDown = 0;  // bytes per second, averaged over a few seconds
  bool Stalled = false;                     // the server stopped answering
  std::string LiveText;                     // "2:05 · ↓ 1,2 МБ/с · ↑ 35 кБ/с"
  std::string LiveWarning;                  // shown instead while Stalled
  // Which server automatic mode uses now ("Сейчас: Нидерланды"), or the fastest measured one.
  std::string AutoNow;
  bool Measuring = false;  // answer times are being measured

  bool operator==(const View&) const = default;
};

// What a running connection reports, kept by the application between views.
struct LiveFigures {
  base::Time connectedAt = {};
  bool counted = false;  // the engine counts bytes: speeds are known
  std::int64_t bytesUp = 0, bytesDown = 0;
  std::int64_t speedUp = 0, speedDown = 0;
  bool stalled = false;
  std::string autoNode;  // ID of the server the balancer uses now, when known
};

// Answer times by server ID: milliseconds, or nullopt for no answer.
using Latencies = std::map<std::string, std::optional<std::int64_t>>;

inline constexpr std::string_view kStalledWarning =
    "Сервер перестал отвечать. Попробуйте другой сервер или переподключитесь.";

struct CatalogService {
  std::string ID;
  std::string Name;
  std::string Detail;
  std::string Category;
  std::string Monogram;
  std::string Tint;
  std::vector<std::string> Search;  // aliases, then domains

  bool operator==(const CatalogService&) const = default;
};

struct Catalog {
  std::vector<CountryView> Categories;
  std::vector<CatalogService> Services;
  std::vector<std::string> Russian;

  bool operator==(const Catalog&) const = default;
};

// The runtime fields a view is built from besides the stored state.
struct ViewInput {
  const model::AppState& state;
  std::string_view status;
  bool busy = false;
  std::string_view errorText = {};
  base::Time now = {};                   // for "has the plan expired"; also the live line's clock
  const LiveFigures* live = nullptr;     // while connected
  const Latencies* latencies = nullptr;  // measured answer times
  bool measuring = false;
};

// The whole view; pure, so the application calls it under its lock.
View BuildView(const ViewInput& in);

// The exclusion rows of the options: Russian sites, known services, the user's own entries.
std::vector<ExclusionView> exclusions(const model::Options& options);

// The catalogue as the exclusions screen lists and searches it.
Catalog BuildCatalog();

// JSON forms with the page's key names; lists are arrays, absent values null.
model::ordered_json ToJSON(const NodeView& v);
model::ordered_json ToJSON(const PlanView& v);
model::ordered_json ToJSON(const CountryView& v);
model::ordered_json ToJSON(const ExclusionView& v);
model::ordered_json ToJSON(const View& v);
model::ordered_json ToJSON(const CatalogService& v);
model::ordered_json ToJSON(const Catalog& v);

// Compact JSON text of a value; invalid UTF-8 in a text (a server name, say) becomes U+FFFD
// instead of failing the whole view.
std::string Dump(const model::ordered_json& value);

}  // namespace borvanek::app
