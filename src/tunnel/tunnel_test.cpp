#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "engine/e2e/netns.h"
#include "engine/geodata/builtin.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "tunnel/internal.h"
#include "tunnel/local.h"

namespace borvanek::tunnel {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string asText(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("borvanek-tunnel-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(Explain, PicksThePrefixByTheWordsOfTheError) {
  const std::string admin =
      "Нет прав администратора. Закройте «Борванек» и запустите его снова, разрешив изменения.\n\n";
  const std::string wintun = "Не удалось создать сетевой адаптер Wintun.\n\n";
  const std::string other = "Не удалось запустить VPN.\n\n";
  struct Case {
    std::string text, prefix;
  } cases[] = {
      {"open /dev/net/tun: access is denied (Operation not permitted)", admin},
      {"Create adapter: ACCESS IS DENIED.", admin},
      {"Access Is Denied", admin},
      {"Отказано в доступе.", admin},
      {"ОТКАЗАНО В ДОСТУПЕ", admin},
      {"failed to load WINTUN.dll", wintun},
      {"Wintun adapter: access is denied", admin},  // the first matching row wins
      {"add route 0.0.0.0/1: File exists", other},
      {"", other},
      // The engine's check of the server (its phrases, as a start failure carries them).
      {"proxy: the server refused the connection: Connection refused",
       "Сервер не принимает подключения. Попробуйте другой сервер или обновите подписку.\n\n"},
      {"proxy: the server did not answer within 5000 ms",
       "Сервер не отвечает. Попробуйте другой сервер или обновите подписку.\n\n"},
      {"proxy: the server did not carry the check: the connection closed without an answer",
       "Сервер отвечает, но не пропускает трафик: возможно, ключ устарел. Обновите подписку или "
       "выберите другой сервер.\n\n"},
      {"no server of the balancer carried the check: proxy-0: the server did not answer",
       "Ни один сервер не отвечает. Попробуйте позже или обновите подписку.\n\n"},
      {"no network: the machine has no default route",
       "Нет подключения к сети. Проверьте интернет и попробуйте снова.\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain(base::Error(c.text)).message, c.prefix + c.text) << c.text;
  }
}

TEST_F(TempDir, WriteIfChangedWritesOnlyDifferences) {
  auto path = dir_ / "geoip.dat";
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  ASSERT_TRUE(writeIfChanged(path, bytes));
  EXPECT_EQ(readAll(path), std::string("\1\2\3\4"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Same bytes: the file is left alone, so a blocked ".tmp" does not matter.
  fs::create_directory(dir_ / "geoip.dat.tmp");
  auto before = fs::last_write_time(path);
  EXPECT_TRUE(writeIfChanged(path, bytes));
  EXPECT_EQ(fs::last_write_time(path), before);

  // One byte differs: the new bytes go through "geoip.dat.tmp", here blocked by a folder.
  bytes[3] = 5;
  auto st = writeIfChanged(path, bytes);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("geoip.dat.tmp"), std::string::npos) << st.error().message;
  fs::remove(dir_ / "geoip.dat.tmp");
  ASSERT_TRUE(writeIfChanged(path, bytes));
  EXPECT_EQ(readAll(path), std::string("\1\2\3\5"));
  EXPECT_FALSE(fs::exists(dir_ / "geoip.dat.tmp"));
}

TEST_F(TempDir, PrepareAssetsWritesTheDataFilesAndNameAssetsSetsTheVariable) {
  auto folder = dir_ / "Borvanek" / "assets";
  ::unsetenv(engine::kAssetsVariable);
  ASSERT_TRUE(PrepareAssets(folder));
  // The environment is left alone at run time: other threads may be reading it.
  EXPECT_EQ(std::getenv(engine::kAssetsVariable), nullptr);
  ASSERT_TRUE(NameAssets(folder));
  EXPECT_EQ(readAll(folder / "geoip.dat"), asText(engine::geodata::BuiltinGeoIP()));
  EXPECT_EQ(readAll(folder / "geosite.dat"), asText(engine::geodata::BuiltinGeoSite()));
  EXPECT_EQ(fs::status(dir_ / "Borvanek").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_NE(std::getenv(engine::kAssetsVariable), nullptr);
  EXPECT_EQ(std::string(std::getenv(engine::kAssetsVariable)), folder.string());

  // A second run with the right files in place writes nothing.
  auto before = fs::last_write_time(folder / "geoip.dat");
  ASSERT_TRUE(PrepareAssets(folder));
  EXPECT_EQ(fs::last_write_time(folder / "geoip.dat"), before);

  // A folder that cannot be created: the system's text, no Russian prefix.
  std::ofstream(dir_ / "file") << "x";
  auto st = PrepareAssets(dir_ / "file" / "assets");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("create ")) << st.error().message;
  ::unsetenv(engine::kAssetsVariable);
}

TEST(NewInstance, LoadAndCreateErrorsCarryTheirStepOnly) {
  auto bad = newInstance("{", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("parse config: ")) << bad.error().message;
  // Loads, but the router cannot be created: a geodata code the files lack.
  std::string text = R"({"inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {}}],
    "routing": {"rules": [{"type": "field", "ip": ["geoip:nowhere"], "outboundTag": "direct"}]}})";
  auto create = newInstance(text, {});
  ASSERT_FALSE(create);
  EXPECT_TRUE(create.error().message.starts_with(kCreatePrefix)) << create.error().message;
}

