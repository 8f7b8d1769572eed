// The facade's steps that need no adapter: loading, creating, and the start failures that come
// before anything on the machine is touched.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace borvanek::engine {
namespace {

// Builds a document with a TUN inbound routing both halves of the IPv4 space, the given proxy
// outbound first and a freedom outbound tagged direct after it, with extra spliced into the
// routing rules array.
std::string config(const std::string& proxy, const std::string& extra = "") {
  return R"({
    "log": {"loglevel": "warning"},
    "inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {"mtu": 1500,
      "gateway": ["198.18.0.1/24"], "dns": ["198.18.0.2"],
      "autoSystemRoutingTable": ["0.0.0.0/1", "128.0.0.0/1"]}}],
    "outbounds": [)" +
         proxy + R"(, {"tag": "direct", "protocol": "freedom", "settings": {}}],
    "routing": {"rules": [)" +
         extra + R"(]}})";
}

// A plain VLESS outbound over raw without security, which the tests expect Load and Create to
// accept.
const std::string kVless = R"({"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{
    "address": "10.0.0.2", "port": 443, "users": [{"id": "0b7d2a4e-3c1f-4d5e-8a9b-1c2d3e4f5a6b",
    "encryption": "none"}]}]}, "streamSettings": {"network": "raw", "security": "none"}})";
// The vision flow on a ws transport, which Start is expected to refuse by naming the raw
// transport.
const std::string kVlessVision = R"({"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{
    "address": "10.0.0.2", "port": 443, "users": [{"id": "0b7d2a4e-3c1f-4d5e-8a9b-1c2d3e4f5a6b",
    "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
    "streamSettings": {"network": "ws", "security": "tls"}})";
// A Trojan outbound whose TLS settings carry an echConfigList, expected to stop the start with
// that key named.
const std::string kTrojanEch = R"({"tag": "proxy", "protocol": "trojan", "settings": {
    "servers": [{"address": "10.0.0.2", "port": 443, "password": "secret"}]},
    "streamSettings": {"network": "ws", "security": "tls",
    "tlsSettings": {"echConfigList": "AEX+DQBBpQAgACB/ZWNoY29uZmlnAAQAAQABABJlY2guZXhhbXBsZS5jb20AAA=="}}})";
// A Shadowsocks 2022 outbound whose password the start is expected to refuse for its key length.
const std::string kShadowsocks2022 = R"({"tag": "proxy", "protocol": "shadowsocks", "settings": {
    "servers": [{"address": "10.0.0.2", "port": 8388, "method": "2022-blake3-aes-128-gcm",
    "password": "c2VjcmV0c2VjcmV0c2VjcmV0"}]}, "streamSettings": {"network": "raw"}})";

// A document cut off after its opening brace must fail to load, and the failure must carry a
// message.
TEST(Engine, LoadAndCreate) {
  auto bad = Load("{");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());

  // A document without a TUN inbound may or may not pass Load; only when it does, Create must
  // refuse it and name tun in its message.
  auto noTun = Load(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})");
  if (noTun) {
    auto inst = Create(std::move(*noTun));
    ASSERT_FALSE(inst);
    EXPECT_NE(inst.error().message.find("tun"), std::string::npos) << inst.error().message;
  }

  auto cfg = Load(config(kVless));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_TRUE(Create(std::move(*cfg)));  // creating changes nothing on the machine
}

// An existing but empty asset folder named through the variable makes Create fail naming
// geoip.dat, so a named folder replaces the built-in files rather than falling back to them.
TEST(Engine, DataFilesComeFromTheAssetFolder) {
  auto dir = std::filesystem::temp_directory_path() / "borvanek-engine-test-empty";
  std::filesystem::create_directories(dir);
  ::setenv(kAssetsVariable, dir.string().c_str(), 1);
  auto cfg = Load(config(kVless));
  ASSERT_TRUE(cfg);
  auto inst = Create(std::move(*cfg));
  ::unsetenv(kAssetsVariable);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(inst);
  EXPECT_NE(inst.error().message.find("geoip.dat"), std::string::npos) << inst.error().message;
}

// What the engine cannot carry yet stops the start by name, before the adapter exists.
TEST(Engine, StartRefusesWhatItCannotCarryByName) {
  struct Case {
    std::string proxy, word;
  } cases[] = {
      {kVlessVision, "xtls-rprx-vision\" works only on the transport \"raw\""},
      {kTrojanEch, "echConfigList"},
      {kShadowsocks2022, "2022-blake3-aes-128-gcm\": the key must be 16 bytes"},
  };
  // Each case loads and creates without error; the refusal comes from Start and must carry the
  // expected phrase, and Close after the failed Start must still succeed.
  for (const auto& c : cases) {
    auto cfg = Load(config(c.proxy));
    ASSERT_TRUE(cfg) << cfg.error().message;
    auto inst = Create(std::move(*cfg));
    ASSERT_TRUE(inst) << inst.error().message;
    auto st = (*inst)->Start();
    ASSERT_FALSE(st) << c.word;
    EXPECT_NE(st.error().message.find(c.word), std::string::npos) << st.error().message;
    EXPECT_TRUE((*inst)->Close());
  }
}

}  // namespace
}  // namespace borvanek::engine
