/*
 * Implements the values derived from the records: protocol display names, default and normalized
 * options, plan expiry and traffic checks, and the selection rules. ConnectionNodes builds on
 * SelectedNode, IsAutoActive and AutoNodes, so a change to any of them changes connection order.
 */
#include "model/model.h"

#include <algorithm>

namespace borvanek::model {

std::string DisplayName(std::string_view proto) {
  if (proto == kVLESS) return "VLESS";
  if (proto == kVMess) return "VMess";
  if (proto == kTrojan) return "Trojan";
  if (proto == kShadowsocks) return "Shadowsocks";
  if (proto == kHysteria2) return "Hysteria2";
  return std::string(proto);
}

const std::vector<std::string>& Items(const OptionalList& list) {
  // A function-local static, so the reference returned for an absent list stays valid after the
  // call.
  static const std::vector<std::string> kEmpty;
  return list ? *list : kEmpty;
}

Options DefaultOptions() { return Options{}; }

Options Normalized(const Options& options) {
  Options out = options;
  for (OptionalList* list : {&out.ExcludedServices, &out.DirectDomains, &out.ProxyDomains}) {
    if (!*list) *list = std::vector<std::string>{};
  }
  return out;
}

AppState NewAppState() { return AppState{}; }

bool IsExpired(const std::optional<SubscriptionInfo>& info, const base::Time& now) {
  // Strictly before: an end equal to now is not yet expired.
  return info && info->ExpiresAt && base::Before(*info->ExpiresAt, now);
}

bool IsExpired(const std::optional<SubscriptionInfo>& info) { return IsExpired(info, base::Now()); }

bool IsOutOfTraffic(const std::optional<SubscriptionInfo>& info) {
  // Both counts are needed; without a total the plan is unlimited.
  return info && info->UsedBytes && info->TotalBytes && *info->UsedBytes >= *info->TotalBytes;
}

const ProxyNode* SelectedNode(const AppState& state) {
  if (state.Nodes.empty()) return nullptr;
  for (const ProxyNode& node : state.Nodes) {
    if (node.ID == state.SelectedNodeID) return &node;
  }
  // A stale or empty SelectedNodeID falls back to the first server, whatever its protocol.
  return &state.Nodes.front();
}

std::vector<ProxyNode> AutoNodes(const AppState& state) {
  std::vector<ProxyNode> out;
  for (const ProxyNode& node : state.Nodes) {
    if (node.Proto != kHysteria2) out.push_back(node);
  }
  return out;
}

bool IsAutoActive(const AppState& state) {
  if (!state.AutoSelect) return false;
  // Counts only non-hysteria2 servers; with fewer than two, the connection uses the selected
  // server alone.
  return std::count_if(state.Nodes.begin(), state.Nodes.end(),
                       [](const ProxyNode& n) { return n.Proto != kHysteria2; }) >= 2;
}

std::vector<ProxyNode> ConnectionNodes(const AppState& state) {
  const ProxyNode* selected = SelectedNode(state);
  if (selected == nullptr) return {};
  // Outside automatic mode the selected server is used alone, hysteria2 included.
  if (!IsAutoActive(state)) return {*selected};
  std::vector<ProxyNode> nodes = AutoNodes(state);
  // Moves every server with the selected ID to the front and keeps list order otherwise. A
  // hysteria2 selection matches nothing here, so AutoNodes order stays. Example: A,B,C,D with C
  // selected gives C,A,B,D.
  std::stable_partition(nodes.begin(), nodes.end(),
                        [&](const ProxyNode& n) { return n.ID == selected->ID; });
  return nodes;
}

}  // namespace borvanek::model
