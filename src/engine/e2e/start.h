// The engine as the program runs it for one share link, for the end-to-end tests and the
// benchmarks: the link through links::Parse and the configuration builder with the default
// options, the DNS server pointed at the test network's server namespace (10.200.1.2, where
// dnsmasq answers), so the start's check question has an answer there.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engineconf/engineconf.h"
#include "links/links.h"

namespace borvanek::engine::e2e {

inline std::optional<Config> ConfigFor(const std::string& link) {
  auto node = links::Parse(link);
  if (!node) return std::nullopt;
  std::vector<model::ProxyNode> nodes{*node};
  auto text = engineconf::JSON(nodes, model::DefaultOptions(), engineconf::WindowsTun(""));
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text);
  doc["dns"]["servers"] = {"10.200.1.2"};
  auto cfg = Load(doc.dump());
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

// A started engine, or nullptr when the link, the configuration or the start fails.
inline std::unique_ptr<Instance> StartEngineFor(const std::string& link) {
  auto cfg = ConfigFor(link);
  if (!cfg) return nullptr;
  auto inst = Create(std::move(*cfg));
  if (!inst || !(*inst)->Start()) return nullptr;
  return std::move(*inst);
}

}  // namespace borvanek::engine::e2e
