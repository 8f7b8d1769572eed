#include "store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "model/json.h"
#include "store/internal.h"

namespace borvanek::store {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "borvanek-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets or clears environment variables for one test and restores them afterwards.
class Env {
 public:
  ~Env() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

model::ProxyNode Node(const std::string& name) {
  model::ProxyNode n;
  n.ID = "0123456789abcdef01234567";
  n.Name = name;
  n.Proto = "vless";
  n.Host = "server.example.com";
  n.Port = 443;
  n.Credential = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.Encryption = "none";
  n.Transport.Network = "ws";
  n.Transport.Path = "/ws";
  n.Security.Kind = "tls";
  n.Security.ServerName = "server.example.com";
  n.Security.ALPN = {"h2", "http/1.1"};
  return n;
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

TEST(Load, MissingFileGivesTheDefaults) {
  TempDir tmp;
  model::AppState s = Load(tmp.path());
  EXPECT_EQ(s, model::NewAppState());
  EXPECT_TRUE(s.Nodes.empty());
  EXPECT_FALSE(s.Subscription);
  EXPECT_FALSE(s.AutoSelect);
  EXPECT_EQ(s.Options, model::DefaultOptions());
  EXPECT_FALSE(fs::exists(tmp.path() / "state.json.broken"));
}

TEST(Load, ReadsOverTheDefaults) {
  struct Case {
    const char* name;
    const char* text;
    model::AppState want;
  };
  model::AppState mtu = model::NewAppState();
  mtu.SelectedNodeID = "abc";
  model::AppState nodes = model::NewAppState();
  nodes.Nodes = {Node("A")};
  nodes.Nodes[0].Security.ALPN.clear();
  nodes.Nodes[0].Transport = model::ProxyTransport{};
  nodes.Nodes[0].Transport.Network = "raw";
  nodes.Nodes[0].Security.ServerName.clear();
  nodes.Nodes[0].Security.Kind = "none";
  Case cases[] = {
      {"nodes null", R"({"nodes": null})", model::NewAppState()},
      {"empty object", "{}", model::NewAppState()},
      {"mtu zero", R"({"selectedNodeID": "abc", "options": {"mtu": 0}})", mtu},
      {"unknown keys", R"({"future": [1, 2], "options": {"other": true}})", model::NewAppState()},
      {"a server",
       R"({"nodes": [{"id": "0123456789abcdef01234567", "name": "A", "proto": "vless",
           "host": "server.example.com", "port": 443,
           "credential": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none",
           "transport": {"network": "raw"}, "security": {"kind": "none"}}]})",
       nodes},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    WriteAll(tmp.path() / "state.json", c.text);
    EXPECT_EQ(Load(tmp.path()), c.want) << c.name;
    EXPECT_FALSE(fs::exists(tmp.path() / "state.json.broken")) << c.name;
  }
}

TEST(Load, BrokenFileGivesTheDefaultsAndSurvivesTheNextSave) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "this is not JSON"},
      {"truncated", R"({"nodes": [{"id": "0123456789abcdef01234567", "na)"},
      {"wrong shape", R"({"nodes": "many", "autoSelect": true})"},
      {"wrong option type", R"({"autoSelect": true, "options": {"mtu": "big"}})"},
      {"not an object", "[1, 2, 3]"},
      {"trailing garbage", "{} {}"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path state = tmp.path() / "state.json";
    WriteAll(state, c.text);
    EXPECT_EQ(Load(tmp.path()), model::NewAppState()) << c.name;
    // The file itself is left as it was until the next save ...
    EXPECT_EQ(ReadAll(state), c.text) << c.name;
    // ... and a copy beside it keeps the bytes after that save.
    model::AppState next = model::NewAppState();
    next.Nodes = {Node("new")};
    ASSERT_TRUE(Save(next, tmp.path()).has_value()) << c.name;
    EXPECT_EQ(Load(tmp.path()), next) << c.name;
    EXPECT_EQ(ReadAll(tmp.path() / "state.json.broken"), c.text) << c.name;
    EXPECT_FALSE(fs::exists(tmp.path() / "state.json.broken.tmp")) << c.name;
  }
}

TEST(Load, NewestBrokenFileIsKeptAndRepeatedLoadsLeaveNoStrays) {
  TempDir tmp;
  fs::path state = tmp.path() / "state.json";
  WriteAll(state, "first broken");
  Load(tmp.path());
  Load(tmp.path());  // the same file again: the copy is already the same file
  EXPECT_EQ(ReadAll(tmp.path() / "state.json.broken"), "first broken");
  ASSERT_TRUE(Save(model::NewAppState(), tmp.path()).has_value());
  WriteAll(state, "second broken");
  Load(tmp.path());
  EXPECT_EQ(ReadAll(tmp.path() / "state.json.broken"), "second broken");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.json.broken"}));
}

TEST(Load, EmptyOrUnreadableFileGivesTheDefaults) {
  TempDir tmp;
  WriteAll(tmp.path() / "state.json", "");
  EXPECT_EQ(Load(tmp.path()), model::NewAppState());
  EXPECT_FALSE(fs::exists(tmp.path() / "state.json.broken"));  // nothing to keep

  TempDir other;
  fs::create_directory(other.path() / "state.json");  // read fails with EISDIR
  EXPECT_EQ(Load(other.path()), model::NewAppState());
}

