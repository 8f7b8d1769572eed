#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/path.h"
#include "model/json.h"
#include "store/internal.h"
#include "testsupport/testsupport.h"

namespace borvanek::store {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Every test's folder has a Cyrillic name: on Windows a path that went through the ANSI code
// page on its way would no longer name the folder.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("borvanek-хранилище") {}
};

// The state names the user's servers and keys: only its owner may read the file. (On Windows
// the per-user folder's access list, inherited by the file, does that.)
void ExpectOwnerOnly([[maybe_unused]] const fs::path& p) {
#ifndef _WIN32
  EXPECT_EQ(static_cast<unsigned>(fs::status(p).permissions()), 0600u) << p;
#endif
}

std::string Text(const fs::path& p) { return base::PathToUTF8(p); }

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
  for (const auto& e : fs::directory_iterator(tmp.path()))
    names.push_back(Text(e.path().filename()));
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
  ExpectOwnerOnly(tmp.path() / "state.json");
  EXPECT_FALSE(fs::exists(tmp.path() / "state.json.tmp"));
}

TEST(Save, RoundTripsAFullStateAndReplacesAStaleTemporaryFile) {
  TempDir tmp;
  // A temporary file left behind by an earlier failed save, readable by everyone.
  WriteAll(tmp.path() / "state.json.tmp", "stale");
  fs::permissions(tmp.path() / "state.json.tmp", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);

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
  ExpectOwnerOnly(tmp.path() / "state.json");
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
            "папка не найдена (" + Text(tmp.path() / "missing" / "state.json.tmp") + ")");

  // The rename fails when a folder stands where the state file belongs; the temporary file
  // stays until a later save replaces it.
  fs::create_directories(tmp.path() / "state.json" / "inside");
  auto rename = Save(model::NewAppState(), tmp.path());
  ASSERT_FALSE(rename.has_value());
  EXPECT_NE(rename.error().message.find(Text(statePath(tmp.path()))), std::string::npos)
      << rename.error().message;
  EXPECT_TRUE(fs::is_directory(tmp.path() / "state.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "state.json.tmp"));
}

// Kills a process at random moments while it saves large states over and over; the state file
// must always hold one complete state, the old or the new, never a mix. The saving process is
// this test executable again, running this test in its saver's part.
TEST(Save, SurvivesAKillAtAnyMoment) {
  model::AppState a = model::NewAppState();
  model::AppState b = model::NewAppState();
  for (int i = 0; i < 2000; ++i) a.Nodes.push_back(Node("A-" + std::to_string(i)));
  for (int i = 0; i < 3000; ++i) b.Nodes.push_back(Node("B-" + std::to_string(i)));
  b.AutoSelect = true;
  if (std::optional<std::string> folder = testsupport::Child::Argument()) {
    fs::path dir = base::PathFromUTF8(*folder);
    WriteAll(dir / "saver.started", "");
    for (int i = 0;; ++i) (void)Save(i % 2 ? a : b, dir);
  }
  TempDir tmp;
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

  fs::path started = tmp.path() / "saver.started";
  int sawA = 0, sawB = 0;
  for (int round = 0; round < 40; ++round) {
    fs::remove(started);
    auto saver = testsupport::Child::Start("Save.SurvivesAKillAtAnyMoment", Text(tmp.path()));
    ASSERT_TRUE(saver) << "cannot start the saving process";
    // The delay counts from its first save, not from its start, which takes far longer.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started)) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the saving process never started";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ASSERT_TRUE(saver->Kill()) << "the saving process ended on its own";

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
