// The documents of the configuration builder's golden tests, as the engine takes them: they load
// and their routers build with the built-in data files, except where a document carries
// something the engine must refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "engine/config/config.h"
#include "engine/geodata/builtin.h"
#include "engine/router/router.h"

namespace borvanek::engine::router {
namespace {

TEST(BuilderDocuments, LoadAndRoute) {
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(root ? root : ".") / "src/engineconf/testdata";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no builder documents at " << dir;
  // Servers the engine refuses, per document, with the reason it must give: the builder passes
  // these words on unchanged.
  const std::map<std::string, std::vector<std::string>> refused = {
      {"transports.golden.json",
       {"unknown transport \"quic\"", "unsupported VLESS encryption \"mlkem768x25519plus"}},
  };
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".golden.json")) continue;
    ++seen;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // The builder's fixtures carry placeholder REALITY keys ("pk-1"); the loader rightly
    // refuses those, so they are swapped for a key of the real shape.
    auto doc = nlohmann::json::parse(text.str());
    for (auto& outbound : doc["outbounds"]) {
      if (outbound.contains("streamSettings") &&
          outbound["streamSettings"].contains("realitySettings")) {
        outbound["streamSettings"]["realitySettings"]["publicKey"] =
            "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
      }
    }
    // Each refusal names the server; without it, the rest must load.
    std::vector<std::string> reasons;
    auto config = config::Load(doc.dump());
    while (!config && config.error().message.starts_with("outbounds[")) {
      const std::string& text = config.error().message;
      reasons.push_back(text);
      std::size_t index = std::stoul(text.substr(10));
      ASSERT_LT(index, doc["outbounds"].size()) << text;
      doc["outbounds"].erase(index);
      config = config::Load(doc.dump());
    }
    std::vector<std::string> want;
    if (auto it = refused.find(name); it != refused.end()) want = it->second;
    ASSERT_EQ(reasons.size(), want.size()) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NE(reasons[i].find(want[i]), std::string::npos) << name << ": " << reasons[i];
    }
    ASSERT_TRUE(config) << name << ": " << config.error().message;
    auto router = Router::Create(*config, {geodata::BuiltinGeoIP(), geodata::BuiltinGeoSite()});
    ASSERT_TRUE(router) << name << ": " << router.error().message;
    // The adapter's DNS traffic always reaches the dns outbound.
    Metadata dns;
    dns.inboundTag = "tun-in";
    dns.network = Network::kUdp;
    dns.ip = config::ParseAddress("198.18.0.2");
    dns.port = 53;
    EXPECT_EQ(router->Pick(dns)->outboundTag, "dns-out") << name;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace borvanek::engine::router
