// borvanek-cli connect, driven as a user or a provider drives it (on Linux through the
// privileged helper, as the program starts its engine): a configuration built from a share
// link, "started" once traffic flows, traffic through the adapter, SIGTERM stops it with
// exit status 0 and the adapter gone; a configuration that cannot start prints the error and
// exits 1 without "started". Runs in the end-to-end test network (root only).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/text.h"
#include "engine/e2e/netns.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "model/model.h"

namespace borvanek::cli {
namespace {

using namespace engine::e2e;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class CliConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new Namespaces;
    if (!env_->Setup(skip_)) {
      env_->Teardown();
      delete env_;
      env_ = nullptr;
      return;
    }
    socket_ = env_->dir + "/helper.sock";
    env_->Spawn("helper", BORVANEK_HELPER " --socket " + socket_ + " --log ''", env_->client);
    if (!eventually([] { return fs::exists(socket_); }, std::chrono::seconds(10)))
      skip_ = "the helper did not come up; its log is in " + env_->dir;
  }
  static void TearDownTestSuite() {
    if (env_) env_->Teardown();
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fs::exists(socket_)) << skip_;
  }

  // The configuration the program builds for one server, with the test network's DNS server.
  static std::string config(const std::string& link, const std::string& file) {
    auto node = links::Parse(link);
    EXPECT_TRUE(node);
    auto text = engineconf::JSON({*node}, model::DefaultOptions(), engineconf::WindowsTun(""));
    EXPECT_TRUE(text);
    auto doc = nlohmann::json::parse(*text);
    doc["dns"]["servers"] = {"10.200.1.2"};
    std::ofstream(file) << doc.dump(2);
    return file;
  }

  // Starts `borvanek-cli connect FILE` in the background (in the client namespace, where this
  // process is); its pid, output, errors and exit status land in dir/<name>.*.
  static std::string launch(const std::string& name, const std::string& file) {
    std::string base = env_->dir + "/" + name;
    std::string script = "(HOME=" + env_->dir + " XDG_CONFIG_HOME=" + env_->dir +
                         " BORVANEK_HELPER_SOCKET=" + socket_ + " exec " BORVANEK_CLI " connect " +
                         file + " >" + base + ".out 2>" + base + ".err) & echo $! >" + base +
                         ".pid; wait $!; echo $? >" + base + ".rc";
    std::ofstream(base + ".sh") << script;
    sh("setsid bash " + base + ".sh >/dev/null 2>&1 &");
    return base;
  }
  static bool finished(const std::string& base, std::chrono::seconds limit) {
    return eventually([&] { return fs::exists(base + ".rc") && !slurp(base + ".rc").empty(); },
                      limit);
  }

  static inline Namespaces* env_ = nullptr;
  static inline std::string skip_;
  static inline std::string socket_;
};

TEST_F(CliConnect, StartsCarriesTrafficAndStopsOnSigterm) {
  std::string link =
      "ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") + "@10.200.1.2:8388#ss1";
  auto base = launch("good", config(link, env_->dir + "/good.json"));
  ASSERT_TRUE(
      eventually([&] { return slurp(base + ".out") == "started\n"; }, std::chrono::seconds(20)))
      << slurp(base + ".out") << slurp(base + ".err");
  auto page = env_->Curl("http://web.test/");
  EXPECT_EQ(page.out, "from 10.200.2.11");  // by name, through the proxy
  EXPECT_EQ(sh("ip link show Borvanek").rc, 0);
  sh("kill -TERM " + slurp(base + ".pid"));
  ASSERT_TRUE(finished(base, std::chrono::seconds(15))) << slurp(base + ".err");
  EXPECT_EQ(slurp(base + ".rc"), "0\n") << slurp(base + ".err");
  EXPECT_EQ(slurp(base + ".err"), "");
  EXPECT_NE(sh("ip link show Borvanek").rc, 0) << "the adapter is still there";
}

TEST_F(CliConnect, AFailedStartPrintsTheErrorAndExitsOne) {
  std::string file = env_->dir + "/bad.json";
  config("vless://" + std::string("0b7d2a4e-3c1f-4d5e-8a9b-1c2d3e4f5a6b") +
             "@10.200.1.2:1?type=tcp&security=none&encryption=none#x",
         file);
  auto doc = nlohmann::json::parse(slurp(file));
  doc["outbounds"][0]["streamSettings"]["network"] = "quic";
  std::ofstream(file) << doc.dump(2);
  auto base = launch("bad", file);
  ASSERT_TRUE(finished(base, std::chrono::seconds(15)));
  EXPECT_EQ(slurp(base + ".rc"), "1\n");
  EXPECT_EQ(slurp(base + ".out"), "");
  EXPECT_TRUE(slurp(base + ".err").starts_with("error: parse config: ")) << slurp(base + ".err");
  EXPECT_NE(slurp(base + ".err").find("\"quic\""), std::string::npos) << slurp(base + ".err");

  auto usage = sh(BORVANEK_CLI " connect");
  EXPECT_EQ(usage.rc, 2);
  EXPECT_EQ(usage.out, "usage: borvanek-cli connect CONFIG_FILE\n");
}

}  // namespace
}  // namespace borvanek::cli
