/*
 * Builds the page's state view from the application state and its passing inputs (status, busy
 * flag, error, latencies, live figures), and turns that view and the service catalogue into JSON.
 * BuildView works out the status text, the selection rules, one row per server with subtitles that
 * tell apart rows of the same title, the automatic-mode pick, the live figures, the announced
 * countries no server covers, plan warnings and a footer. The exclusions helper turns options into
 * listed rows through the bypass catalogue. The ToJSON overloads give each view struct a fixed key
 * order, and Dump renders the result as compact text.
 */
#include "app/view.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "bypass/bypass.h"
#include "country/country.h"
#include "rufmt/rufmt.h"

namespace borvanek::app {

namespace {

// "#1b2838": at least six lower-case hexadecimal digits.
std::string tintText(std::uint32_t tint) {
  char buf[16];
  // The format pads to at least six digits, so 0x1b2838 gives "#1b2838". The 16-byte buffer holds
  // '#', the at most eight digits of a 32-bit value and the terminator.
  std::snprintf(buf, sizeof buf, "#%06x", static_cast<unsigned>(tint));
  return buf;
}

template <class T>
model::ordered_json arrayOf(const std::vector<T>& items) {
  model::ordered_json out = model::ordered_json::array();
  // Each item goes through the ToJSON overload for its type, and the list order is kept.
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

model::ordered_json textArray(const std::vector<std::string>& items) {
  model::ordered_json out = model::ordered_json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// The protocol as users know it from their provider.
std::string protocolName(std::string_view proto) {
  if (proto == model::kVLESS) return "VLESS";
  if (proto == model::kVMess) return "VMess";
  if (proto == model::kTrojan) return "Trojan";
  if (proto == model::kShadowsocks) return "Shadowsocks";
  if (proto == model::kHysteria2) return "Hysteria2";
  // An unknown protocol is shown as its raw identifier.
  return std::string(proto);
}

}  // namespace

std::string_view label(std::string_view status) {
  if (status == kConnecting) return "Подключение…";
  if (status == kConnected) return "Подключено";
  if (status == kDisconnecting) return "Отключение…";
  // Any other status, including one not listed here, reads as disconnected.
  return "Отключено";
}

bool isActive(std::string_view status) { return status == kConnecting || status == kConnected; }

std::vector<ExclusionView> exclusions(const model::Options& options) {
  std::vector<ExclusionView> rows;
  // The Russian row comes first, then the catalogue services, then the domains, each group in the
  // order model::Items gives.
  if (options.RussianSitesDirect) {
    rows.push_back({"ru", "russian", "Российские сервисы",
                    "Госуслуги, банки, маркетплейсы и другие российские сайты", "", ""});
  }
  for (const std::string& id : model::Items(options.ExcludedServices)) {
    const bypass::Service* s = bypass::ServiceByID(id);
    if (!s) continue;  // unknown to this catalogue: kept in the options, not listed
    rows.push_back(
        {"service:" + id, "service", s->Name, s->Detail, s->Monogram, tintText(s->Tint)});
  }
  for (const std::string& entry : model::Items(options.DirectDomains)) {
    // Only the detail text depends on IPRange. An entry it accepts is labelled as IP addresses,
    // and any other entry as a site with its subdomains.
    std::string detail = bypass::IPRange(entry) ? "IP-адреса" : "Сайт и его поддомены";
    rows.push_back({"site:" + entry, "site", entry, std::move(detail), "", ""});
  }
  return rows;
}

View BuildView(const ViewInput& in) {
  const model::AppState& st = in.state;
  View v;
  v.Status = std::string(in.status);
  // An import shows as connecting unless a tunnel is already up or on its way.
  v.StatusText = std::string(in.busy && !isActive(in.status) ? "Подключение…" : label(in.status));
  v.Busy = in.busy;
  v.Error = std::string(in.errorText);
  v.HasSubscription = !st.SubscriptionURL.empty();

  // The selection rules, counted rather than copied: the view is rebuilt for every event and
  // the list may hold a thousand servers. Automatic mode needs two usable servers, and the
  // connection list is empty exactly when there is no server at all.
  std::size_t usable = 0;
  // The bool adds 0 or 1, and Hysteria2 servers are not counted. VLESS, Hysteria2 and Trojan give
  // usable = 2, so automatic mode is available.
  for (const model::ProxyNode& n : st.Nodes) usable += n.Proto != model::kHysteria2;
  v.AutoAvailable = usable >= 2;
  // A stored AutoSelect with only one usable server still shows manual mode.
  v.AutoActive = st.AutoSelect && v.AutoAvailable;
  v.CanConnect = !st.Nodes.empty();

  v.Options = model::Normalized(st.Options);
  v.Exclusions = exclusions(st.Options);
  v.Version = std::string(kVersion);

  const model::ProxyNode* selected = model::SelectedNode(st);
  v.Nodes.reserve(st.Nodes.size());
  for (const model::ProxyNode& n : st.Nodes) {
    country::RouteCodes route = country::Route(n.Name);
    bool isSelected = selected && n.ID == selected->ID;
    v.Nodes.push_back({n.ID, country::DisplayName(n), std::move(route.Exit), std::move(route.Entry),
                       n.Proto == model::kHysteria2, !v.AutoActive && isSelected, "", ""});
    // This copy is taken before the subtitle and latency are filled in; the second loop copies the
    // row again.
    if (isSelected) v.Selected = v.Nodes.back();
  }

  // Servers of one title get a subtitle of protocol and port, and the host as well where those
  // are the same too.
  std::map<std::string_view, int> titles;
  // The keys are views into v.Nodes rows. No rows are added after the first loop, so the keys keep
  // pointing at the same titles.
  for (const NodeView& row : v.Nodes) titles[row.Title]++;
  std::map<std::string, int> kinds;
  auto kind = [](const model::ProxyNode& n) {
    return protocolName(n.Proto) + " · " + std::to_string(n.Port);
  };
  for (std::size_t i = 0; i < st.Nodes.size(); ++i)
    if (titles[v.Nodes[i].Title] > 1) kinds[v.Nodes[i].Title + "\n" + kind(st.Nodes[i])]++;
  for (std::size_t i = 0; i < st.Nodes.size(); ++i) {
    NodeView& row = v.Nodes[i];
    const model::ProxyNode& n = st.Nodes[i];
    // An unsupported row never gets a subtitle, even when it shares its title. It is still counted
    // in titles and kinds.
    if (titles[row.Title] > 1 && !row.Unsupported) {
      row.Subtitle = kind(n);
      if (kinds[row.Title + "\n" + row.Subtitle] > 1) {
        row.Subtitle = protocolName(n.Proto) + " · " + n.Host + ":" + std::to_string(n.Port);
      }
    }
    if (in.latencies) {
      // If the ID has a measured value, it is formatted. If the ID is present with no value, it
      // shows "—". If the ID is absent, Latency stays empty.
      if (auto it = in.latencies->find(n.ID); it != in.latencies->end())
        row.Latency = it->second ? rufmt::Milliseconds(*it->second) : "—";
    }
    if (v.Selected && v.Selected->ID == row.ID) v.Selected = row;
  }

  // Which server automatic mode uses: the balancer's pick while connected, otherwise the one
  // that answered fastest when last measured.
  if (v.AutoActive || v.AutoAvailable) {
    const NodeView* now = nullptr;
    // While connected in automatic mode only the balancer's pick is used. If its ID matches no
    // row, AutoNow stays empty and the measured latencies are not consulted.
    if (in.live && !in.live->autoNode.empty() && v.AutoActive) {
      for (const NodeView& row : v.Nodes)
        if (row.ID == in.live->autoNode) now = &row;
      if (now) v.AutoNow = "Сейчас: " + now->Title;
    } else if (in.latencies) {
      std::optional<std::int64_t> best;
      for (std::size_t i = 0; i < st.Nodes.size(); ++i) {
        auto it = in.latencies->find(st.Nodes[i].ID);
        if (v.Nodes[i].Unsupported || it == in.latencies->end() || !it->second) continue;
        // The strict comparison keeps the earliest server in list order on a tie. Unsupported
        // servers and those with no value are skipped.
        if (!best || *it->second < *best) {
          best = it->second;
          now = &v.Nodes[i];
        }
      }
      if (now) v.AutoNow = "Быстрее всех: " + now->Title;
    }
  }
  v.Measuring = in.measuring;

  if (in.live && in.status == kConnected) {
    const LiveFigures& f = *in.live;
    // Seconds and nanoseconds become whole milliseconds: 12 s and 345678901 ns give 12345.
    v.ConnectedAt = f.connectedAt.seconds * 1000 + f.connectedAt.nanos / 1'000'000;
    v.BytesUp = f.bytesUp;
    v.BytesDown = f.bytesDown;
    v.SpeedUp = f.speedUp;
    v.SpeedDown = f.speedDown;
    v.Stalled = f.stalled;
    // Elapsed time counts whole seconds only; the nanoseconds are dropped.
    v.LiveText = rufmt::Elapsed(in.now.seconds - f.connectedAt.seconds);
    // Speeds are appended only when the tunnel reported counters.
    if (f.counted) {
      v.LiveText += " · ↓ " + rufmt::Speed(f.speedDown) + " · ↑ " + rufmt::Speed(f.speedUp);
    }
    if (f.stalled) v.LiveWarning = std::string(kStalledWarning);
  }

  // The announced countries that no server's exit covers. The rows already hold the exits, so
  // the names are not read a second time; Upcoming of no servers is the whole announced list,
  // in its order.
  static const std::vector<std::string> announced = country::Upcoming({});
  // These views point into the rows' Country strings, which outlive the set.
  std::set<std::string_view> exits;
  for (const NodeView& row : v.Nodes) exits.insert(row.Country);
  for (const std::string& code : announced) {
    if (exits.contains(code)) continue;
    // Upcoming stays empty, and null in JSON, when every announced country is covered.
    if (!v.Upcoming) v.Upcoming.emplace();
    v.Upcoming->push_back({code, country::Name(code)});
  }

  const std::optional<model::SubscriptionInfo>& info = st.Subscription;
  if (info) {
    bool expired = model::IsExpired(info, in.now);
    // Expiry takes precedence, so at most one plan warning is shown.
    if (expired) {
      v.PlanWarning = "Срок подписки истёк";
    } else if (model::IsOutOfTraffic(info)) {
      v.PlanWarning = "Трафик по подписке закончился";
    }
    // The warning can appear without a subscription URL, but the plan card needs one.
    if (!st.SubscriptionURL.empty()) {
      PlanView plan;
      plan.Title = info->Title;
      plan.Traffic = rufmt::Traffic(info);
      if (info->ExpiresAt) {
        plan.ExpiryLabel = expired ? "Истекла" : "Действует до";
        plan.ExpiryDate = rufmt::LongDate(*info->ExpiresAt);
      }
      if (st.LastUpdated) plan.Updated = rufmt::ShortDateTime(*st.LastUpdated);
      plan.Support = info->SupportURL;
      v.Plan = std::move(plan);
    }
  }

  std::vector<std::string> footer;
  if (st.LastUpdated) footer.push_back("Обновлено " + rufmt::ShortDateTime(*st.LastUpdated));
  // Traffic and Expiry receive the optional itself, so they are called even without subscription
  // info. An empty result adds no item, and an empty footer stays null.
  if (std::string t = rufmt::Traffic(info); !t.empty()) footer.push_back(std::move(t));
  if (std::string e = rufmt::Expiry(info, in.now); !e.empty()) footer.push_back(std::move(e));
  if (!footer.empty()) v.Footer = std::move(footer);
  return v;
}

Catalog BuildCatalog() {
  Catalog c;
  // Categories keep the order CategoryTitles gives.
  for (const auto& [key, title] : bypass::CategoryTitles()) c.Categories.push_back({key, title});
  for (const bypass::Service& s : bypass::Services()) {
    CatalogService row{s.ID, s.Name, s.Detail, s.Category, s.Monogram, tintText(s.Tint), {}};
    // Search terms are the aliases first, then the domains.
    row.Search = s.Aliases;
    row.Search.insert(row.Search.end(), s.Domains.begin(), s.Domains.end());
    c.Services.push_back(std::move(row));
  }
  // These search words are sent to the page as russianAliases.
  c.Russian = {"россия", "рф", "госуслуги", "банк", "сбер", "яндекс", "вк", "ozon", "wildberries"};
  return c;
}

model::ordered_json ToJSON(const NodeView& v) {
  return {{"id", v.ID},
          {"title", v.Title},
          {"country", v.Country},
          {"entry", v.Entry},
          {"unsupported", v.Unsupported},
          {"selected", v.Selected},
          {"subtitle", v.Subtitle},
          {"latency", v.Latency}};
}

model::ordered_json ToJSON(const PlanView& v) {
  return {{"title", v.Title},           {"traffic", v.Traffic}, {"expiryLabel", v.ExpiryLabel},
          {"expiryDate", v.ExpiryDate}, {"updated", v.Updated}, {"support", v.Support}};
}

model::ordered_json ToJSON(const CountryView& v) { return {{"code", v.Code}, {"name", v.Name}}; }

model::ordered_json ToJSON(const ExclusionView& v) {
  return {{"id", v.ID},         {"kind", v.Kind},         {"title", v.Title},
          {"detail", v.Detail}, {"monogram", v.Monogram}, {"tint", v.Tint}};
}

model::ordered_json ToJSON(const View& v) {
  model::ordered_json j = model::ordered_json::object();
  j["status"] = v.Status;
  j["statusText"] = v.StatusText;
  j["busy"] = v.Busy;
  j["error"] = v.Error;
  j["hasSubscription"] = v.HasSubscription;
  j["nodes"] = arrayOf(v.Nodes);
  // Absent optionals become JSON null, so the page always receives every key.
  j["selected"] = v.Selected ? ToJSON(*v.Selected) : model::ordered_json(nullptr);
  j["autoAvailable"] = v.AutoAvailable;
  j["autoActive"] = v.AutoActive;
  j["canConnect"] = v.CanConnect;
  j["planWarning"] = v.PlanWarning;
  j["plan"] = v.Plan ? ToJSON(*v.Plan) : model::ordered_json(nullptr);
  j["footer"] = v.Footer ? textArray(*v.Footer) : model::ordered_json(nullptr);
  j["upcoming"] = v.Upcoming ? arrayOf(*v.Upcoming) : model::ordered_json(nullptr);
  // The options are normalised again here, so a View built elsewhere serialises the same way.
  j["options"] = model::ToJSON(model::Normalized(v.Options));
  j["exclusions"] = arrayOf(v.Exclusions);
  j["version"] = v.Version;
  // This is null unless the view was built while connected with live figures.
  j["connectedAt"] = v.ConnectedAt ? model::ordered_json(*v.ConnectedAt) : nullptr;
  j["bytesUp"] = v.BytesUp;
  j["bytesDown"] = v.BytesDown;
  j["speedUp"] = v.SpeedUp;
  j["speedDown"] = v.SpeedDown;
  j["stalled"] = v.Stalled;
  j["liveText"] = v.LiveText;
  j["liveWarning"] = v.LiveWarning;
  j["autoNow"] = v.AutoNow;
  j["measuring"] = v.Measuring;
  return j;
}

model::ordered_json ToJSON(const CatalogService& v) {
  return {{"id", v.ID},
          {"name", v.Name},
          {"detail", v.Detail},
          {"category", v.Category},
          {"monogram", v.Monogram},
          {"tint", v.Tint},
          {"search", textArray(v.Search)}};
}

model::ordered_json ToJSON(const Catalog& v) {
  model::ordered_json j = model::ordered_json::object();
  j["categories"] = arrayOf(v.Categories);
  j["services"] = arrayOf(v.Services);
  j["russianAliases"] = textArray(v.Russian);
  return j;
}

std::string Dump(const model::ordered_json& value) {
  // Compact output with no indentation. Non-ASCII text stays as UTF-8 rather than escapes, and
  // invalid UTF-8 is replaced instead of making the dump throw.
  return value.dump(-1, ' ', false, model::ordered_json::error_handler_t::replace);
}

}  // namespace borvanek::app
