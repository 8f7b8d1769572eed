// Bringing server lists in: the user's import, refreshes, and deep links.
#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "base/text.h"
#include "links/links.h"

namespace borvanek::app {

namespace {

constexpr std::int64_t kDefaultIntervalHours = 12;

// Whether at least `hours` have passed from `from` to `to`.
bool elapsed(const base::Time& from, const base::Time& to, std::int64_t hours) {
  __int128 nanos =
      static_cast<__int128>(to.seconds - from.seconds) * 1'000'000'000 + (to.nanos - from.nanos);
  return nanos >= static_cast<__int128>(hours) * 3600 * 1'000'000'000;
}

// The value of the last "key" parameter of a deep link's query, taken as it stands.
std::string deepLinkKey(std::string_view link) {
  std::size_t q = link.find('?');
  if (q == std::string_view::npos) return "";
  std::string key;
  for (std::string_view piece : base::Split(link.substr(q + 1), "&")) {
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) == "key") key = std::string(piece.substr(eq + 1));
  }
  return key;
}

}  // namespace

// The parse already stops at the same bound; the check below stays for any other source.
static_assert(kMaxServers == links::kMaxServers);

std::optional<base::Error> App::loadSubscription(std::string_view text) {
  subscription::Limit limit =
      subscription::Limit::After(subscription::kFetchTimeLimit, stopping.get_token());
  subscription::Outcome<subscription::Result> fetched = deps.fetch(limit, text);
  if (!fetched) return base::Error(fetched.error().message);
  if (fetched->Nodes.empty()) return base::Error("В подписке не нашлось ни одного сервера.");
  if (fetched->Nodes.size() > kMaxServers) {
    std::fprintf(stderr, "borvanek: the subscription lists %zu servers; the first %zu are kept\n",
                 fetched->Nodes.size(), kMaxServers);
    fetched->Nodes.resize(kMaxServers);
  }

  std::lock_guard lock(mu);
  state.SubscriptionURL = std::string(base::TrimSpace(text));
  state.Subscription = std::move(fetched->Info);
  state.Nodes = std::move(fetched->Nodes);
  bool kept = std::ranges::any_of(
      state.Nodes, [&](const model::ProxyNode& n) { return n.ID == state.SelectedNodeID; });
  if (!kept) state.SelectedNodeID = state.Nodes.front().ID;
  state.LastUpdated = deps.now();
  persistLocked();
  return std::nullopt;
}

std::string App::Import(std::string_view text) {
  {
    std::lock_guard lock(mu);
    if (busy) return "";  // a second request is dropped, not queued
    busy = true;
    errorText.clear();
  }
  emit();
  std::optional<base::Error> failed = loadSubscription(text);
  {
    std::lock_guard lock(mu);
    busy = false;
    if (failed) errorText = failed->message;
  }
  emit();
  if (failed) return failed->message;
  applyServerChanges();
  return "";
}

std::string App::Refresh() {
  std::string url;
  {
    std::lock_guard lock(mu);
    url = state.SubscriptionURL;
  }
  if (url.empty()) return "";
  return Import(url);
}

void App::RefreshIfStale() {
  std::string url;
  bool running;
  std::optional<base::Time> last;
  std::int64_t interval = kDefaultIntervalHours;
  {
    std::lock_guard lock(mu);
    url = state.SubscriptionURL;
    running = busy;
    last = state.LastUpdated;
    if (state.Subscription && state.Subscription->UpdateIntervalHours > 0) {
      interval = state.Subscription->UpdateIntervalHours;
    }
  }
  if (url.empty() || running) return;
  if (last && !elapsed(*last, deps.now(), interval)) return;
  // Background refreshes never show their failures; the next occasion tries again.
  if (loadSubscription(url)) return;
  emit();
  applyServerChanges();
}

void App::applyServerChanges() {
  bool differs = false;
  {
    std::lock_guard lock(mu);
    if (status == kConnected) differs = runningNodes != model::ConnectionNodes(state);
  }
  if (differs) reconnectIfActive();
}

void App::openURL(std::string_view link) {
  std::string key = deepLinkKey(link);
  if (!subscription::IsKey(key)) return;  // no usable key: ignored without a word

  if (std::string failed = Import(key); !failed.empty()) {
    bool forgiven;
    {
      std::lock_guard lock(mu);
      // The key already in use with servers stored: its failed re-import is forgiven and the
      // stored list is used.
      forgiven = base::TrimSpace(key) == state.SubscriptionURL && !state.Nodes.empty();
      if (forgiven) errorText.clear();
    }
    if (!forgiven) return;
    emit();
  }

  bool active;
  {
    std::lock_guard lock(mu);
    active = isActive(status);
  }
  if (!active) connect();
}

}  // namespace borvanek::app
