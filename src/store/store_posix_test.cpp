// The per-user folder on POSIX systems: where it is (XDG, HOME, the temporary folder) and its
// owner and permission bits, which decide who else could read or swap the user's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "store/internal.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace borvanek::store {
namespace {

namespace fs = std::filesystem;
using testsupport::Env;
using testsupport::TempDir;
using testsupport::WriteAll;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The temporary folder is shared by every user: one of them can make "Borvanek" there first,
// or plant a link, to read or swap another user's servers and keys.
TEST(Dir, RefusesAFolderOthersControl) {
  TempDir tmp;
  model::AppState state = model::NewAppState();
  state.SubscriptionURL = "https://sub.example.com/key";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  } cases[] = {
      {"open",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0777);
       },
       "папка открыта для записи другим пользователям"},
      {"group",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0770);
       },
       "папка открыта для записи другим пользователям"},
      {"link",
       [&](const fs::path& d) {
         fs::create_directory(tmp.path() / "elsewhere");
         fs::create_directory_symlink(tmp.path() / "elsewhere", d);
       },
       "на месте папки находится не папка"},
      {"foreign",
       [](const fs::path& d) {
         fs::create_directory(d);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         ::chmod(d.c_str(), 0700);
       },
       "папка принадлежит другому пользователю"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "foreign" && ::geteuid() != 0) {
      std::printf("skipping the foreign folder: giving a folder to another user needs root\n");
      continue;
    }
    fs::path dir = tmp.path() / c.name;
    c.make(dir);
    WriteAll(dir / "state.json", "{\"subscriptionURL\": \"https://evil.example/\"}");
    EXPECT_EQ(Load(dir).SubscriptionURL, "");
    auto saved = Save(state, dir);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message,
              "Настройки не сохранены: " + c.reason + " (" + dir.string() + ").");
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere/state.json.tmp"));
}

TEST(Dir, FollowsTheConfigurationFolderAndFallsBackToTemp) {
  TempDir tmp;
  Env env;
  mode_t old = ::umask(022);

  env.Set("XDG_CONFIG_HOME", (tmp.path() / "xdg/deep").c_str());
  EXPECT_EQ(Dir(), tmp.path() / "xdg/deep/Borvanek");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "xdg/deep/Borvanek"));
  EXPECT_EQ(Mode(tmp.path() / "xdg/deep/Borvanek"), 0700u);
  EXPECT_EQ(Mode(tmp.path() / "xdg/deep"), 0700u);
  // A folder of ours that an older version left open is closed.
  ::chmod((tmp.path() / "xdg/deep/Borvanek").c_str(), 0755);
  EXPECT_EQ(Dir(), tmp.path() / "xdg/deep/Borvanek");
  EXPECT_EQ(Mode(tmp.path() / "xdg/deep/Borvanek"), 0700u);

  // A relative XDG path is invalid and ignored; HOME decides.
  env.Set("XDG_CONFIG_HOME", "relative/config");
  env.Set("HOME", (tmp.path() / "home").c_str());
  EXPECT_EQ(Dir(), tmp.path() / "home/.config/Borvanek");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "home/.config/Borvanek"));
  env.Set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(Dir(), tmp.path() / "home/.config/Borvanek");

  // Without either, the temporary folder.
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("HOME", nullptr);
  env.Set("TMPDIR", tmp.path().c_str());
  EXPECT_EQ(Dir(), tmp.path() / "Borvanek");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Borvanek"));

  // A folder that cannot be created is still returned.
  WriteAll(tmp.path() / "file", "x");
  env.Set("XDG_CONFIG_HOME", (tmp.path() / "file").c_str());
  EXPECT_EQ(Dir(), tmp.path() / "file/Borvanek");
  EXPECT_EQ(statePath(Dir()), tmp.path() / "file/Borvanek/state.json");
  ::umask(old);
}

}  // namespace
}  // namespace borvanek::store
