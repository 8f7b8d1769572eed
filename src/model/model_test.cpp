/*
 * Tests the model helpers: display names, the default state and Normalized, the plan limits at
 * their boundaries, and the selection rules over a table of server lists. Node and IDs keep the
 * cases short by building servers from just an ID and protocol, and by reducing results to their
 * IDs.
 */
#include "model/model.h"

#include <gtest/gtest.h>

namespace borvanek::model {
namespace {

ProxyNode Node(std::string id, std::string proto) {
  ProxyNode n;
  n.ID = std::move(id);
  n.Proto = std::move(proto);
  return n;
}

std::vector<std::string> IDs(const std::vector<ProxyNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ID);
  return out;
}

TEST(Model, DisplayNames) {
  EXPECT_EQ(DisplayName("vless"), "VLESS");
  EXPECT_EQ(DisplayName("vmess"), "VMess");
  EXPECT_EQ(DisplayName("trojan"), "Trojan");
  EXPECT_EQ(DisplayName("shadowsocks"), "Shadowsocks");
  EXPECT_EQ(DisplayName("hysteria2"), "Hysteria2");
  EXPECT_EQ(DisplayName("VLESS"), "VLESS");  // compared exactly: unknown, shown as itself
  EXPECT_EQ(DisplayName("wireguard"), "wireguard");
}

TEST(Model, DefaultsAndNormalized) {
  AppState s = NewAppState();
  EXPECT_TRUE(s.Nodes.empty());
  EXPECT_FALSE(s.Subscription);
  EXPECT_FALSE(s.AutoSelect);
  EXPECT_TRUE(s.Options.SplitTunnelEnabled);
  EXPECT_TRUE(s.Options.RussianSitesDirect);
  EXPECT_EQ(s.Options.ExcludedServices, std::vector<std::string>{});
  EXPECT_EQ(s.Options.MTU, 1500);
  EXPECT_EQ(s.Options.LogLevel, "warning");

  Options o;
  o.DirectDomains.reset();
  o.ProxyDomains = std::vector<std::string>{"a.example"};
  o.MTU = 0;  // Normalized applies no defaults
  Options n = Normalized(o);
  EXPECT_EQ(n.DirectDomains, std::vector<std::string>{});
  EXPECT_EQ(n.ProxyDomains, std::vector<std::string>{"a.example"});
  EXPECT_EQ(n.MTU, 0);
}

TEST(Model, PlanLimits) {
  base::Time now{1'800'000'000, 0, 0};
  SubscriptionInfo info;
  EXPECT_FALSE(IsExpired(std::nullopt, now));
  EXPECT_FALSE(IsExpired(info, now));  // no end date
  // Same seconds with a different offset still counts as the same instant as now.
  info.ExpiresAt = base::Time{1'800'000'000, 0, 3600};
  EXPECT_FALSE(IsExpired(info, now));  // the same instant is not strictly before
  // One nanosecond before now is enough to expire.
  info.ExpiresAt = base::Time{1'799'999'999, 999'999'999, 0};
  EXPECT_TRUE(IsExpired(info, now));

  EXPECT_FALSE(IsOutOfTraffic(std::nullopt));
  info.UsedBytes = 10;
  EXPECT_FALSE(IsOutOfTraffic(info));  // unlimited
  // Used equal to total already counts as out of traffic.
  info.TotalBytes = 10;
  EXPECT_TRUE(IsOutOfTraffic(info));
  info.TotalBytes = 11;
  EXPECT_FALSE(IsOutOfTraffic(info));
  // Without a used count the check is false even with a total.
  info.UsedBytes.reset();
  EXPECT_FALSE(IsOutOfTraffic(info));
}

TEST(Model, SelectionRules) {
  struct Case {
    std::string name;
    std::vector<ProxyNode> nodes;
    std::string selected;
    bool autoSelect;
    std::string selectedNode;  // "" for none
    std::vector<std::string> autoNodes;
    bool autoActive;
    std::vector<std::string> connection;
  };
  // B is the only hysteria2 server, so it drops out of the automatic lists while A and C stay.
  ProxyNode a = Node("A", "vless"), b = Node("B", "hysteria2"), c = Node("C", "trojan");
  // A hysteria2 selection remains the selected node but is left out of the automatic order. With
  // one usable server automatic mode is inactive, and the selection connects alone. Duplicate IDs
  // all move to the front, keeping list order.
  Case cases[] = {
      {"auto, selected C", {a, b, c}, "C", true, "C", {"A", "C"}, true, {"C", "A"}},
      {"auto, selected hysteria2", {a, b, c}, "B", true, "B", {"A", "C"}, true, {"A", "C"}},
      {"auto, stale selection", {a, b, c}, "X", true, "A", {"A", "C"}, true, {"A", "C"}},
      {"auto, one usable", {a, b}, "B", true, "B", {"A"}, false, {"B"}},
      {"manual hysteria2", {a, b, c}, "B", false, "B", {"A", "C"}, false, {"B"}},
      {"manual, empty selection", {a, b, c}, "", false, "A", {"A", "C"}, false, {"A"}},
      {"no servers", {}, "A", true, "", {}, false, {}},
      {"auto, duplicate IDs",
       {a, c, Node("C", "vmess")},
       "C",
       true,
       "C",
       {"A", "C", "C"},
       true,
       {"C", "C", "A"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AppState s;
    s.Nodes = k.nodes;
    s.SelectedNodeID = k.selected;
    s.AutoSelect = k.autoSelect;
    const ProxyNode* sel = SelectedNode(s);
    // An empty string stands for no selection.
    EXPECT_EQ(sel ? sel->ID : "", k.selectedNode);
    EXPECT_EQ(IDs(AutoNodes(s)), k.autoNodes);
    EXPECT_EQ(IsAutoActive(s), k.autoActive);
    EXPECT_EQ(IDs(ConnectionNodes(s)), k.connection);
  }
}

TEST(Model, ConnectionNodesKeepsProtocolOrderAfterTheSelected) {
  AppState s;
  s.Nodes = {Node("A", "vless"), Node("B", "vmess"), Node("C", "trojan"), Node("D", "shadowsocks")};
  s.SelectedNodeID = "C";
  s.AutoSelect = true;
  // The third server leads and the rest keep list order.
  auto nodes = ConnectionNodes(s);
  EXPECT_EQ(IDs(nodes), (std::vector<std::string>{"C", "A", "B", "D"}));
  // The whole record moves, not just its ID.
  EXPECT_EQ(nodes[0].Proto, "trojan");
}

}  // namespace
}  // namespace borvanek::model