TEST(Save, WritesIndentedJSONWithoutTrailingNewline) {
  TempDir tmp;
  ASSERT_TRUE(Save(model::NewAppState(), tmp.path()).has_value());
  const char* want = R"({
  "nodes": [],
  "autoSelect": false,
  "options": {
    "splitTunnelEnabled": true,
    "russianSitesDirect": true,
    "excludedServices": [],
    "directDomains": [],
    "proxyDomains": [],
    "blockAds": false,
    "mtu": 1500,
    "logLevel": "warning"
  }
})";
  EXPECT_EQ(ReadAll(tmp.path() / "state.json"), want);
  EXPECT_EQ(Mode(tmp.path() / "state.json"), 0600u);
  EXPECT_FALSE(fs::exists(tmp.path() / "state.json.tmp"));
}

TEST(Save, RoundTripsAFullStateAndReplacesAStaleTemporaryFile) {
  TempDir tmp;
  // A temporary file left behind by an earlier failed save, readable by everyone.
  WriteAll(tmp.path() / "state.json.tmp", "stale");
  ::chmod((tmp.path() / "state.json.tmp").c_str(), 0644);

  model::AppState s = model::NewAppState();
  s.SubscriptionURL = "https://sub.example.com/key";
  s.Subscription.emplace();
  s.Subscription->Title = "Тариф «Год»";
  s.Subscription->UsedBytes = 1572864;
  s.Subscription->TotalBytes = 10737418240;
  s.Subscription->ExpiresAt = base::Time{1767225600, 0, 3 * 3600};
  s.Subscription->UpdateIntervalHours = 12;
  s.Nodes = {Node("🇳🇱 Амстердам"), Node("🇩🇪 Frankfurt")};
  s.SelectedNodeID = "0123456789abcdef01234567";
  s.AutoSelect = true;
  s.Options.BlockAds = true;
  s.Options.MTU = 1400;
  s.Options.DirectDomains = std::vector<std::string>{"example.org"};
  s.LastUpdated = base::Time{1767225600, 500'000'000, 0};
  ASSERT_TRUE(Save(s, tmp.path()).has_value());
  EXPECT_EQ(Load(tmp.path()), s);
  EXPECT_EQ(Mode(tmp.path() / "state.json"), 0600u);
  EXPECT_FALSE(fs::exists(tmp.path() / "state.json.tmp"));
  std::string text = ReadAll(tmp.path() / "state.json");
  EXPECT_NE(text.find("\"subscriptionURL\": \"https://sub.example.com/key\""), std::string::npos);
  EXPECT_NE(text.find("🇳🇱 Амстердам"), std::string::npos);  // UTF-8, not escaped
  EXPECT_NE(text.back(), '\n');
}

TEST(Save, ReportsTheUnderlyingErrorAndKeepsTheStateFile) {
  TempDir tmp;
  // No such folder: the temporary file cannot be created.
  auto missing = Save(model::NewAppState(), tmp.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "папка не найдена (" + (tmp.path() / "missing/state.json.tmp").string() + ")");

  // The rename fails when a folder stands where the state file belongs; the temporary file
  // stays until a later save replaces it.
  fs::create_directories(tmp.path() / "state.json/inside");
  auto rename = Save(model::NewAppState(), tmp.path());
  ASSERT_FALSE(rename.has_value());
  EXPECT_NE(rename.error().message.find(statePath(tmp.path()).string()), std::string::npos);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "state.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "state.json.tmp"));
}

// Kills a process at random moments while it saves large states over and over; the state file
// must always hold one complete state, the old or the new, never a mix.
TEST(Save, SurvivesAKillAtAnyMoment) {
  TempDir tmp;
  model::AppState a = model::NewAppState();
  model::AppState b = model::NewAppState();
  for (int i = 0; i < 2000; ++i) a.Nodes.push_back(Node("A-" + std::to_string(i)));
  for (int i = 0; i < 3000; ++i) b.Nodes.push_back(Node("B-" + std::to_string(i)));
  b.AutoSelect = true;
  std::string textA = *encode(a);
  std::string textB = *encode(b);
  ASSERT_TRUE(Save(a, tmp.path()).has_value());

  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Long enough to cover several whole saves, so the kill lands in every phase of one.
  auto start = std::chrono::steady_clock::now();
  (void)Save(b, tmp.path());
  auto oneSave = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  std::uniform_int_distribution<long> delay(0, 3 * oneSave + 1000);

  int sawA = 0, sawB = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)Save(i % 2 ? a : b, tmp.path());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string now = ReadAll(tmp.path() / "state.json");
    ASSERT_TRUE(now == textA || now == textB)
        << "round " << round << ": " << now.size() << " bytes";
    (now == textA ? sawA : sawB)++;
    model::AppState loaded = Load(tmp.path());
    ASSERT_TRUE(loaded == a || loaded == b) << "round " << round;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "state.json.broken"));
  RecordProperty("rounds_old_new", std::to_string(sawA) + "/" + std::to_string(sawB));
}

}  // namespace
}  // namespace borvanek::store
