// The bound-method table as the page reaches it: names, argument checks and results.
#include "app/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "app/test_support.h"
#include "bypass/bypass.h"

namespace borvanek::app::testing {
namespace {

using ::testing::HasSubstr;

// The source root comes from BORVANEK_SOURCE_DIR when it is set, and otherwise from the path fixed
// at build time. A file that cannot be opened reads as empty text, so the checks that follow fail
// rather than this read.
std::string ReadSource(const std::string& relative) {
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  std::filesystem::path base = root ? root : BORVANEK_TEST_SOURCE_DIR;
  std::ifstream in(base / relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The table's names as a set, to compare against the names that are documented and the names that
// are called.
std::set<std::string> TableNames() {
  std::set<std::string> names;
  for (const Binding& b : Bindings()) names.emplace(b.name);
  return names;
}

TEST(BindingsTable, SortedAndMatchingThePageContract) {
  std::span<const Binding> table = Bindings();
  // Names must strictly increase. Call's binary search depends on this order, and the strict
  // comparison also rules out duplicate names.
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].name, table[i].name);
  }
  // BRIDGE.md lists every bound method by name; the table holds exactly those.
  std::string bridge = ReadSource("frontend/BRIDGE.md");
  // The documented list runs from this phrase to the first blank line after the first backtick
  // that follows it. Every backticked word made only of letters inside that span counts as a
  // method name.
  std::size_t at = bridge.find("named exactly like it:");
  ASSERT_NE(at, std::string::npos) << "frontend/BRIDGE.md changed its wording";
  std::string list = bridge.substr(at, bridge.find("\n\n", bridge.find('`', at)) - at);
  std::set<std::string> documented;
  std::regex name("`([A-Za-z]+)`");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator();
       ++it) {
    documented.insert((*it)[1]);
  }
  EXPECT_EQ(documented, TableNames());

  // Every method the page calls exists.
  std::string page = ReadSource("frontend/app.js");
  // Only calls written as backend.Name( with a capital first letter are found. Each one must name
  // a method in the table.
  std::regex call("backend\\.([A-Z][A-Za-z]*)\\(");
  int calls = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), call); it != std::sregex_iterator();
       ++it, ++calls) {
    EXPECT_TRUE(TableNames().contains((*it)[1])) << (*it)[1];
  }
  // This guards against the pattern silently matching nothing, which would let the loop above pass
  // with no checks.
  EXPECT_GT(calls, 10);
}

using BindingsTest = AppTest;

TEST_F(BindingsTest, WrongCallsChangeNothing) {
  Make(WithNodes({Node("a", "A"), Node("b", "B")}, "a"));
  struct Case {
    std::string method, args, error;
  };
  // The cases cover unknown or wrongly cased names, wrong argument counts, a non-array, broken
  // JSON and each letter's type mismatch. Every case must be refused with exactly the listed
  // message.
  for (const Case& c : std::vector<Case>{
           {"Nope", "[]", "unknown method \"Nope\""},
           {"state", "[]", "unknown method \"state\""},
           {"Select", "[]", "Select: expected 1 argument, got 0"},
           {"Select", R"(["b", "c"])", "Select: expected 1 argument, got 2"},
           {"Select", "[7]", "Select: argument 1 must be a text"},
           {"Select", R"({"id": "b"})", "Select: the arguments must be a JSON array"},
           {"Select", R"(["b")", "Select: the arguments are not valid JSON"},
           {"SetBlockAds", R"(["true"])", "SetBlockAds: argument 1 must be true or false"},
           {"SetBlockAds", "[1]", "SetBlockAds: argument 1 must be true or false"},
           {"SetExclusions", R"([true, ["steam"]])", "SetExclusions: expected 3 arguments, got 2"},
           {"SetExclusions", R"([true, "steam", []])",
            "SetExclusions: argument 2 must be a list of texts or null"},
           {"SetExclusions", R"([true, [], ["a.example.com", 5]])",
            "SetExclusions: argument 3 must be a list of texts or null"},
           {"SetExclusions", R"([null, [], []])",
            "SetExclusions: argument 1 must be true or false"},
           {"Toggle", "[null]", "Toggle: expected 0 arguments, got 1"},
           {"Import", "[]", "Import: expected 1 argument, got 0"},
       }) {
    SCOPED_TRACE(c.method + c.args);
    base::Result<std::string> out = CallText(*app, c.method, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
  }
  // These checks prove nothing ran after all the refused calls: no event, no save, no tunnel
  // start, and the selection is still "a".
  EXPECT_EQ(shell.Count(), 0u);
  EXPECT_FALSE(Saved());
  EXPECT_EQ(tunnel->Starts(), 0);
  EXPECT_EQ(View()["selected"]["id"], "a");
}

// Shells call from C callbacks and background threads, where an exception would end the
// program: whatever a call or a background task throws becomes an error or a log line.
TEST_F(BindingsTest, WhatACallThrowsBecomesItsError) {
  // A second app whose openFolder throws. OpenLogs called through CallText must come back as an
  // error that starts with the method's name.
  Deps d;
  d.dir = dir;
  d.tunnel = tunnel;
  d.openFolder = [](const std::filesystem::path&) { throw std::bad_alloc(); };
  std::unique_ptr<App> other = NewApp(model::NewAppState(), std::move(d));
  base::Result<std::string> out = CallText(*other, "OpenLogs", "[]");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message.rfind("OpenLogs: ", 0), 0u) << out.error().message;

  std::atomic<int> after{0};
  // A task that throws must not stop the next task or WaitBackground, and the app must still
  // answer calls afterwards.
  other->Spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  other->Spawn([&](std::stop_token) { ++after; });
  other->WaitBackground();
  EXPECT_EQ(after.load(), 1);
  EXPECT_TRUE(CallText(*other, "State", "[]"));
}

TEST_F(BindingsTest, ResultsAsThePageReceivesThem) {
  Make(WithNodes({Node("a", "A")}));
  struct Case {
    std::string method, args, result;
  };
  for (const Case& c : std::vector<Case>{
           {"DismissError", "[]", "null"},
           {"DismissError", "", "null"},  // no arguments at all reads as none
           {"Select", R"(["a"])", "null"},
           {"SetExclusions", R"([true, null, ["example.com"]])", "null"},
           {"IsValidInput", R"(["nope"])", "false"},
           {"NormalizeEntry", R"(["WWW.Example.com"])", R"("example.com")"},
           {"Refresh", "[]", R"("")"},
       }) {
    SCOPED_TRACE(c.method + c.args);
    base::Result<std::string> out = CallText(*app, c.method, c.args);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.result);
  }
  // State and Catalog answer with their whole records.
  json state = json::parse(*CallText(*app, "State", "[]"));
  // State shows the effect of the calls earlier in the loop: the site given to SetExclusions is
  // listed with the id site:example.com.
  EXPECT_EQ(state["nodes"][0]["id"], "a");
  EXPECT_EQ(state["exclusions"][1]["id"], "site:example.com");
  json catalog = json::parse(*CallText(*app, "Catalog", "[]"));
  EXPECT_EQ(catalog["services"].size(), bypass::Services().size());
}

TEST_F(BindingsTest, TextsOutsideUTF8AreRefusedBeforeTheCall) {
  Make();
  // The byte 0xFF is not UTF-8, so the JSON parse rejects the text. The error is the parse error
  // and no event is sent.
  base::Result<std::string> out = CallText(*app, "SetProxyDomains", "[\"bad \xff\"]");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message, HasSubstr("not valid JSON"));
  EXPECT_EQ(shell.Count(), 0u);
}

}  // namespace
}  // namespace borvanek::app::testing
