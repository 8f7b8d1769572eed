// borvanek-cli engine-check CONFIG_FILE: whether the engine accepts a configuration document,
// checked as a connect would (load, then build the instance's router with the built-in data
// files), without starting anything.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/commands.h"
#include "engine/config/config.h"
#include "engine/geodata/builtin.h"
#include "engine/router/router.h"

namespace borvanek::cli {

int EngineCheck(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: borvanek-cli engine-check CONFIG_FILE\n");
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", args[0].c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto config = engine::config::Load(text.str());
  if (!config) {
    std::fprintf(stderr, "error: %s\n", config.error().message.c_str());
    return 1;
  }
  auto router = engine::router::Router::Create(
      *config, {engine::geodata::BuiltinGeoIP(), engine::geodata::BuiltinGeoSite()});
  if (!router) {
    std::fprintf(stderr, "error: %s\n", router.error().message.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace borvanek::cli
