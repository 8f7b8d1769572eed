#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/geodata/builtin.h"
#include "testsupport/testsupport.h"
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
    tmp_ = std::make_unique<testsupport::TempDir>("borvanek-tunnel");
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }
  std::unique_ptr<testsupport::TempDir> tmp_;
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
#ifndef _WIN32  // Windows files have no permission bits (their folder's access applies)
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
#endif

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
  testsupport::SetVariable(engine::kAssetsVariable, nullptr);
  ASSERT_TRUE(PrepareAssets(folder));
  // The environment is left alone at run time: other threads may be reading it.
  EXPECT_EQ(std::getenv(engine::kAssetsVariable), nullptr);
  ASSERT_TRUE(NameAssets(folder));
  EXPECT_EQ(readAll(folder / "geoip.dat"), asText(engine::geodata::BuiltinGeoIP()));
  EXPECT_EQ(readAll(folder / "geosite.dat"), asText(engine::geodata::BuiltinGeoSite()));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_ / "Borvanek").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
#endif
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
  testsupport::SetVariable(engine::kAssetsVariable, nullptr);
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

}  // namespace
}  // namespace borvanek::tunnel
