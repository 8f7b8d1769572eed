// Whole documents compared byte for byte with the expected files in testdata/, one per
// scenario: testdata/NAME.state.json is a state file, testdata/NAME.golden.json the document
// built from its connection servers and options (or from every server of the file, in file
// order, where the scenario says so: the way to hand the builder a "hysteria2" server among
// several, which automatic mode itself never does). Set BORVANEK_UPDATE_GOLDEN=1 to rewrite the
// expected files, then read the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engineconf/engineconf.h"
#include "engineconf/internal.h"
#include "model/json.h"
#include "model/model.h"

namespace borvanek::engineconf {
namespace {

constexpr std::string_view kProbe = "https://probe.example.com/generate_204";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Scenario {
  std::string name;
  std::string logPath;
  bool allNodes = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Golden : public ::testing::TestWithParam<Scenario> {};

TEST_P(Golden, MatchesExpectedFile) {
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "BORVANEK_SOURCE_DIR is not set";
  std::string dir = std::string(root) + "/src/engineconf/testdata/";
  const Scenario& sc = GetParam();

  model::AppState state = model::NewAppState();
  std::string input = ReadFile(dir + sc.name + ".state.json");
  ASSERT_FALSE(input.empty()) << "missing " << sc.name << ".state.json";
  ASSERT_TRUE(model::ReadJSON(input, state));

  auto nodes = sc.allNodes ? state.Nodes : model::ConnectionNodes(state);
  auto doc = Config(nodes, state.Options, WindowsTun(sc.logPath), kProbe);
  ASSERT_TRUE(doc) << doc.error().what();
  std::string got = serialize(*doc);

  std::string path = dir + sc.name + ".golden.json";
  if (std::getenv("BORVANEK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(path)) << "differs from " << path;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Golden,
    ::testing::Values(Scenario{"one_server",
                               "C:\\Users\\Пользователь\\AppData\\Roaming\\Borvanek\\engine.log"},
                      Scenario{"several_servers", "", true},
                      Scenario{"transports", "/home/user/.config/Borvanek/engine.log"},
                      Scenario{"split_off", ""}, Scenario{"split_on", ""},
                      Scenario{"proxy_domains_ads", "engine.log"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace borvanek::engineconf