TEST(Runtime, StopWithNothingRunningDoesNothing) { EXPECT_TRUE(local::Stop()); }

// The assets folder reaches the engine as a parameter: a folder without the data files fails
// the creation, naming the file.
TEST_F(TempDir, NewInstanceReadsTheGivenAssetsFolder) {
  std::string text = R"({"inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {}}]})";
  ASSERT_TRUE(newInstance(text, {}));
  auto missing = newInstance(text, dir_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("geoip.dat"), std::string::npos)
      << missing.error().message;
  ASSERT_TRUE(PrepareAssets(dir_));
  EXPECT_TRUE(newInstance(text, dir_));
}

// Starting for real needs root and a server that answers: it runs in the engine tests' network
// namespaces (engine/e2e/netns.h), against their Shadowsocks server.
class RuntimeStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net = new engine::e2e::Namespaces;
    if (!net->Setup(why)) {
      net->Teardown();
      delete net;
      net = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (net) net->Teardown();
    delete net;
    net = nullptr;
  }
  void SetUp() override {
    if (!net) GTEST_SKIP() << why;
  }
  static std::string config(const std::string& name) {
    auto node = links::Parse("ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") +
                             "@10.200.1.2:8388#one");
    auto tun = engineconf::WindowsTun("");
    tun.Name = name;
    std::vector<model::ProxyNode> nodes{*node};
    auto doc = nlohmann::json::parse(*engineconf::JSON(nodes, model::DefaultOptions(), tun));
    doc["dns"]["servers"] = {"10.200.1.2"};
    return doc.dump();
  }
  static inline engine::e2e::Namespaces* net = nullptr;
  static inline std::string why;
  static bool adapter(const std::string& name) {
    return std::system(("ip link show " + name + " >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST_F(RuntimeStart, StartReplacesStopRemovesAndFailureLeavesNothing) {
  using local::Start, local::Stop, local::Counters, local::Check, local::Measure;
  ASSERT_TRUE(Start(config("bvone"), {}));
  EXPECT_TRUE(adapter("bvone"));
  ASSERT_TRUE(Start(config("bvtwo"), {}));  // replaces the first
  EXPECT_FALSE(adapter("bvone"));
  EXPECT_TRUE(adapter("bvtwo"));

  // A second start that fails leaves nothing running.
  auto st = Start(config("name-longer-than-fifteen"), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("Не удалось запустить VPN.\n\n"))
      << st.error().message;
  EXPECT_FALSE(adapter("bvtwo"));
  EXPECT_TRUE(Stop());

  ASSERT_TRUE(Start(config("bvthree"), {}));
  // The running engine's figures, its check and a measure beside it.
  Figures f = Counters();
  EXPECT_TRUE(f.counted);
  EXPECT_EQ(f.outbound, "proxy");
  EXPECT_GE(f.idle.count(), 0);  // the start's check came back
  EXPECT_TRUE(Check());
  auto closed = config("bvfour");
  closed.replace(closed.find("8388"), 4, "8399");
  auto times = Measure({config("bvfour"), closed, "not a configuration"});
  ASSERT_EQ(times.size(), 3u);
  EXPECT_TRUE(times[0]);
  EXPECT_FALSE(times[1]);
  EXPECT_FALSE(times[2]);
  EXPECT_TRUE(Stop());
  EXPECT_FALSE(adapter("bvthree"));
  EXPECT_FALSE(Counters().counted);
  EXPECT_FALSE(Check());
  EXPECT_TRUE(Stop());
}

TEST_F(RuntimeStart, MissingRightsGetTheAdministratorMessage) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) {
      ::_exit(3);
    }
    auto st = local::Start(config("bvnoroot"), {});
    const std::string want =
        "Нет прав администратора. Закройте «Борванек» и запустите его снова, "
        "разрешив изменения.\n\n";
    ::_exit(!st && st.error().message.starts_with(want) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace borvanek::tunnel
